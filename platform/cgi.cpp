#include "platform/cgi.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <typeinfo>

#include "platform/failure.h"
#include "platform/numbers.h"
#include "platform/text.h"

namespace kv {

namespace {

std::string percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string as_text(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return ansi_to_utf8(bytes);
}

// Calls `fn(name, value)` for each parameter of a header value such as
// `form-data; name="a"; filename="b.txt"`, in order, until it returns true. Quoted values may hold
// ";" and escaped quotes; they are given unquoted.
template <class Fn>
void for_each_param(std::string_view header, Fn fn) {
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::size_t eq = i;
    while (eq < header.size() && header[eq] != '=' && header[eq] != ';') ++eq;
    std::string name = trim(header.substr(i, eq - i));
    std::string value;
    std::size_t next;
    if (eq < header.size() && header[eq] == '=') {
      std::size_t v = eq + 1;
      while (v < header.size() && (header[v] == ' ' || header[v] == '\t')) ++v;
      if (v < header.size() && header[v] == '"') {
        ++v;
        while (v < header.size() && header[v] != '"') {
          if (header[v] == '\\' && v + 1 < header.size() && (header[v + 1] == '"' || header[v + 1] == '\\')) ++v;
          value += header[v];
          ++v;
        }
        // Unterminated quote: the value runs to the end.
        next = header.find(';', v);
      } else {
        next = header.find(';', v);
        value = trim(header.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v));
      }
    } else {
      next = eq < header.size() ? eq : std::string_view::npos;
    }
    if (fn(name, value)) return;
    i = next;
  }
}

// The value of a parameter ("boundary", "name", ...) of a header value; the first one of that
// name (ASCII case ignored).
std::optional<std::string> header_param(std::string_view header, std::string_view param) {
  std::optional<std::string> found;
  for_each_param(header, [&](const std::string &name, std::string &value) {
    if (!iequals_ascii(name, param)) return false;
    found = std::move(value);
    return true;
  });
  return found;
}

std::string media_type(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  return lower_ascii(trim(content_type.substr(0, semi)));
}

[[noreturn]] void too_many_fields(std::size_t limit) {
  throw EWebRequestTooLarge("The request carries more than " + std::to_string(limit) + " form fields");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string HTTPEncode(std::string_view s) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '$' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '_' || c == '@') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string HTTPDecode(std::string_view s) { return percent_decode(s, true); }

std::string HTTPDecodeText(std::string_view s) { return as_text(HTTPDecode(s)); }

// ---------------------------------------------------------------------------------------------

