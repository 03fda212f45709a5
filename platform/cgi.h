// The CGI web framework: request, response, action items, web module and the CGI application.
//
// Text in the request and response objects is UTF-8. Request fields are decoded from their
// percent-escapes as bytes; bytes that do not form valid UTF-8 are read in the ANSI code page.
// The response content is sent converted to the ANSI code page unless raw bytes were set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace kv {

// Where a request's body comes from and where an answer goes, as plain byte functions: a process
// that answers one request then never builds an iostream, whose locale set-up costs a good part
// of a small request. A reader returns how many bytes it put in `buf` (0: the input ended), or
// throws EWebRequestBad when the input cannot be read; a writer takes all `n` bytes or throws.
using TByteReader = std::function<std::size_t(char *buf, std::size_t n)>;
using TByteWriter = std::function<void(const char *p, std::size_t n)>;

// ---------------------------------------------------------------------------------------------
// URL encoding.

// Letters, digits and ! $ ' ( ) * - . _ @ stay; a blank becomes "+"; every other byte of the
// UTF-8 text becomes %XX (upper-case hexadecimal).
std::string HTTPEncode(std::string_view s);
// "+" becomes a blank and %XX a byte; a "%" not followed by two hexadecimal digits stays as it is.
// The result is bytes (not checked for UTF-8).
std::string HTTPDecode(std::string_view s);
// HTTPDecode, then: valid UTF-8 is kept, anything else is read in the ANSI code page.
std::string HTTPDecodeText(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Request.

struct TNameValue {
  std::string Name;
  std::string Value;
};

// Ordered name/value pairs as they came in; repeated names are all kept.
class TWebFields {
 public:
  void Add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const std::string &Names(int index) const { return items_.at(static_cast<std::size_t>(index)).Name; }
  const std::string &ValueFromIndex(int index) const { return items_.at(static_cast<std::size_t>(index)).Value; }
  // Index of the first pair whose name equals `name` ignoring ASCII case, or -1.
  int IndexOfName(std::string_view name) const;
  bool Has(std::string_view name) const { return IndexOfName(name) >= 0; }
  // Value of the first pair named `name` (ASCII case ignored); "" when there is none.
  std::string Values(std::string_view name) const;

  const std::vector<TNameValue> &items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<TNameValue> items_;
};

// A file uploaded in a multipart/form-data body.
struct TWebRequestFile {
  std::string FieldName;    // the form field's name (UTF-8)
  std::string FileName;     // the file name as the client sent it (UTF-8), path parts included
  std::string ContentType;  // the part's Content-Type, "" when the part had none
  std::string Content;      // the file's bytes, unchanged
};

// Looks an environment variable up; nothing when it is not set.
using TEnvLookup = std::function<std::optional<std::string>(const std::string &name)>;
// The process's environment (getenv).
TEnvLookup process_environment();

// The request body exceeds the limit, or the request carries more form fields than allowed; the
// CGI application answers 413.
class EWebRequestTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request cannot be read (a CONTENT_LENGTH that is not a number, a body shorter than it, a
// multipart body that does not parse, a form field that holds a NUL byte); the CGI application
// answers 400.
class EWebRequestBad : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request announces a body whose length cannot be known: no CONTENT_LENGTH, and a transfer
// coding that the web server left on it; the CGI application answers 411.
class EWebRequestLengthRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TWebRequest {
 public:
  // Largest request body read (64 MB).
  static constexpr std::size_t kDefaultMaxContent = 64u * 1024u * 1024u;
  // Most form fields read from the query string, and from the body (a multipart body's files
  // count), as web frameworks cap them: no action reads more than a few dozen.
  static constexpr std::size_t kMaxFields = 1000;

  TWebRequest() = default;

  // Builds the request from the CGI environment (REQUEST_METHOD, PATH_INFO, QUERY_STRING,
  // CONTENT_TYPE, CONTENT_LENGTH, HTTP_TRANSFER_ENCODING, HTTP_COOKIE) and the body on `in`, read
  // as it arrives: CONTENT_LENGTH bytes when it is given. Without it (missing or blank) there is
  // no body unless HTTP_TRANSFER_ENCODING announces one: "chunked" alone (ASCII case ignored)
  // means the web server took the chunks apart and the body is all of `in`; any other value
  // leaves a body whose length cannot be known, and EWebRequestLengthRequired is thrown.
  // Throws EWebRequestBad when CONTENT_LENGTH is not a decimal number, when the input ends before
  // it or cannot be read, when a multipart body does not parse or when a field (of the query
  // string, the body or the cookies; names and values), or an uploaded file's field name, file
  // name or type, holds a NUL byte; EWebRequestTooLarge when the body exceeds `max_content` (one
  // without length is refused once more than that has come) or the query or body carries more
  // than kMaxFields fields.
  static TWebRequest FromCgi(const TEnvLookup &env, const TByteReader &in,
                             std::size_t max_content = kDefaultMaxContent);
  static TWebRequest FromCgi(const TEnvLookup &env, std::istream &in,
                             std::size_t max_content = kDefaultMaxContent);

  const std::string &Method() const { return method_; }          // "GET", "POST", ...
  const std::string &PathInfo() const { return path_info_; }     // "/salvo_linea", "" when none
  const std::string &Query() const { return query_; }            // the raw query string
  const std::string &ContentType() const { return content_type_; }
  const std::string &CookieHeader() const { return cookie_; }    // the raw Cookie header
  const std::string &Content() const { return content_; }        // the raw body bytes

  const TWebFields &QueryFields() const { return query_fields_; }
  const TWebFields &ContentFields() const { return content_fields_; }
  const TWebFields &CookieFields() const { return cookie_fields_; }
  const std::vector<TWebRequestFile> &Files() const { return files_; }

  // Setters, for building a request by hand (tests). SetQuery/SetCookieHeader/SetContent parse
  // the text into the field lists as FromCgi does, and throw as it does (SetContent with the
  // content type already set).
  void SetMethod(std::string v) { method_ = std::move(v); }
  void SetPathInfo(std::string v) { path_info_ = std::move(v); }
  void SetContentType(std::string v) { content_type_ = std::move(v); }
  void SetQuery(std::string query);
  void SetCookieHeader(std::string cookie);
  void SetContent(std::string body);
  // Gives back the room of the raw body and of the uploaded files' bytes, for a program that has
  // read what it needs of them before work that takes much memory of its own; fields stay.
  void ReleaseContent();
  TWebFields &QueryFields() { return query_fields_; }
  TWebFields &ContentFields() { return content_fields_; }
  TWebFields &CookieFields() { return cookie_fields_; }
  std::vector<TWebRequestFile> &Files() { return files_; }

 private:
  std::string method_;
  std::string path_info_;
  std::string query_;
  std::string content_type_;
  std::string cookie_;
  std::string content_;
  TWebFields query_fields_;
  TWebFields content_fields_;
  TWebFields cookie_fields_;
  std::vector<TWebRequestFile> files_;
};

namespace detail {
// The parsers behind TWebRequest, reached directly only by tests and fuzz targets.
// "a=1&b=x+y": pairs split at "&", name and value decoded with HTTPDecodeText; empty pieces skipped;
// a piece without "=" is a name with an empty value. More than `max_fields` pairs throw
// EWebRequestTooLarge before the one beyond the limit is built.
void parse_urlencoded(std::string_view text, TWebFields &out, std::size_t max_fields = SIZE_MAX);
// "a=1; b=2": pairs split at ";", names and values trimmed, a value in double quotes unquoted,
// percent-escapes decoded ("+" stays); pieces without a name skipped.
void parse_cookies(std::string_view header, TWebFields &out);
// multipart/form-data with the boundary of `content_type`: fields to `fields`, files to `files`.
// A part is a file when its Content-Disposition gives a file name, as filename="..." or as
// filename*=charset'language'escaped-bytes (UTF-8 or ISO-8859-1; it wins over filename=), with or
// without a field name; a part with an empty file name and no bytes is a file input with no file
// chosen and is left out. A part without a file name whose Content-Type is multipart/mixed is a
// set of files: each of its inner parts is a file of that field (name from the inner part's
// Content-Disposition, "" when it gives none). Every other part is a field and needs a name.
// Header lines that start with a blank continue the header before them. Faults, besides a body
// that does not parse: a file name in RFC 2231 pieces (filename*0=...), an extended file name that
// cannot be read, a set without any part or of another multipart type, a part that names neither
// a field nor a file, a Content-Transfer-Encoding other than 7bit, 8bit or binary (the bytes are
// not the value). Returns "" when the body was read to its closing delimiter, else what is wrong
// with it; it stops at the first fault, keeping the parts before it. More than `max_parts` parts
// (a set counted by its files) throw EWebRequestTooLarge before the one beyond the limit is built.
std::string parse_multipart(std::string_view content_type, std::string_view body, TWebFields &fields,
                            std::vector<TWebRequestFile> &files, std::size_t max_parts = SIZE_MAX);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Response.

// Where a streamed answer writes its text. Every Write holds whole UTF-8 characters.
class TContentWriter {
 public:
  virtual ~TContentWriter() = default;
  virtual void Write(std::string_view text) = 0;
};

// Writes a streamed answer. It may be called more than once for one response (its length is
// measured before the header goes out) and must write the same text every time.
using TContentProducer = std::function<void(TContentWriter &out)>;

class TWebResponse {
 public:
  int StatusCode = 200;
  std::string ContentType = "text/html";
  // Extra header lines, sent after Content-Type and Content-Length, in order.
  std::vector<TNameValue> CustomHeaders;

  // UTF-8 text; sent converted to the ANSI code page (characters it lacks become "?").
  void SetContent(std::string text);
  // Bytes sent unchanged.
  void SetContentBytes(std::string bytes);
  // UTF-8 text written by `producer` as the answer is sent, converted as SetContent's text is, so a
  // large answer is never held whole.
  void SetContentStream(TContentProducer producer);
  // The text or bytes set; empty for a streamed answer.
  const std::string &Content() const { return content_; }
  bool ContentIsRaw() const { return raw_; }
  bool HasContentStream() const { return static_cast<bool>(producer_); }
  void SetCustomHeader(std::string name, std::string value);

  // The number of bytes of the body as sent. For a streamed answer this runs the producer once
  // (its failures propagate), and the length is kept for WriteCgiOutput.
  std::size_t ContentLength();
  // "Status: <code> <reason>", Content-Type, Content-Length, the custom headers, an empty line
  // (every line ended by CR LF), then the body. A streamed answer that fails after its header
  // went out is cut short there; the failure propagates.
  void WriteCgiOutput(const TByteWriter &out);
  void WriteCgiOutput(std::ostream &out);

 private:
  std::string content_;
  bool raw_ = false;
  TContentProducer producer_;
  std::optional<std::size_t> stream_length_;
};

// The page of a request refused before it is served (400 unreadable, 411 length unknown, 413 too
// large): the status's reason phrase and the message.
void RequestErrorPage(int status, const std::string &message, TWebResponse &Response);
// The reason phrase of an HTTP status ("OK", "Not Found", ...); "Unknown" for others.
std::string http_reason(int status);
// Escapes & < > " ' for HTML text.
std::string html_escape(std::string_view s);
// A readable name of an exception's dynamic type (demangled C++ type name).
std::string exception_class_name(const std::exception &e);

// ---------------------------------------------------------------------------------------------
// Web module.

// The action handler: Handled comes in true; a handler that sets it false passes the request on.
// The before-dispatch handler gets Handled false; setting it true ends dispatch there.
using THTTPMethodEvent = std::function<void(TWebRequest &Request, TWebResponse &Response, bool &Handled)>;

struct TWebActionItem {
  std::string Name;
  std::string PathInfo;
  bool Default = false;
  THTTPMethodEvent OnAction;  // empty: the item never answers
};

class TWebModule {
 public:
  TWebModule() = default;
  virtual ~TWebModule() = default;
  TWebModule(const TWebModule &) = delete;
  TWebModule &operator=(const TWebModule &) = delete;

  // Appends an action item; items are tried in the order they were added.
  TWebActionItem &AddAction(std::string name, std::string path, bool is_default, THTTPMethodEvent handler);
  std::vector<TWebActionItem> &Actions() { return actions_; }
  const std::vector<TWebActionItem> &Actions() const { return actions_; }

  THTTPMethodEvent BeforeDispatch;
  // Run by the CGI application right after it created the module (the creation handler).
  std::function<void()> OnCreate;

  // Dispatch without exception handling: the before-dispatch handler, then the items in order
  // (whole path, ASCII case ignored, "/" compared as ""), an item without handler does not
  // answer; then the default item. Returns whether the request was handled.
  bool DispatchAction(TWebRequest &Request, TWebResponse &Response);
  // DispatchAction; an exception that escapes it, or that a streamed answer raises while its
  // length is measured, replaces the response by the error page (status 500, the exception's
  // message and the request path) and is reported on standard error. An unhandled request is
  // answered 404.
  void HandleRequest(TWebRequest &Request, TWebResponse &Response);
  // The error page of the module.
  static void ErrorPage(const std::string &message, const std::string &path, TWebResponse &Response);

 private:
  std::vector<TWebActionItem> actions_;
};

// Whether a request path selects an item path (whole path, ASCII case ignored; "/" as "").
bool path_matches(std::string_view request_path, std::string_view item_path);

// ---------------------------------------------------------------------------------------------
// CGI application.

using TWebModuleFactory = std::function<std::unique_ptr<TWebModule>()>;

class TCGIApplication {
 public:
  void Initialize() {}
  // Records the web-module class; the module is created when the request is handled.
  template <class TModule>
  void CreateForm() {
    factory_ = [] { return std::unique_ptr<TWebModule>(new TModule()); };
  }
  void SetModuleFactory(TWebModuleFactory f) { factory_ = std::move(f); }

  // Handles the process's one request: CGI environment, standard input, standard output.
  int Run();
  // Handles one request from `env` and `in`, writing the CGI answer to `out`. The request is read,
  // the module created (its OnCreate run) and the request handled; an exception escaping all of
  // that is answered with the application's own status-500 page (exception class and message)
  // and reported on standard error, a request refused by FromCgi with 400, 411 or 413.
  int Run(const TEnvLookup &env, const TByteReader &in, const TByteWriter &out,
          std::size_t max_content = TWebRequest::kDefaultMaxContent);
  int Run(const TEnvLookup &env, std::istream &in, std::ostream &out,
          std::size_t max_content = TWebRequest::kDefaultMaxContent);

  // The application's own status-500 page.
  static void ApplicationErrorPage(const std::string &class_name, const std::string &message,
                                   TWebResponse &Response);

 private:
  TWebModuleFactory factory_;
};

// The process's one application object.
TCGIApplication &Application();

}  // namespace kv