int TWebFields::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (iequals_ascii(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

std::string TWebFields::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : items_[static_cast<std::size_t>(i)].Value;
}

TEnvLookup process_environment() {
  return [](const std::string &name) -> std::optional<std::string> {
    const char *v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace detail {

void parse_urlencoded(std::string_view text, TWebFields &out, std::size_t max_fields) {
  std::size_t added = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // Counted before the field is built, so a body of millions of tiny fields is refused having
      // built no more than the limit.
      if (++added > max_fields) too_many_fields(max_fields);
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.Add(HTTPDecodeText(piece), "");
      else
        out.Add(HTTPDecodeText(piece.substr(0, eq)), HTTPDecodeText(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

void parse_cookies(std::string_view header, TWebFields &out) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t semi = header.find(';', start);
    std::string_view piece = header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::size_t eq = piece.find('=');
    std::string name = trim(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : trim(piece.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!name.empty()) out.Add(as_text(percent_decode(name, false)), as_text(percent_decode(value, false)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
}

namespace {

// The headers of a multipart part that the parser reads.
struct PartHeaders {
  std::optional<std::string> disposition;  // the Content-Disposition value, untrimmed
  std::string type;                        // the Content-Type, trimmed; "" when none
  std::string transfer;                    // the Content-Transfer-Encoding, trimmed; "" when none
};

// Walks the parts of a multipart body with `boundary`, calling `on_part(headers, data)` for each;
// a fault that it returns ends the walk. Returns "" when the body was read to its closing
// delimiter, else what is wrong with it. The parts' data are views into `body`: nothing is copied.
template <class OnPart>
std::string walk_parts(std::string_view boundary, std::string_view body, OnPart on_part) {
  if (boundary.size() > 200) return "the boundary is longer than 200 characters";
  const std::string delim = "--" + std::string(boundary);

  // The first delimiter may start the body or follow a preamble line.
  std::size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) pos = body.find("\n" + delim);
    if (pos == std::string_view::npos) return "the boundary of the Content-Type is not in the body";
    pos = body.find(delim, pos) + delim.size();
  }

  // Where the next CR LF + delimiter is (npos: nowhere further on). It is searched again only once
  // the parts have passed it, so a body whose delimiters follow a bare LF is not scanned to its end
  // for every part.
  const std::string crlf_delim = "\r\n" + delim;
  std::size_t crlf_next = body.find(crlf_delim, pos);

  for (;;) {
    // After a delimiter: "--" ends the body; otherwise only blanks may follow it on its line (a
    // longer boundary that merely starts with ours is another boundary).
    if (body.substr(pos, 2) == "--") return {};
    std::size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return "the body ends before its closing delimiter";
    if (body.substr(pos, eol - pos).find_first_not_of(" \t\r") != std::string_view::npos)
      return "a delimiter line holds more than the boundary";
    pos = eol + 1;

    PartHeaders headers;
    std::string *last = nullptr;  // the header that a folded line continues
    for (;;) {
      std::size_t end = body.find('\n', pos);
      if (end == std::string_view::npos) return "the headers of a part do not end";
      std::string_view line = body.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, delim.size()) == delim) return "the headers of a part do not end";
      pos = end + 1;
      if (line.empty()) break;
      // A line that starts with a blank continues the header before it (a file name given there
      // is as much the file's name as one on the first line).
      if (last && (line[0] == ' ' || line[0] == '\t')) {
        last->append(line);
        continue;
      }
      last = nullptr;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string hname = trim(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 1);
      if (iequals_ascii(hname, "Content-Disposition")) {
        headers.disposition = std::string(value);
        last = &*headers.disposition;
      } else if (iequals_ascii(hname, "Content-Type")) {
        headers.type = std::string(value);
        last = &headers.type;
      } else if (iequals_ascii(hname, "Content-Transfer-Encoding")) {
        headers.transfer = std::string(value);
        last = &headers.transfer;
      }
    }
    headers.type = trim(headers.type);
    headers.transfer = trim(headers.transfer);

    // The part's data runs to the next CR LF (or LF) + delimiter.
    if (crlf_next != std::string_view::npos && crlf_next < pos) crlf_next = body.find(crlf_delim, pos);
    std::size_t next = crlf_next;
    std::size_t data_end, after;
    if (next != std::string_view::npos) {
      data_end = next;
      after = next + 2 + delim.size();
    } else {
      next = body.find("\n" + delim, pos);
      if (next == std::string_view::npos) return "the body ends before its closing delimiter";
      data_end = next;
      after = next + 1 + delim.size();
    }
    std::string fault = on_part(headers, body.substr(pos, data_end - pos));
    if (!fault.empty()) return fault;
    pos = after;
  }
}

// Bytes of ISO-8859-1 as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

// The file name that a Content-Disposition gives, as UTF-8: filename*= (charset'language'
// percent-escaped bytes) wins over filename=; nothing when it gives neither. Returns a fault when
// the extended form cannot be read, which is never taken as "no file name".
std::string part_file_name(const std::optional<std::string> &disposition, std::optional<std::string> &name) {
  name.reset();
  if (!disposition) return {};
  // RFC 2231 pieces (filename*0=, filename*1*=, ...) are one more form of a file name, not read here.
  bool in_pieces = false;
  for_each_param(*disposition, [&in_pieces](const std::string &n, std::string &) {
    in_pieces = n.size() > 9 && iequals_ascii(std::string_view(n).substr(0, 9), "filename*");
    return in_pieces;
  });
  if (in_pieces) return "a part's file name is given in pieces (filename*0=...)";
  if (auto ext = header_param(*disposition, "filename*")) {
    const std::size_t q1 = ext->find('\'');
    const std::size_t q2 = q1 == std::string::npos ? std::string::npos : ext->find('\'', q1 + 1);
    if (q2 == std::string::npos) return "a part's filename* is not of the form charset'language'name";
    const std::string_view escaped = std::string_view(*ext).substr(q2 + 1);
    for (std::size_t i = escaped.find('%'); i != std::string_view::npos; i = escaped.find('%', i + 1))
      if (i + 2 >= escaped.size() || hex_digit(escaped[i + 1]) < 0 || hex_digit(escaped[i + 2]) < 0)
        return "a part's filename* holds a \"%\" that is not followed by two hexadecimal digits";
    std::string bytes = percent_decode(escaped, false);
    const std::string charset = lower_ascii(trim(std::string_view(*ext).substr(0, q1)));
    if (charset == "utf-8") {
      if (!is_valid_utf8(bytes)) return "a part's filename* is not valid UTF-8";
      name = std::move(bytes);
    } else if (charset == "iso-8859-1") {
      name = latin1_to_utf8(bytes);
    } else {
      return "a part's filename* is in a character set other than UTF-8 and ISO-8859-1";
    }
    return {};
  }
  if (auto plain = header_param(*disposition, "filename")) name = as_text(std::move(*plain));
  return {};
}

// Whether a part's bytes are its value as they stand.
bool unencoded(std::string_view transfer) {
  return transfer.empty() || iequals_ascii(transfer, "binary") || iequals_ascii(transfer, "8bit") ||
         iequals_ascii(transfer, "7bit");
}

const char *const kEncodedPart = "a part carries a Content-Transfer-Encoding other than 7bit, 8bit or binary";

}  // namespace

std::string parse_multipart(std::string_view content_type, std::string_view body, TWebFields &fields,
                            std::vector<TWebRequestFile> &files, std::size_t max_parts) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return "the Content-Type names no boundary";
  // Counted before the part is built, so a flood of parts is refused having built no more than
  // the limit.
  std::size_t parts = 0;
  auto count = [&parts, max_parts] {
    if (++parts > max_parts) too_many_fields(max_parts);
  };

  return walk_parts(*boundary, body, [&](const PartHeaders &h, std::string_view data) -> std::string {
    if (!unencoded(h.transfer)) return kEncodedPart;
    std::optional<std::string> file_name;
    if (std::string fault = part_file_name(h.disposition, file_name); !fault.empty()) return fault;
    std::optional<std::string> name;
    if (h.disposition) name = header_param(*h.disposition, "name");
    if (name) *name = as_text(std::move(*name));
    const std::string type = media_type(h.type);
    const bool file_set = !file_name && type.rfind("multipart/", 0) == 0;
    if (file_set && type != "multipart/mixed") return "a nested multipart part is of a type other than multipart/mixed";
    if (!file_set) count();  // a set counts by its files

    if (file_name) {
      // A file input with no file chosen: browsers send an empty name and no bytes. It is no
      // upload, so a program that falls back when none came does so.
      if (file_name->empty() && data.empty()) return {};
      files.push_back({name.value_or(""), std::move(*file_name), h.type, std::string(data)});
      return {};
    }

    if (file_set) {
      // A set of files under one field name: each inner part is a file, whatever its type.
      auto inner = header_param(h.type, "boundary");
      if (!inner || inner->empty()) return "a nested multipart part names no boundary";
      const std::size_t before = files.size();
      std::string fault = walk_parts(*inner, data, [&](const PartHeaders &ih, std::string_view idata) -> std::string {
        count();
        if (!unencoded(ih.transfer)) return kEncodedPart;
        // Sets go one level deep: a set inside the set would be stored as one file of its raw
        // MIME text, which is not what the client sent.
        if (media_type(ih.type).rfind("multipart/", 0) == 0) return "a part of the set is itself a multipart set";
        std::optional<std::string> inner_name;
        if (std::string f = part_file_name(ih.disposition, inner_name); !f.empty()) return f;
        files.push_back({name.value_or(""), inner_name.value_or(""), ih.type, std::string(idata)});
        return {};
      });
      if (!fault.empty()) return "a nested multipart part cannot be read: " + fault;
      if (files.size() == before) return "a nested multipart part holds no file";
      return {};
    }

    // A part that names neither a field nor a file could be either; taking it as nothing would
    // hand the program a request without what the client sent.
    if (!name) return "a part names neither a field nor a file";
    fields.Add(std::move(*name), as_text(std::string(data)));
    return {};
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

namespace {

// A NUL byte ends a text wherever it goes as a C string (SQL text given to a driver, a file name),
// so the program would work on less than the client sent: a field that holds one is refused.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void refuse_nul(const TWebFields &fields, const char *what) {
  for (const TNameValue &f : fields)
    if (holds_nul(f.Name) || holds_nul(f.Value)) throw EWebRequestBad(std::string(what) + " holds a NUL byte");
}

}  // namespace

void TWebRequest::SetQuery(std::string query) {
  query_ = std::move(query);
  query_fields_.Clear();
  detail::parse_urlencoded(query_, query_fields_, kMaxFields);
  refuse_nul(query_fields_, "A field of the query string");
}

void TWebRequest::SetCookieHeader(std::string cookie) {
  cookie_ = std::move(cookie);
  cookie_fields_.Clear();
  detail::parse_cookies(cookie_, cookie_fields_);
  refuse_nul(cookie_fields_, "A cookie");
}

void TWebRequest::SetContent(std::string body) {
  content_ = std::move(body);
  content_fields_.Clear();
  files_.clear();
  std::string type = media_type(content_type_);
  if (type == "application/x-www-form-urlencoded") {
    detail::parse_urlencoded(content_, content_fields_, kMaxFields);
  } else if (type == "multipart/form-data" && !content_.empty()) {
    // A body that cannot be read is refused whole: taken as "no file", it would make a program
    // fall back to what it reads when nothing was sent.
    const std::string fault = detail::parse_multipart(content_type_, content_, content_fields_, files_, kMaxFields);
    if (!fault.empty()) throw EWebRequestBad("The multipart body cannot be read: " + fault);
  }
  refuse_nul(content_fields_, "A field of the body");
  // The file's bytes are the program's to judge; what names and describes it is not.
  for (const TWebRequestFile &f : files_)
    if (holds_nul(f.FieldName) || holds_nul(f.FileName) || holds_nul(f.ContentType))
      throw EWebRequestBad("The name or type of an uploaded file holds a NUL byte");
}

void TWebRequest::ReleaseContent() {
  std::string().swap(content_);
  for (TWebRequestFile &f : files_) std::string().swap(f.Content);
}

namespace {

TByteReader stream_reader(std::istream &in) {
  return [&in](char *buf, std::size_t n) -> std::size_t {
    if (!in) return 0;
    in.read(buf, static_cast<std::streamsize>(n));
    if (in.bad()) throw EWebRequestBad("The request body cannot be read");
    return static_cast<std::size_t>(in.gcount());
  };
}

TByteWriter stream_writer(std::ostream &out) {
  return [&out](const char *p, std::size_t n) { out.write(p, static_cast<std::streamsize>(n)); };
}

// Reads up to `want` bytes as they arrive; fewer when the input ends first. Room grows with what
// came in, never past `want`, so a length that promises more than is sent costs no more than what
// was sent.
std::string read_up_to(const TByteReader &in, std::size_t want) {
  std::string body;
  constexpr std::size_t kChunk = 64 * 1024;
  while (body.size() < want) {
    if (body.size() == body.capacity()) body.reserve(std::min(want, std::max(2 * body.size(), kChunk)));
    const std::size_t have = body.size();
    const std::size_t ask = std::min(want, body.capacity()) - have;
    body.resize(have + ask);
    const std::size_t got = in(body.data() + have, ask);
    body.resize(have + got);
    if (got == 0) break;
  }
  return body;
}

}  // namespace

TWebRequest TWebRequest::FromCgi(const TEnvLookup &env, const TByteReader &in, std::size_t max_content) {
  TWebRequest r;
  r.method_ = upper_ascii(env("REQUEST_METHOD").value_or("GET"));
  r.path_info_ = env("PATH_INFO").value_or("");
  r.content_type_ = env("CONTENT_TYPE").value_or("");
  r.SetQuery(env("QUERY_STRING").value_or(""));
  r.SetCookieHeader(env("HTTP_COOKIE").value_or(""));

  // CONTENT_LENGTH: decimal digits. A length that is no number is refused rather than read as no
  // body, which would hand the program an empty request.
  const std::string len_text = trim(env("CONTENT_LENGTH").value_or(""));
  if (len_text.empty()) {
    // No length: a body only when the request announced one. Web servers that pass a chunked
    // body on without measuring it (Apache's mod_cgid) take the chunks apart and leave
    // "chunked" in the header; the body then is all of the input. Any other coding is still on
    // the bytes, and where they end is not known: they are refused rather than read as no body.
    const std::optional<std::string> coding = env("HTTP_TRANSFER_ENCODING");
    if (!coding) {
      r.SetContent(std::string());
      return r;
    }
    if (!iequals_ascii(trim(*coding), "chunked"))
      throw EWebRequestLengthRequired("The request body's length cannot be known: it has no Content-Length and "
                                      "its transfer coding is \"" + trim(*coding) + "\"");
    std::string body = read_up_to(in, max_content);
    char more;
    if (body.size() == max_content && in(&more, 1) > 0)
      throw EWebRequestTooLarge("Request body exceeds the limit of " + std::to_string(max_content) + " bytes");
    r.SetContent(std::move(body));
    return r;
  }
  for (char c : len_text)
    if (c < '0' || c > '9') throw EWebRequestBad("Request body length \"" + len_text + "\" is not a number");
  const std::size_t digits = len_text.find_first_not_of('0');
  // More than 19 digits is beyond any size we could take, and beyond what stoull reads.
  const bool huge = digits != std::string::npos && len_text.size() - digits > 19;
  const unsigned long long length = huge ? 0 : std::stoull(len_text);
  if (huge || length > max_content)
    throw EWebRequestTooLarge("Request body of " + len_text + " bytes exceeds the limit of " +
                              std::to_string(max_content) + " bytes");
  // A body cut short is refused: what came is not what the client sent.
  std::string body = read_up_to(in, static_cast<std::size_t>(length));
  if (body.size() < length)
    throw EWebRequestBad("Request body ended after " + std::to_string(body.size()) + " of the " + len_text +
                         " bytes announced");
  r.SetContent(std::move(body));
  return r;
}

TWebRequest TWebRequest::FromCgi(const TEnvLookup &env, std::istream &in, std::size_t max_content) {
  return FromCgi(env, stream_reader(in), max_content);
}

// ---------------------------------------------------------------------------------------------

void TWebResponse::SetCustomHeader(std::string name, std::string value) {
  for (auto &h : CustomHeaders)
    if (iequals_ascii(h.Name, name)) {
      h.Value = std::move(value);
      return;
    }
  CustomHeaders.push_back({std::move(name), std::move(value)});
}

void TWebResponse::SetContent(std::string text) {
  content_ = std::move(text);
  raw_ = false;
  producer_ = nullptr;
  stream_length_.reset();
}

void TWebResponse::SetContentBytes(std::string bytes) {
  content_ = std::move(bytes);
  raw_ = true;
  producer_ = nullptr;
  stream_length_.reset();
}

void TWebResponse::SetContentStream(TContentProducer producer) {
  content_.clear();
  raw_ = false;
  producer_ = std::move(producer);
  stream_length_.reset();
}

namespace {

// Header values must not break the header block.
std::string header_safe(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The header block of a CGI answer whose body has `length` bytes.
std::string cgi_header(const TWebResponse &r, std::size_t length) {
  std::string out = "Status: " + std::to_string(r.StatusCode) + " " + http_reason(r.StatusCode) + "\r\n";
  if (!r.ContentType.empty()) out += "Content-Type: " + header_safe(r.ContentType) + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto &h : r.CustomHeaders) out += header_safe(h.Name) + ": " + header_safe(h.Value) + "\r\n";
  out += "\r\n";
  return out;
}

// Text in ASCII is the same bytes in the ANSI code page, so only other text is converted.
template <class Sink>
void as_sent(std::string_view text, Sink sink) {
  if (is_ascii(text))
    sink(text);
  else
    sink(std::string_view(utf8_to_ansi(text)));
}

// Counts the bytes that a streamed answer sends.
class CountingWriter : public TContentWriter {
 public:
  void Write(std::string_view text) override {
    as_sent(text, [this](std::string_view b) { count += b.size(); });
  }
  std::size_t count = 0;
};

// Sends a streamed answer to the output in blocks.
class StreamWriter : public TContentWriter {
 public:
  explicit StreamWriter(const TByteWriter &out) : out_(out) { buf_.reserve(kBlock); }
  void Write(std::string_view text) override {
    as_sent(text, [this](std::string_view b) {
      if (buf_.size() + b.size() > kBlock) flush();
      if (b.size() >= kBlock)
        out_(b.data(), b.size());
      else
        buf_.append(b);
    });
  }
  void flush() {
    out_(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  const TByteWriter &out_;
  std::string buf_;
};

}  // namespace

std::size_t TWebResponse::ContentLength() {
  if (producer_) {
    if (!stream_length_) {
      CountingWriter counter;
      producer_(counter);
      stream_length_ = counter.count;
    }
    return *stream_length_;
  }
  std::size_t n = 0;
  if (raw_)
    n = content_.size();
  else
    as_sent(content_, [&n](std::string_view b) { n = b.size(); });
  return n;
}

void TWebResponse::WriteCgiOutput(const TByteWriter &out) {
  if (producer_) {
    const std::size_t length = ContentLength();
    const std::string header = cgi_header(*this, length);
    out(header.data(), header.size());
    StreamWriter writer(out);
    producer_(writer);
    writer.flush();
    return;
  }
  auto send = [this, &out](std::string_view body) {
    const std::string header = cgi_header(*this, body.size());
    out(header.data(), header.size());
    out(body.data(), body.size());
  };
  if (raw_)
    send(content_);
  else
    as_sent(content_, send);
}

void TWebResponse::WriteCgiOutput(std::ostream &out) { WriteCgiOutput(stream_writer(out)); }

std::string http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exception_class_name(const std::exception &e) {
  const char *mangled = typeid(e).name();
  int status = 0;
  char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

// ---------------------------------------------------------------------------------------------

TWebActionItem &TWebModule::AddAction(std::string name, std::string path, bool is_default, THTTPMethodEvent handler) {
  actions_.push_back({std::move(name), std::move(path), is_default, std::move(handler)});
  return actions_.back();
}

bool path_matches(std::string_view request_path, std::string_view item_path) {
  if (request_path == "/") request_path = "";
  if (request_path.empty() || item_path.empty()) return false;
  return iequals_ascii(request_path, item_path);
}

bool TWebModule::DispatchAction(TWebRequest &Request, TWebResponse &Response) {
  bool handled = false;
  if (BeforeDispatch) {
    BeforeDispatch(Request, Response, handled);
    if (handled) return true;
  }
  for (auto &item : actions_) {
    if (!item.OnAction || !path_matches(Request.PathInfo(), item.PathInfo)) continue;
    handled = true;
    item.OnAction(Request, Response, handled);
    if (handled) return true;
  }
  for (auto &item : actions_) {
    if (!item.Default || !item.OnAction) continue;
    handled = true;
    item.OnAction(Request, Response, handled);
    return handled;
  }
  return false;
}

namespace {

// Replaces the response by an HTML page with `status`.
void html_page(int status, std::string html, TWebResponse &Response) {
  Response = TWebResponse();
  Response.StatusCode = status;
  Response.ContentType = "text/html";
  Response.SetContent(std::move(html));
}

// A status-500 page: its fixed head, then `body`.
void server_error_page(const std::string &body, TWebResponse &Response) {
  html_page(500,
            "<html><head><title>Internal Server Error</title></head><body>"
            "<h1>Internal Server Error</h1>" +
                body + "</body></html>",
            Response);
}

// What a failure while serving the request stopped, for the report on standard error.
std::string answering(const TWebRequest &Request) {
  return "answering " + (Request.PathInfo().empty() ? std::string("/") : Request.PathInfo());
}

}  // namespace

void RequestErrorPage(int status, const std::string &message, TWebResponse &Response) {
  html_page(status, "<html><body><h1>" + http_reason(status) + "</h1><p>" + html_escape(message) + "</p></body></html>",
            Response);
}

void TWebModule::ErrorPage(const std::string &message, const std::string &path, TWebResponse &Response) {
  server_error_page("<p>" + html_escape(message) + "</p><hr><i>" + html_escape(path) + "</i>", Response);
}

void TWebModule::HandleRequest(TWebRequest &Request, TWebResponse &Response) {
  try {
    if (!DispatchAction(Request, Response))
      html_page(404, "<html><body><h1>Not Found</h1></body></html>", Response);
    // A streamed answer is measured now, while a failure can still become the error page.
    if (Response.HasContentStream()) Response.ContentLength();
  } catch (const std::exception &e) {
    // The page tells the client; the web server's log tells the operator.
    report_failure(answering(Request), e);
    ErrorPage(e.what(), Request.PathInfo(), Response);
  } catch (...) {
    report_current_failure(answering(Request));
    ErrorPage("Unknown exception", Request.PathInfo(), Response);
  }
}

// ---------------------------------------------------------------------------------------------

void TCGIApplication::ApplicationErrorPage(const std::string &class_name, const std::string &message,
                                           TWebResponse &Response) {
  server_error_page("<p>Exception: " + html_escape(class_name) + "</p><p>Message: " + html_escape(message) + "</p>",
                    Response);
}

int TCGIApplication::Run(const TEnvLookup &env, const TByteReader &in, const TByteWriter &out,
                         std::size_t max_content) {
  TWebResponse response;
  std::unique_ptr<TWebModule> module;
  try {
    TWebRequest request = TWebRequest::FromCgi(env, in, max_content);
    if (!factory_) throw std::logic_error("No web module class registered");
    module = factory_();
    if (module->OnCreate) module->OnCreate();
    module->HandleRequest(request, response);
  } catch (const EWebRequestTooLarge &e) {
    RequestErrorPage(413, e.what(), response);
  } catch (const EWebRequestBad &e) {
    RequestErrorPage(400, e.what(), response);
  } catch (const EWebRequestLengthRequired &e) {
    RequestErrorPage(411, e.what(), response);
  } catch (const std::exception &e) {
    report_failure("handling the request", e);
    ApplicationErrorPage(exception_class_name(e), e.what(), response);
  } catch (...) {
    report_current_failure("handling the request");
    ApplicationErrorPage("unknown exception", "", response);
  }
  int rc = 0;
  try {
    response.WriteCgiOutput(out);
  } catch (...) {
    // The header is out: the answer can only be cut short. The web server sees fewer bytes than
    // announced, and the operator finds why on standard error.
    report_current_failure("sending the answer");
    rc = 1;
  }
  // The module and what it made live until the process ends.
  module.release();
  return rc;
}

int TCGIApplication::Run(const TEnvLookup &env, std::istream &in, std::ostream &out, std::size_t max_content) {
  const int rc = Run(env, stream_reader(in), stream_writer(out), max_content);
  out.flush();
  return rc;
}

int TCGIApplication::Run() {
  auto write_all = [](const char *p, std::size_t n) {
    while (n > 0) {
      const ssize_t done = ::write(STDOUT_FILENO, p, n);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) throw std::runtime_error("cannot write the answer: " + std::string(std::strerror(errno)));
      p += done;
      n -= static_cast<std::size_t>(done);
    }
  };
  // Small pieces (the header, a short answer) are gathered so that they leave in one write; a
  // block of a streamed answer goes out as it is.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string pending;
  auto flush = [&] {
    write_all(pending.data(), pending.size());
    pending.clear();
  };
  const TByteReader in = [](char *buf, std::size_t n) -> std::size_t {
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      // Taken as the end of the input, a failed read would cut the body short, or make a body
      // without a length "no body" and the program fall back to what it reads when none came.
      throw EWebRequestBad("The request body cannot be read: " + std::string(std::strerror(errno)));
    }
  };
  const TByteWriter out = [&](const char *p, std::size_t n) {
    if (pending.size() + n <= kBlock) {
      pending.append(p, n);
      return;
    }
    flush();
    write_all(p, n);
  };
  const int rc = Run(process_environment(), in, out);
  try {
    flush();
  } catch (...) {
    report_current_failure("sending the answer");
    return 1;
  }
  return rc;
}

TCGIApplication &Application() {
  static TCGIApplication app;
  return app;
}

}  // namespace kv
