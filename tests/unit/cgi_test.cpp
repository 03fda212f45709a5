// The CGI framework: request parsing, dispatch, the response and the two status-500 answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/cgi.h"
#include "platform/failure.h"

using namespace kv;
using kv::detail::parse_cookies;
using kv::detail::parse_multipart;
using kv::detail::parse_urlencoded;

namespace {

// Builds a TEnvLookup over its own copy of the map. A name missing from the map gives nullopt, so
// a test can tell an unset variable apart from one set to the empty string; the CONTENT_LENGTH
// cases depend on that difference.
TEnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string &name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Wraps the body in an istringstream that stands in for standard input and parses it with FromCgi
// under the given limit. Exceptions thrown while parsing reach the caller, which is what the
// EXPECT_THROW cases rely on.
TWebRequest request_of(std::map<std::string, std::string> vars, const std::string &body,
                       std::size_t max = TWebRequest::kDefaultMaxContent) {
  std::istringstream in(body);
  return TWebRequest::FromCgi(env_of(std::move(vars)), in, max);
}

// Builds a three-part form-data body: a field codigo=12, a file part archivo with binary bytes,
// and a second codigo=99 field. It is closed by "--boundary--" and CR LF.
std::string multipart_body(const std::string &boundary) {
  std::string b;
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"codigo\"\r\n\r\n";
  b += "12\r\n";
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"archivo\"; filename=\"QO210817.TXT\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  // The explicit length of 10 is needed because the literal holds a NUL; without it the
  // constructor would stop at that byte. The bytes also hold a CR LF followed by "--x", which is
  // not the boundary, so the parser must not end the file there.
  b += std::string("a\0b\r\n--x\xff\r", 10);
  // The CR LF before this delimiter belongs to the delimiter, not to the file. The file's content
  // therefore ends with the lone CR written just before it.
  b += "\r\n--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"codigo\"\r\n\r\n";
  b += "99\r\n";
  b += "--" + boundary + "--\r\n";
  return b;
}

}  // namespace

TEST(HttpEncode, KeepsTheSafeSetAndEncodesTheRestAsUtf8Bytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"!$'()*-._@", "!$'()*-._@"},
      {"a b", "a+b"},
      {"a&b=c/d?e%f+g#h\"~", "a%26b%3Dc%2Fd%3Fe%25f%2Bg%23h%22%7E"},
      {"\xc3\xb1", "%C3%B1"},  // ñ
      {std::string("\n\0", 2), "%0A%00"},
  };
  // Each failure is labelled with its input so the table row can be found.
  for (const auto &c : cases) EXPECT_EQ(HTTPEncode(c.in), c.out) << c.in;
  // The round trip shows that decoding undoes encoding, including the space that became '+' and
  // the two-byte UTF-8 sequence.
  EXPECT_EQ(HTTPDecode(HTTPEncode("x y&z\xc3\xb1")), "x y&z\xc3\xb1");
}

TEST(HttpDecode, BadEscapesStayAndAnsiBytesBecomeUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b%20c", "a b c"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"100%", "100%"},
      {"%C3%B1", "\xc3\xb1"},  // valid UTF-8 kept
      {"%F1", "\xc3\xb1"},     // Windows-1252 ñ
      {"%80", "\xe2\x82\xac"},  // Windows-1252 euro sign
  };
  // HTTPDecodeText keeps a '%' that is not followed by two hex digits as literal text. Decoded
  // bytes that are not valid UTF-8 are read as Windows-1252 and converted, as the %F1 and %80 rows
  // show.
  for (const auto &c : cases) EXPECT_EQ(HTTPDecodeText(c.in), c.out) << c.in;
}

TEST(Utf8Check, RejectsMalformedForms) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // The rejected forms are a truncated two-byte sequence, two overlong encodings, a UTF-16
  // surrogate, a code point above U+10FFFF, a byte that never occurs in UTF-8 and a lone
  // continuation byte.
  for (std::string bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(RequestFields, QueryStringAndBodyAreKeptApart) {
  // The lower-case method comes back upper-cased. CONTENT_LENGTH 27 is shorter than the body:
  // "codigo=2" is 8 bytes, "&cantidad=2.5" brings it to 21 and "&extra" to 27. So
  // "-bytes-not-read" never reaches the fields.
  TWebRequest r = request_of({{"REQUEST_METHOD", "post"},
                              {"PATH_INFO", "/salvo_linea"},
                              {"QUERY_STRING", "codigo=1&solo=query"},
                              {"CONTENT_TYPE", "application/x-www-form-urlencoded; charset=UTF-8"},
                              {"CONTENT_LENGTH", "27"}},
                             "codigo=2&cantidad=2.5&extra-bytes-not-read");
  EXPECT_EQ(r.Method(), "POST");
  EXPECT_EQ(r.PathInfo(), "/salvo_linea");
  EXPECT_EQ(r.QueryFields().Values("codigo"), "1");
  // Field lookup by name ignores case, so "SOLO" finds the query field "solo".
  EXPECT_EQ(r.QueryFields().Values("SOLO"), "query");
  EXPECT_EQ(r.ContentFields().Values("codigo"), "2");
  EXPECT_EQ(r.ContentFields().Values("cantidad"), "2.5");
  // A name that exists only in the query string is absent from ContentFields. Values answers an
  // empty string for a missing name rather than throwing.
  EXPECT_EQ(r.ContentFields().Values("solo"), "");
  EXPECT_EQ(r.Content(), "codigo=2&cantidad=2.5&extra");  // exactly CONTENT_LENGTH bytes
}

TEST(RequestFields, UrlencodedPiecesAsTable) {
  struct Case {
    std::string text;
    std::vector<TNameValue> fields;
  } cases[] = {
      {"", {}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"&&a=&=x&b", {{"a", ""}, {"", "x"}, {"b", ""}}},
      {"ubicaci%F3n=a1+-b&x=%zz", {{"ubicaci\xc3\xb3n", "a1 -b"}, {"x", "%zz"}}},
      {"k=v=w", {{"k", "v=w"}}},
  };
  for (const auto &c : cases) {
    TWebFields f;
    // parse_urlencoded appends to f in text order. Empty pieces between '&' are dropped, and a
    // piece without '=' gets an empty value. An empty name is kept. Only the first '=' splits, so
    // "k=v=w" keeps "v=w" as the value. Names are decoded too, with the same Windows-1252 fallback
    // as values.
    parse_urlencoded(c.text, f);
    ASSERT_EQ(f.Count(), static_cast<int>(c.fields.size())) << c.text;
    for (int i = 0; i < f.Count(); ++i) {
      EXPECT_EQ(f.Names(i), c.fields[i].Name) << c.text;
      EXPECT_EQ(f.ValueFromIndex(i), c.fields[i].Value) << c.text;
    }
  }
  TWebFields f;
  parse_urlencoded("Codigo=1&codigo=2", f);
  EXPECT_EQ(f.Values("CODIGO"), "1") << "first occurrence wins, case ignored";
  // Both entries are kept. Values returns only the first match, but Count still sees the
  // duplicate.
  EXPECT_EQ(f.Count(), 2);
}

TEST(RequestFields, ContentLengthMissingLyingOrBad) {
  enum Outcome { kBody, kBad, kTooLarge };
  struct Case {
    // nullopt leaves CONTENT_LENGTH unset, while an empty string sets it blank. Both rows expect
    // no body and no error.
    std::optional<std::string> length;
    std::string body, expected;
    Outcome outcome;
  } cases[] = {
      {std::nullopt, "a=1", "", kBody},  // no length: no body, and no wait on input
      {"", "a=1", "", kBody},
      {" 3 ", "a=1", "a=1", kBody},
      {"100", "a=1", "", kBad},  // lying length: the body was cut short
      {"0", "a=1", "", kBody},
      {"2", "a=1", "a=", kBody},
      {"0000000000000000000002", "a=1", "a=", kBody},  // leading zeros are no size
      {"abc", "a=1", "", kBad},
      {"-3", "a=1", "", kBad},
      {"3x", "a=1", "", kBad},
      {"+3", "a=1", "", kBad},
      {"1 2", "a=1", "", kBad},
      {"18446744073709551616", "a=1", "", kTooLarge},  // 20 digits: beyond 64 bits
      {"99999999999999999999999", "a=1", "", kTooLarge},
  };
  for (const auto &c : cases) {
    std::map<std::string, std::string> env{{"REQUEST_METHOD", "POST"},
                                           {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    // The variable is added only when the row gives one, so "missing" and "blank" reach FromCgi as
    // different inputs.
    if (c.length) env["CONTENT_LENGTH"] = *c.length;
    const std::string label = c.length.value_or("(none)");
    switch (c.outcome) {
      // A length with surrounding blanks is trimmed. A leading '+', a sign, a trailing letter or
      // an inner blank throws EWebRequestBad. A length longer than the stream throws the same. A
      // value above 64 bits throws EWebRequestTooLarge instead of wrapping.
      case kBody: EXPECT_EQ(request_of(env, c.body).Content(), c.expected) << label; break;
      case kBad: EXPECT_THROW(request_of(env, c.body), EWebRequestBad) << label; break;
      case kTooLarge: EXPECT_THROW(request_of(env, c.body), EWebRequestTooLarge) << label; break;
    }
  }
}

TEST(RequestFields, BodyReadAsItArrivesAcrossManyBlocks) {
  // Larger than one read block and not a multiple of it; a stream that ends early is refused.
  std::string body;
  // The body is built as "0,1,2,..." until it reaches at least 300000 bytes.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  // A length equal to the body reads all of it, block after block.
  EXPECT_EQ(request_of({{"CONTENT_LENGTH", std::to_string(body.size())}}, body).Content(), body);
  // Five bytes more than the stream holds means the input ends early, which is refused as a bad
  // request rather than answered with a short body.
  EXPECT_THROW(request_of({{"CONTENT_LENGTH", std::to_string(body.size() + 5)}}, body), EWebRequestBad);
  // A length below the body size reads exactly that many bytes and leaves the rest unread.
  EXPECT_EQ(request_of({{"CONTENT_LENGTH", "200000"}}, body).Content(), body.substr(0, 200000));
}

TEST(RequestFields, BodyBeyondTheLimitIsRefused) {
  // The limit is checked against the announced length. 11 is above the limit of 10 and throws,
  // while 10 is accepted, so the bound is inclusive.
  EXPECT_THROW(request_of({{"CONTENT_LENGTH", "11"}, {"CONTENT_TYPE", "text/plain"}}, "0123456789A", 10),
               EWebRequestTooLarge);
  EXPECT_NO_THROW(request_of({{"CONTENT_LENGTH", "10"}}, "0123456789", 10));
}

TEST(RequestFields, BodyWithoutALengthIsReadWhenChunkedAndRefusedWhenItCannotBeMeasured) {
  enum Outcome { kBody, kLengthRequired, kTooLarge };
  struct Case {
    std::optional<std::string> length, coding;
    std::string body;
    Outcome outcome;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "a=1", kBody, ""},  // nothing announced: no body
      {std::nullopt, "chunked", "a=1&b=2", kBody, "a=1&b=2"},
      {std::nullopt, " Chunked ", "a=1", kBody, "a=1"},
      {"", "chunked", "a=1", kBody, "a=1"},  // a blank length is no length
      {std::nullopt, "chunked", "", kBody, ""},
      {"2", "chunked", "a=1", kBody, "a="},  // the server measured it
      {std::nullopt, "chunked", std::string(16, 'x'), kBody, std::string(16, 'x')},  // exactly the limit
      {std::nullopt, "chunked", std::string(17, 'x'), kTooLarge, ""},
      {std::nullopt, "gzip, chunked", "a=1", kLengthRequired, ""},  // de-chunked, still compressed
      {std::nullopt, "gzip", "a=1", kLengthRequired, ""},
      {std::nullopt, "identity", "a=1", kLengthRequired, ""},
      {std::nullopt, "chunked, chunked", "a=1", kLengthRequired, ""},
      {std::nullopt, "chunked;ext=1", "a=1", kLengthRequired, ""},
      {std::nullopt, "", "a=1", kLengthRequired, ""},
      {"", "", "", kLengthRequired, ""},
  };
  for (const auto &c : cases) {
    std::map<std::string, std::string> env{{"REQUEST_METHOD", "POST"},
                                           {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    if (c.length) env["CONTENT_LENGTH"] = *c.length;
    // The Transfer-Encoding request header reaches a CGI program as HTTP_TRANSFER_ENCODING.
    if (c.coding) env["HTTP_TRANSFER_ENCODING"] = *c.coding;
    // The label joins length, coding and body, with "(none)" for unset values, so a failing row
    // can be told apart.
    const std::string label = c.length.value_or("(none)") + " / " + c.coding.value_or("(none)") + " / " + c.body;
    switch (c.outcome) {
      case kBody: {
        // The limit of 16 makes the rows at the edge meaningful: 16 'x' bytes are read, and 17
        // throw EWebRequestTooLarge. Only the exact token "chunked" allows reading to the end of
        // input, with case and surrounding blanks ignored. Lists, parameters, other codings or a
        // blank value throw EWebRequestLengthRequired. A set CONTENT_LENGTH wins over chunked.
        TWebRequest r = request_of(env, c.body, 16);
        EXPECT_EQ(r.Content(), c.expected) << label;
        // The expected field count is the number of '&' plus one for a non-empty body. For
        // example, "a=1&b=2" gives 2 fields and the empty body gives 0.
        EXPECT_EQ(r.ContentFields().Count(), c.expected.empty() ? 0 : std::count(c.expected.begin(), c.expected.end(), '&') + 1) << label;
        break;
      }
      case kLengthRequired: EXPECT_THROW(request_of(env, c.body, 16), EWebRequestLengthRequired) << label; break;
      case kTooLarge: EXPECT_THROW(request_of(env, c.body, 16), EWebRequestTooLarge) << label; break;
    }
  }

  // A multipart upload sent in chunks is read as the upload.
  const std::string mp = multipart_body("b");
  // Neither CONTENT_LENGTH nor REQUEST_METHOD is set. The chunked coding alone makes the whole
  // stream be read and parsed as multipart.
  TWebRequest r = request_of({{"CONTENT_TYPE", "multipart/form-data; boundary=b"}, {"HTTP_TRANSFER_ENCODING", "chunked"}},
                             mp);
  ASSERT_EQ(r.Files().size(), 1u);
  EXPECT_EQ(r.Files()[0].FileName, "QO210817.TXT");
}

TEST(RequestFields, BodyWithoutALengthIsCountedAsItArrives) {
  // An input that never ends: reading stops one byte past the limit and keeps no more than it.
  constexpr std::size_t kLimit = 300000;
  std::size_t pulled = 0;
  // This reader fills every buffer it is handed with 'x' and reports it full, so it never signals
  // end of input. pulled totals the bytes handed out.
  const TByteReader endless = [&pulled](char *buf, std::size_t n) {
    std::fill(buf, buf + n, 'x');
    pulled += n;
    return n;
  };
  const TEnvLookup env = env_of({{"HTTP_TRANSFER_ENCODING", "chunked"}});
  EXPECT_THROW(TWebRequest::FromCgi(env, endless, kLimit), EWebRequestTooLarge);
  // The exact equality also shows that the reader was never asked for more than the limit plus one
  // byte in total, whatever the size of the buffers FromCgi passes.
  EXPECT_EQ(pulled, kLimit + 1);

  // Input that comes in small pieces, larger than one read block in all, is read whole.
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i) + ",";
  std::size_t at = 0;
  const TByteReader trickle = [&](char *buf, std::size_t n) {
    // Each call gives at most 7 bytes, and 0 once the body is used up. With no length announced,
    // FromCgi takes that 0 as the end of the body.
    const std::size_t k = std::min({n, std::size_t{7}, body.size() - at});
    std::copy_n(body.data() + at, k, buf);
    at += k;
    return k;
  };
  // The whole 200000-plus byte body comes back, so the many short reads are joined in order with
  // nothing lost between them.
  EXPECT_EQ(TWebRequest::FromCgi(env, trickle, kLimit).Content(), body);
}

TEST(RequestFields, MultipartFieldsAndBinaryFile) {
  std::string body = multipart_body("----b0und");
  // The boundary is quoted in the Content-Type and begins with dashes. The quotes are stripped, so
  // delimiter lines read "------b0und".
  TWebRequest r = request_of({{"REQUEST_METHOD", "POST"},
                              {"CONTENT_TYPE", "multipart/form-data; boundary=\"----b0und\""},
                              {"CONTENT_LENGTH", std::to_string(body.size())}},
                             body);
  // Both codigo parts become fields in body order. Values gives the first one (12) and index 1
  // gives the second (99).
  ASSERT_EQ(r.ContentFields().Count(), 2);
  EXPECT_EQ(r.ContentFields().Values("codigo"), "12");
  EXPECT_EQ(r.ContentFields().ValueFromIndex(1), "99");
  ASSERT_EQ(r.Files().size(), 1u);
  EXPECT_EQ(r.Files()[0].FieldName, "archivo");
  EXPECT_EQ(r.Files()[0].FileName, "QO210817.TXT");
  EXPECT_EQ(r.Files()[0].ContentType, "application/octet-stream");
  // Comparing the content whole shows that the embedded NUL, the "--x" line and the trailing CR
  // all stay inside the file.
  EXPECT_EQ(r.Files()[0].Content, std::string("a\0b\r\n--x\xff\r", 10));
}

TEST(RequestFields, FileInputWithNoFileChosenIsNoUpload) {
  // Both parts carry filename="". The first has no data bytes; the second has "xy".
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"otro\"; filename=\"\"\r\n\r\nxy\r\n--b--\r\n";
  TWebRequest r = request_of({{"REQUEST_METHOD", "POST"},
                              {"CONTENT_TYPE", "multipart/form-data; boundary=b"},
                              {"CONTENT_LENGTH", std::to_string(body.size())}},
                             body);
  // Only the part that carries bytes counts as a file.
  ASSERT_EQ(r.Files().size(), 1u);
  EXPECT_EQ(r.Files()[0].FieldName, "otro");
  // Neither part becomes a form field. A part with a filename parameter, even an empty one, is
  // never a field, and the empty one is dropped entirely.
  EXPECT_EQ(r.ContentFields().Count(), 0);
}

namespace {

// Holds the four TWebRequestFile members the table compares for each upload: FieldName, FileName,
// ContentType and Content.
struct ExpectedFile {
  std::string field, name, type, content;
};

// A multipart/form-data body with boundary "b" of the given parts (headers, blank line, data).
std::string parts_body(const std::vector<std::string> &parts) {
  std::string b;
  // Each part is followed by CR LF, which belongs to the next delimiter, so a part's data ends
  // exactly where its string ends.
  for (const auto &p : parts) b += "--b\r\n" + p + "\r\n";
  return b + "--b--\r\n";
}

std::string file_part(const std::string &disposition, const std::string &data) {
  // The Content-Type is always text/plain, which is why kTxt is the expected type in rows built
  // with this helper.
  return "Content-Disposition: " + disposition + "\r\nContent-Type: text/plain\r\n\r\n" + data;
}

// A form-data part holding a multipart/mixed set with boundary "in" of the given inner parts.
std::string file_set(const std::string &disposition, const std::vector<std::string> &inner) {
  // The closing "--in--" has no CR LF after it; parts_body adds one before the outer delimiter.
  std::string b = "Content-Disposition: " + disposition + "\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n";
  for (const auto &p : inner) b += "--in\r\n" + p + "\r\n";
  return b + "--in--";
}

}  // namespace

TEST(RequestFields, EveryFormOfFilePartIsTheUploadOrRefused) {
  const std::string kTxt = "text/plain";
  struct Case {
    const char *what;
    std::string body;
    // true means the whole request is rejected with EWebRequestBad, rather than the part being
    // skipped.
    bool refused;
    // These are the expected uploads in body order. A nested multipart/mixed set gives one entry
    // per inner file, each carrying the outer part's field name.
    std::vector<ExpectedFile> files;
  } cases[] = {
      {"filename* alone", parts_body({file_part("form-data; name=\"f\"; filename*=UTF-8''na%C3%AFve.txt", "1")}), false,
       {{"f", "na\xc3\xafve.txt", kTxt, "1"}}},
      {"filename* with a language, lower-case charset",
       parts_body({file_part("form-data; name=f; filename*=utf-8'es'%E2%82%AC%20a.txt", "1")}), false,
       {{"f", "\xe2\x82\xac a.txt", kTxt, "1"}}},
      {"filename* in ISO-8859-1", parts_body({file_part("form-data; name=f; filename*=ISO-8859-1''na%EFve.txt", "1")}),
       false, {{"f", "na\xc3\xafve.txt", kTxt, "1"}}},
      {"filename* wins over filename",
       parts_body({file_part("form-data; name=f; filename=\"plain.txt\"; filename*=UTF-8''ext.txt", "1")}), false,
       {{"f", "ext.txt", kTxt, "1"}}},
      {"filename* quoted", parts_body({file_part("form-data; name=f; filename*=\"UTF-8''q.txt\"", "1")}), false,
       {{"f", "q.txt", kTxt, "1"}}},
      {"file part without a name", parts_body({file_part("form-data; filename=\"XX2301.csv\"", "1,2")}), false,
       {{"", "XX2301.csv", kTxt, "1,2"}}},
      {"file part without a name, filename* alone", parts_body({file_part("attachment; filename*=UTF-8''a.txt", "1")}),
       false, {{"", "a.txt", kTxt, "1"}}},
      {"nested set of files",
       parts_body({"Content-Disposition: form-data; name=\"codigo\"\r\n\r\n7",
                   file_set("form-data; name=\"archivos\"",
                            {file_part("file; filename=\"uno.txt\"", "A\r\n-"),
                             "Content-Disposition: file; filename*=UTF-8''dos%C3%B1.gif\r\n"
                             "Content-Type: image/gif\r\nContent-Transfer-Encoding: binary\r\n\r\nGIF"})}),
       false, {{"archivos", "uno.txt", kTxt, "A\r\n-"}, {"archivos", "dos\xc3\xb1.gif", "image/gif", "GIF"}}},
      {"nested set without a field name, inner part without a file name",
       parts_body({file_set("form-data", {"Content-Type: text/csv\r\n\r\nx,y"})}), false, {{"", "", "text/csv", "x,y"}}},
      {"a file whose type is multipart/mixed is a file",
       parts_body({"Content-Disposition: form-data; name=f; filename=m.eml\r\n"
                   "Content-Type: multipart/mixed; boundary=zz\r\n\r\nnot parsed"}),
       false, {{"f", "m.eml", "multipart/mixed; boundary=zz", "not parsed"}}},
      {"file name on a folded header line",
       parts_body({"Content-Disposition: form-data; name=\"f\";\r\n\tfilename=\"XX2301.csv\"\r\n"
                   "Content-Type: multipart/mixed;\r\n boundary=zz\r\n\r\n1"}),
       false, {{"f", "XX2301.csv", "multipart/mixed; boundary=zz", "1"}}},
      {"nested set whose boundary is on a folded line",
       parts_body({"Content-Disposition: form-data; name=f\r\nContent-Type: multipart/mixed;\r\n boundary=in\r\n\r\n"
                   "--in\r\nContent-Disposition: file; filename=a\r\n\r\n1\r\n--in--"}),
       false, {{"f", "a", "", "1"}}},
      {"file input with no file chosen",
       parts_body({file_part("form-data; name=f; filename=\"\"", ""), file_part("form-data; name=g; filename*=UTF-8''", "")}),
       false, {}},
      {"7bit and 8bit are the bytes as they stand",
       parts_body({"Content-Disposition: form-data; name=f; filename=a\r\nContent-Transfer-Encoding: 8BIT\r\n\r\nz"}),
       false, {{"f", "a", "", "z"}}},
      // Refused: each would otherwise be taken as "no file".
      {"filename* without its quotes", parts_body({file_part("form-data; name=f; filename*=UTF-8'a.txt", "1")}), true, {}},
      {"filename* in another charset", parts_body({file_part("form-data; name=f; filename*=KOI8-R''%C1.txt", "1")}),
       true, {}},
      {"filename* not UTF-8", parts_body({file_part("form-data; name=f; filename*=UTF-8''%FF.txt", "1")}), true, {}},
      {"filename* with a bad escape", parts_body({file_part("form-data; name=f; filename*=UTF-8''a%2", "1")}), true, {}},
      {"file name in RFC 2231 pieces",
       parts_body({file_part("form-data; name=f; filename*0=\"XX23\"; filename*1=\"01.csv\"", "1")}), true, {}},
      {"file name in encoded RFC 2231 pieces", parts_body({file_part("form-data; name=f; filename*0*=UTF-8''a.csv", "1")}),
       true, {}},
      {"nested multipart other than mixed",
       parts_body({"Content-Disposition: form-data; name=f\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
                   "--in\r\nContent-Type: text/plain\r\n\r\n1\r\n--in--"}),
       true, {}},
      {"part naming neither field nor file", parts_body({"Content-Disposition: form-data\r\n\r\nbytes"}), true, {}},
      {"part without Content-Disposition", parts_body({"Content-Type: text/csv\r\n\r\n1,2"}), true, {}},
      {"nested set without a boundary",
       parts_body({"Content-Disposition: form-data; name=f\r\nContent-Type: multipart/mixed\r\n\r\n--in--"}), true, {}},
      {"nested set without any file", parts_body({file_set("form-data; name=f", {})}), true, {}},
      {"nested set without its closing delimiter",
       parts_body({"Content-Disposition: form-data; name=f\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
                   "--in\r\nContent-Disposition: file; filename=a\r\n\r\n1"}),
       true, {}},
      {"base64 file", parts_body({"Content-Disposition: form-data; name=f; filename=a\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\nMSwy"}),
       true, {}},
      {"base64 field", parts_body({"Content-Disposition: form-data; name=f\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n\r\n1=3D2"}),
       true, {}},
      // Sets go one level deep: a set inside the set, whatever its subtype and file name.
      {"multipart set inside a nested set",
       parts_body({file_set("form-data; name=f", {"Content-Type: multipart/mixed; boundary=in2\r\n\r\n"
                                                  "--in2\r\nContent-Disposition: file; filename=a\r\n\r\n1\r\n--in2--"})}),
       true, {}},
      {"multipart file inside a nested set",
       parts_body({file_set("form-data; name=f", {file_part("file; filename=b", "2"),
                                                  "Content-Disposition: file; filename=a.eml\r\n"
                                                  "Content-Type: Multipart/Alternative; boundary=in2\r\n\r\n1"})}),
       true, {}},
      {"base64 file in a nested set",
       parts_body({file_set("form-data; name=f", {"Content-Disposition: file; filename=a\r\n"
                                                  "Content-Transfer-Encoding: base64\r\n\r\nMSwy"})}),
       true, {}},
  };
  for (const Case &c : cases) {
    // Every row is a POST whose CONTENT_LENGTH is the exact body size, so only the multipart rules
    // decide the outcome.
    const std::map<std::string, std::string> env{{"REQUEST_METHOD", "POST"},
                                                 {"CONTENT_TYPE", "multipart/form-data; boundary=b"},
                                                 {"CONTENT_LENGTH", std::to_string(c.body.size())}};
    if (c.refused) {
      try {
        request_of(env, c.body);
        ADD_FAILURE() << c.what << ": taken";
      } catch (const EWebRequestBad &e) {
        // rfind with position 0 is a starts-with test: the message must begin with the multipart
        // prefix. An exception of another type is not caught and fails the test.
        EXPECT_EQ(std::string(e.what()).rfind("The multipart body cannot be read: ", 0), 0u) << c.what << e.what();
      }
      continue;
    }
    TWebRequest r = request_of(env, c.body);
    // ASSERT stops this row before the loop below indexes past the files actually found.
    ASSERT_EQ(r.Files().size(), c.files.size()) << c.what;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(r.Files()[i].FieldName, c.files[i].field) << c.what;
      EXPECT_EQ(r.Files()[i].FileName, c.files[i].name) << c.what;
      EXPECT_EQ(r.Files()[i].ContentType, c.files[i].type) << c.what;
      EXPECT_EQ(r.Files()[i].Content, c.files[i].content) << c.what;
    }
  }
}

TEST(RequestFields, NulInAnyFieldOrFileNameIsRefused) {
  const std::string kMp = "multipart/form-data; boundary=b", kForm = "application/x-www-form-urlencoded";
  // A one-byte string holding a NUL. The constructor with a count is needed, because a literal
  // would end at the NUL.
  const std::string nul(1, '\0');
  struct Case {
    const char *what;
    std::string query, cookie, content_type, body;
    bool refused;
  } cases[] = {
      {"query value", "a=1%00", "", "", "", true},
      {"query name", "%00a=1", "", "", "", true},
      {"query name without value", "a%00", "", "", "", true},
      {"cookie value", "", "dispositivo=P1%00", "", "", true},
      {"cookie name", "", "dis%00positivo=P1", "", "", true},
      {"urlencoded value", "", "", kForm, "a=%00", true},
      {"urlencoded name, raw byte", "", "", kForm, "a" + nul + "=1", true},
      {"multipart field value", "", "", kMp, parts_body({"Content-Disposition: form-data; name=a\r\n\r\nx" + nul}),
       true},
      {"multipart field name", "", "", kMp, parts_body({"Content-Disposition: form-data; name=\"a" + nul + "\"\r\n\r\nx"}),
       true},
      {"file name", "", "", kMp, parts_body({file_part("form-data; name=f; filename=\"a" + nul + "b.txt\"", "1")}), true},
      {"file name in filename*", "", "", kMp, parts_body({file_part("form-data; name=f; filename*=UTF-8''a%00b", "1")}),
       true},
      {"file's field name", "", "", kMp, parts_body({file_part("form-data; name=\"f" + nul + "\"; filename=a", "1")}),
       true},
      {"file name in a nested set", "", "", kMp,
       parts_body({file_set("form-data; name=f", {file_part("file; filename*=UTF-8''%00", "1")})}), true},
      // Taken: the bytes of a file are its own; an escaped percent sign is no NUL.
      {"file content", "", "", kMp, parts_body({file_part("form-data; name=f; filename=a", "1" + nul + "2")}), false},
      {"escaped percent", "a=%2500", "b=%2500", kForm, "c=%2500", false},
      {"text body", "", "", "text/plain", "a=%00", false},
  };
  for (const Case &c : cases) {
    // Every variable is set even when the row leaves it empty, so blank QUERY_STRING, HTTP_COOKIE
    // and CONTENT_TYPE values must be accepted.
    const std::map<std::string, std::string> env{{"REQUEST_METHOD", "POST"},
                                                 {"QUERY_STRING", c.query},
                                                 {"HTTP_COOKIE", c.cookie},
                                                 {"CONTENT_TYPE", c.content_type},
                                                 {"CONTENT_LENGTH", std::to_string(c.body.size())}};
    if (c.refused) {
      try {
        request_of(env, c.body);
        ADD_FAILURE() << c.what << ": taken";
      } catch (const EWebRequestBad &e) {
        // Refusals are recognised by the text "holds a NUL byte" anywhere in the message,
        // whichever field or file name carried it.
        EXPECT_NE(std::string(e.what()).find("holds a NUL byte"), std::string::npos) << c.what << ": " << e.what();
      }
    } else {
      // Taken rows must raise nothing at all. File bytes may hold NUL, and a text/plain body is
      // never split into fields.
      EXPECT_NO_THROW(request_of(env, c.body)) << c.what;
    }
  }
  // "%2500" decodes once, to the three characters "%00". Decoding is a single pass, so no NUL
  // appears.
  EXPECT_EQ(request_of({{"QUERY_STRING", "a=%2500"}}, "").QueryFields().Values("a"), "%00");
}

TEST(RequestFields, MalformedMultipartKeepsWhatCameBeforeTheFaultAndNamesIt) {
  std::string good = multipart_body("XyZ");
  const std::string kMpXyZ = "multipart/form-data; boundary=XyZ";
  const std::string kNoEnd = "the body ends before its closing delimiter";
  const std::string kHeaders = "the headers of a part do not end";
  struct Case {
    std::string content_type, body;
    // This is the number of fields kept from the parts before the fault. Parts already read are
    // not thrown away when a later one fails.
    int fields;
    // The text parse_multipart returns; empty when the body parsed to its closing delimiter.
    std::string fault;
  } cases[] = {
      {"multipart/form-data", good, 0, "the Content-Type names no boundary"},
      {"multipart/form-data; boundary=other", good, 0, "the boundary of the Content-Type is not in the body"},
      {"multipart/form-data; boundary=Xy", good, 0, "a delimiter line holds more than the boundary"},
      {kMpXyZ, good.substr(0, 80), 1, kHeaders},             // cut inside the file part's headers
      {kMpXyZ, good.substr(0, good.size() - 11), 1, kNoEnd},  // no closing delimiter
      {kMpXyZ, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"", 0, kHeaders},
      {kMpXyZ, "--XyZ", 0, kNoEnd},
      {kMpXyZ, "", 0, "the boundary of the Content-Type is not in the body"},
      {kMpXyZ, "--XyZ\r\nno header end\r\n--XyZ--", 0, kHeaders},
      {kMpXyZ, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n--XyZ\r\n\r\nv\r\n--XyZ--", 0, kHeaders},
      {kMpXyZ, "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--", 1, ""},
      {kMpXyZ, "preamble\r\n--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--epilogue", 1, ""},
  };
  for (const auto &c : cases) {
    // The result is ignored here; the fault is checked only for the whole body below.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {  // every prefix parses without harm
      TWebFields f;
      std::vector<TWebRequestFile> files;
      parse_multipart(c.content_type, std::string_view(c.body).substr(0, cut), f, files);
    }
    TWebFields f;
    std::vector<TWebRequestFile> files;
    // parse_multipart reports faults through its return value rather than by throwing.
    EXPECT_EQ(parse_multipart(c.content_type, c.body, f, files), c.fault) << c.content_type << " / " << c.body;
    // The size is printed instead of the body because several bodies hold CR LF.
    EXPECT_EQ(f.Count(), c.fields) << c.content_type << " / " << c.body.size();
  }
}

TEST(RequestFields, MultipartDelimitersAfterBareLineFeeds) {
  struct Case {
    std::string body;
    std::vector<std::string> values;
  } cases[] = {
      {"--b\nContent-Disposition: form-data; name=a\n\n1\n--b\nContent-Disposition: form-data; name=a\n\n2\n--b--",
       {"1", "2"}},
      // A CR LF delimiter further on wins over a bare-LF one before it.
      {"--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\n--b\r\n--b\r\n"
       "Content-Disposition: form-data; name=a\r\n\r\n2\n--b--",
       {"1\n--b", "2"}},
  };
  for (const auto &c : cases) {
    TWebFields f;
    std::vector<TWebRequestFile> files;
    // An empty result means no fault. Bare LF line ends are accepted for delimiters and header
    // ends when the body uses them.
    EXPECT_EQ(parse_multipart("multipart/form-data; boundary=b", c.body, f, files), "") << c.body;
    ASSERT_EQ(f.Count(), static_cast<int>(c.values.size())) << c.body;
    // In the second row, the "\n--b" after "1" is kept in the value, because the CR LF delimiter
    // that follows is the one taken.
    for (int i = 0; i < f.Count(); ++i) EXPECT_EQ(f.ValueFromIndex(i), c.values[i]);
  }

  // Many parts with bare-LF delimiters and a CR in every part: each part is found without reading
  // the rest of the body again.
  std::string body = "--b";
  const int parts = 40000;
  // Each part's value is "\rx", a CR not followed by LF, between bare-LF delimiters.
  for (int i = 0; i < parts; ++i) body += "\nContent-Disposition: form-data; name=a\n\n\rx\n--b";
  // The final "--" turns the last "--b" into the closing delimiter.
  body += "--";
  TWebFields f;
  std::vector<TWebRequestFile> files;
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=b", body, f, files), "");
  ASSERT_EQ(f.Count(), parts);
  // The value keeps its leading CR, so a bare-LF delimiter removes only the LF before it.
  EXPECT_EQ(f.ValueFromIndex(parts - 1), "\rx");
}

TEST(RequestFields, CookiesAsTable) {
  struct Case {
    std::string header;
    std::vector<TNameValue> cookies;
  } cases[] = {
      {"dispositivo=PDA1; ConnStr=x", {{"dispositivo", "PDA1"}, {"ConnStr", "x"}}},
      {"  dispositivo =  PDA 1 ;", {{"dispositivo", "PDA 1"}}},
      {"a=\"quoted\"; b=\"unterminated", {{"a", "quoted"}, {"b", "\"unterminated"}}},
      {"d=Dep%C3%B3sito+2", {{"d", "Dep\xc3\xb3sito+2"}}},
      {"d=%F3", {{"d", "\xc3\xb3"}}},
      {"=novalue; ;;x", {{"x", ""}}},
      {"a=1; a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto &c : cases) {
    TWebFields f;
    // parse_cookies splits on ';' and trims blanks around each name and value. It removes a
    // matching pair of double quotes but keeps an unterminated one. It decodes %XX, with the
    // Windows-1252 fallback, but leaves '+' as is. It drops pieces with no name and keeps
    // duplicates in order.
    parse_cookies(c.header, f);
    ASSERT_EQ(f.Count(), static_cast<int>(c.cookies.size())) << c.header;
    for (int i = 0; i < f.Count(); ++i) {
      EXPECT_EQ(f.Names(i), c.cookies[i].Name) << c.header;
      EXPECT_EQ(f.ValueFromIndex(i), c.cookies[i].Value) << c.header;
    }
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// A TWebModule that appends the name of every hook and action it runs to calls, in order, so a
// test can compare the exact path dispatch took.
struct Recorder : TWebModule {
  std::vector<std::string> calls;
  // Returns a handler that logs name and sets it as the content. It leaves the handled flag as it
  // was given.
  THTTPMethodEvent answer(const std::string &name) {
    return [this, name](TWebRequest &, TWebResponse &rs, bool &) {
      calls.push_back(name);
      rs.SetContent(name);
    };
  }
  Recorder() {
    // Logs "before" and leaves handled untouched, so dispatch always goes on to the actions.
    BeforeDispatch = [this](TWebRequest &, TWebResponse &, bool &) { calls.push_back("before"); };
    AddAction("cargo", "/cargo", false, answer("cargo"));
    AddAction("salvo_linea", "/salvo_linea", false, answer("salvo_linea"));
    // This item has no handler. The table shows its path then falls to the default, as if nothing
    // matched.
    AddAction("doy_cajas", "/doy_cajas", false, nullptr);
    // Logs itself and then sets handled to false, so dispatch keeps going and the default action
    // answers too.
    AddAction("pasa", "/pasa", false, [this](TWebRequest &, TWebResponse &, bool &h) {
      calls.push_back("pasa");
      h = false;
    });
    // The only action registered with true. Every path that no other action takes ends here.
    AddAction("getDatos", "/getDatos", true, answer("getDatos"));
  }
};

// Runs one request through a fresh Recorder and returns its log. Every path, even one that reaches
// only the default, must give status 200.
std::vector<std::string> dispatch(const std::string &path) {
  Recorder m;
  TWebRequest rq;
  rq.SetPathInfo(path);
  TWebResponse rs;
  m.HandleRequest(rq, rs);
  EXPECT_EQ(rs.StatusCode, 200) << path;
  return m.calls;
}

using Calls = std::vector<std::string>;

}  // namespace

TEST(Dispatch, WholePathIgnoringCaseElseTheDefault) {
  struct Case {
    std::string path;
    Calls calls;
  } cases[] = {
      {"/cargo", {"before", "cargo"}},
      {"/CARGO", {"before", "cargo"}},
      {"/Salvo_Linea", {"before", "salvo_linea"}},
      {"/cargo/mas", {"before", "getDatos"}},
      {"/carg", {"before", "getDatos"}},
      {"/doy_cajas", {"before", "getDatos"}},  // item without handler does not answer
      {"/", {"before", "getDatos"}},
      {"", {"before", "getDatos"}},
      {"/getdatos", {"before", "getDatos"}},
      {"/nada", {"before", "getDatos"}},
      {"/pasa", {"before", "pasa", "getDatos"}},  // a handler that passes the request on
  };
  // Matching covers the whole path with case ignored. A prefix, a longer path or a trailing part
  // does not match.
  for (const auto &c : cases) EXPECT_EQ(dispatch(c.path), c.calls) << c.path;
}

TEST(Dispatch, BeforeDispatchCanEndDispatchAndNoDefaultGives404) {
  Recorder m;
  // Setting handled to true in BeforeDispatch ends dispatch: the /cargo action never runs, so the
  // content stays "before".
  m.BeforeDispatch = [](TWebRequest &, TWebResponse &rs, bool &h) {
    rs.SetContent("before");
    h = true;
  };
  TWebRequest rq;
  rq.SetPathInfo("/cargo");
  TWebResponse rs;
  m.HandleRequest(rq, rs);
  EXPECT_EQ(rs.Content(), "before");

  TWebModule empty;
  TWebResponse rs2;
  // A module with no actions has no default, so even a path that another module would serve
  // answers 404.
  empty.HandleRequest(rq, rs2);
  EXPECT_EQ(rs2.StatusCode, 404);
}

std::string cgi_output(TWebResponse &rs) {
  std::ostringstream out;
  // Writes the CGI header block (Status, Content-Type, Content-Length and any custom headers), a
  // blank line and the body, all with CR LF line ends.
  rs.WriteCgiOutput(out);
  return out.str();
}

TEST(Response, CgiOutputInTheAnsiCodePageOrRaw) {
  TWebResponse rs;
  rs.SetContent("a\xc3\xb1\xe2\x82\xac\xe4\xb8\xad");  // ñ, euro, a CJK character
  // CR and LF are removed from header values, so the injected text stays inside the one X-Uno
  // line.
  rs.SetCustomHeader("X-Uno", "1\r\nInjected: yes");
  // Content-Length 4 counts the converted bytes: 'a', one byte for ñ, one for the euro sign, and
  // '?' for the CJK character, which has no byte in that code page.
  const std::string text_answer =
      "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\nX-Uno: 1Injected: yes\r\n\r\n"
      "a\xf1\x80?";
  EXPECT_EQ(cgi_output(rs), text_answer);

  // The same text streamed in pieces gives the same bytes, its length counted after conversion.
  int calls = 0;
  // SetContentStream replaces the string content, so Content() becomes empty. The callback writes
  // the same text in pieces, including an empty one.
  rs.SetContentStream([&calls](TContentWriter &w) {
    ++calls;
    w.Write("a");
    w.Write("\xc3\xb1\xe2\x82\xac");
    w.Write("");
    w.Write("\xe4\xb8\xad");
  });
  EXPECT_EQ(rs.Content(), "");
  EXPECT_EQ(cgi_output(rs), text_answer);
  EXPECT_EQ(calls, 2);  // measured, then sent

  rs.ContentType = "text/xml";
  rs.StatusCode = 404;
  rs.CustomHeaders.clear();
  // SetContentBytes sends its bytes unconverted, NUL included, and removes the stream set before.
  rs.SetContentBytes(std::string("\xc3\xb1\0", 3));
  EXPECT_FALSE(rs.HasContentStream());
  // The status line's text follows StatusCode. The custom headers were cleared, so none follow
  // Content-Type.
  EXPECT_EQ(cgi_output(rs), "Status: 404 Not Found\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n" +
                                std::string("\xc3\xb1\0", 3));
}

TEST(Response, LargeStreamedAnswerIsSentWhole) {
  // Pieces of every size around the output block, one larger than it.
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (std::size_t n : {1u, 65535u, 2u, 65536u, 200000u, 7u, 70000u}) {
    // Each piece uses a different letter ('a' plus its index), so a piece that is lost, repeated
    // or reordered changes the bytes compared.
    pieces.push_back(std::string(n, static_cast<char>('a' + pieces.size())));
    total += n;
  }
  TWebResponse rs;
  rs.SetContentStream([&pieces](TContentWriter &w) {
    for (const auto &p : pieces) w.Write(p);
  });
  std::string expected = "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(total) +
                         "\r\n\r\n";
  for (const auto &p : pieces) expected += p;
  EXPECT_EQ(cgi_output(rs), expected);
}

// ---------------------------------------------------------------------------------------------

namespace {

// An exception type of the test's own, so the error pages can be checked for a class name no
// library throws.
struct ETestFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the whole application over one request: the environment through env_of, the body as input
// and out as the answer. Returns everything written.
std::string run_app(TCGIApplication &app, std::map<std::string, std::string> env, const std::string &body = "",
                    std::size_t max = TWebRequest::kDefaultMaxContent) {
  std::istringstream in(body);
  std::ostringstream out;
  app.Run(env_of(std::move(env)), in, out, max);
  return out.str();
}

}  // namespace

TEST(ErrorPages, ExceptionInAnActionGivesTheModulePageWithMessageAndPath) {
  // Runs once with the exception in the default action and once in BeforeDispatch; both must give
  // the same module page.
  for (bool in_before : {false, true}) {
    TCGIApplication app;
    app.SetModuleFactory([in_before] {
      auto m = std::make_unique<TWebModule>();
      THTTPMethodEvent boom = [](TWebRequest &, TWebResponse &rs, bool &) {
        rs.SetContent("half an answer");
        throw ETestFailure("falla <script>&");
      };
      if (in_before) m->BeforeDispatch = boom;
      // With in_before set, the default action does nothing, so BeforeDispatch is the only hook
      // that throws.
      m->AddAction("getDatos", "/getDatos", true, in_before ? THTTPMethodEvent([](auto &, auto &, bool &) {}) : boom);
      return m;
    });
    // The path holds '<' and '>' so the test can check that the page HTML-escapes the path as well
    // as the message.
    std::string out = run_app(app, {{"PATH_INFO", "/x<y>"}});
    EXPECT_EQ(out.rfind("Status: 500 Internal Server Error\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("falla &lt;script&gt;&amp;"), std::string::npos) << out;
    EXPECT_NE(out.find("/x&lt;y&gt;"), std::string::npos) << out;
    // The content set before the throw is thrown away; the answer is the error page alone.
    EXPECT_EQ(out.find("half an answer"), std::string::npos);
    EXPECT_EQ(out.find("ETestFailure"), std::string::npos) << "the module page names no class";
  }
}

TEST(ErrorPages, StreamedAnswerFailingBeforeItsFirstByteGivesTheModulePage) {
  TCGIApplication app;
  app.SetModuleFactory([] {
    auto m = std::make_unique<TWebModule>();
    m->AddAction("x", "/x", true, [](TWebRequest &, TWebResponse &rs, bool &) {
      rs.SetContentStream([](TContentWriter &w) {
        w.Write("<xml>");
        // The writer has already taken "<xml>", yet none of it appears in the output. Since
        // nothing had been sent, the 500 page answers instead.
        throw ETestFailure("no more <entries>");
      });
    });
    return m;
  });
  std::string out = run_app(app, {{"PATH_INFO", "/x"}});
  EXPECT_EQ(out.rfind("Status: 500 Internal Server Error\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("no more &lt;entries&gt;"), std::string::npos) << out;
  EXPECT_EQ(out.find("<xml>"), std::string::npos) << out;
}

TEST(ErrorPages, BadLengthIsAnswered400WithoutCreatingTheModule) {
  TCGIApplication app;
  bool made = false;
  app.SetModuleFactory([&made] {
    made = true;
    return std::make_unique<TWebModule>();
  });
  // "12abc" is not a number, so the request is answered 400 before the factory runs, and made
  // stays false.
  std::string out = run_app(app, {{"CONTENT_LENGTH", "12abc"}}, "a=1");
  EXPECT_EQ(out.rfind("Status: 400 Bad Request\r\n", 0), 0u) << out;
  EXPECT_FALSE(made);
}

TEST(ErrorPages, BodyWhoseLengthCannotBeKnownIsAnswered411WithoutCreatingTheModule) {
  TCGIApplication app;
  bool made = false;
  app.SetModuleFactory([&made] {
    made = true;
    return std::make_unique<TWebModule>();
  });
  // Without CONTENT_LENGTH, a coding list ending in chunked still cannot be measured, so the
  // answer is 411.
  std::string out = run_app(app, {{"REQUEST_METHOD", "POST"}, {"HTTP_TRANSFER_ENCODING", "gzip, chunked"}}, "a=1");
  const std::string page =
      "<html><body><h1>Length Required</h1><p>The request body&#39;s length cannot be known: it has no "
      "Content-Length and its transfer coding is &quot;gzip, chunked&quot;</p></body></html>";
  // The answer is compared byte for byte. The apostrophe and the quotes around the coding appear
  // as &#39; and &quot;.
  EXPECT_EQ(out, "Status: 411 Length Required\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\n\r\n" + page);
  EXPECT_FALSE(made);
}

TEST(ErrorPages, ExceptionWhileTheModuleIsMadeGivesTheApplicationPageWithTheClass) {
  TCGIApplication app;
  // A factory that throws gives the application page, which names the exception class, unlike the
  // module page.
  app.SetModuleFactory([]() -> std::unique_ptr<TWebModule> { throw ETestFailure("no <db>"); });
  std::string out = run_app(app, {{"PATH_INFO", "/getDatos"}});
  EXPECT_EQ(out.rfind("Status: 500 Internal Server Error\r\nContent-Type: text/html\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("ETestFailure"), std::string::npos) << out;
  EXPECT_NE(out.find("no &lt;db&gt;"), std::string::npos) << out;

  TCGIApplication app2;
  app2.SetModuleFactory([] {
    auto m = std::make_unique<TWebModule>();
    // A throwing OnCreate is handled the same way, so module creation covers OnCreate. The class
    // is named in its qualified form, std::invalid_argument.
    m->OnCreate = [] { throw std::invalid_argument("creation"); };
    return m;
  });
  out = run_app(app2, {});
  EXPECT_NE(out.find("std::invalid_argument"), std::string::npos) << out;
}

TEST(ErrorPages, OversizedBodyIsAnswered413WithoutCreatingTheModule) {
  TCGIApplication app;
  bool made = false;
  app.SetModuleFactory([&made] {
    made = true;
    return std::make_unique<TWebModule>();
  });
  // The announced 1000 bytes exceed the limit of 100, so the answer is 413 and no module is made.
  std::string out = run_app(app, {{"CONTENT_LENGTH", "1000"}}, std::string(1000, 'a'), 100);
  EXPECT_EQ(out.rfind("Status: 413 Payload Too Large\r\n", 0), 0u) << out;
  EXPECT_FALSE(made);
}

TEST(ErrorPages, RequestsThatCannotBeReadOrCarryTooManyFieldsAreRefusedBeforeTheModule) {
  auto fields = [](int n, const std::string &sep) {
    std::string s;
    // Builds n "a=b" pairs joined by sep.
    for (int i = 0; i < n; ++i) s += (i ? sep : "") + "a=b";
    return s;
  };
  auto parts = [](int n, bool files) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += "--b\r\nContent-Disposition: form-data; name=a" + std::string(files ? "; filename=f" : "") +
           "\r\n\r\nx\r\n";
    return s + "--b--\r\n";
  };
  auto nested = [](int n) {
    // One outer part holding a multipart/mixed set of n files, to check that inner files count
    // toward the same limit.
    std::string s = "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n";
    for (int i = 0; i < n; ++i) s += "--c\r\nContent-Disposition: file; filename=f\r\n\r\nx\r\n";
    return s + "--c--\r\n--b--\r\n";
  };
  const std::string kForm = "application/x-www-form-urlencoded", kMultipart = "multipart/form-data; boundary=b";
  struct Case {
    const char *what;
    std::string query, content_type, body;
    std::string status;  // "" when the module answers
  } cases[] = {
      {"1000 query fields", fields(1000, "&"), "", "", ""},
      {"1001 query fields", fields(1001, "&"), "", "", "413 Payload Too Large"},
      {"1000 urlencoded fields", "", kForm, fields(1000, "&"), ""},
      {"1001 urlencoded fields", "", kForm, fields(1001, "&"), "413 Payload Too Large"},
      {"a million urlencoded fields", "", kForm, fields(1000000, "&"), "413 Payload Too Large"},
      {"1000 multipart fields", "", kMultipart, parts(1000, false), ""},
      {"1001 multipart fields", "", kMultipart, parts(1001, false), "413 Payload Too Large"},
      {"1001 files", "", kMultipart, parts(1001, true), "413 Payload Too Large"},
      {"multipart without its closing delimiter", "", kMultipart, parts(1, false).substr(0, 44), "400 Bad Request"},
      {"1000 files in a nested set", "", kMultipart, nested(1000), ""},
      {"1001 files in a nested set", "", kMultipart, nested(1001), "413 Payload Too Large"},
      {"NUL in a query field", "a=%00", "", "", "400 Bad Request"},
      {"empty multipart body", "", kMultipart, "", ""},
  };
  for (const Case &c : cases) {
    TCGIApplication app;
    bool made = false;
    app.SetModuleFactory([&made] {
      made = true;
      auto m = std::make_unique<TWebModule>();
      m->AddAction("x", "/x", true, [](TWebRequest &, TWebResponse &rs, bool &) { rs.SetContent("served"); });
      return m;
    });
    // Every case is a POST whose CONTENT_LENGTH is the body's exact size. The query and body
    // fields are counted separately: 1000 of each is taken and 1001 is refused with 413.
    std::string out = run_app(app,
                              {{"REQUEST_METHOD", "POST"},
                               {"QUERY_STRING", c.query},
                               {"CONTENT_TYPE", c.content_type},
                               {"CONTENT_LENGTH", std::to_string(c.body.size())}},
                              c.body);
    if (c.status.empty()) {
      // The factory ran and the default action answered 200, so the request passed every check.
      EXPECT_TRUE(made) << c.what << ": " << out;
      EXPECT_EQ(out.rfind("Status: 200 OK\r\n", 0), 0u) << c.what << ": " << out;
    } else {
      // A refused request never reaches the factory, so made stays false. The status line gives
      // the reason.
      EXPECT_FALSE(made) << c.what;
      EXPECT_EQ(out.rfind("Status: " + c.status + "\r\n", 0), 0u) << c.what << ": " << out;
    }
  }
  TCGIApplication app;
  // No factory is set at all. The 400 page still appears, with the multipart fault in its text,
  // because refusal comes before any module is needed.
  std::string out = run_app(app, {{"CONTENT_TYPE", kMultipart}, {"CONTENT_LENGTH", "5"}}, "--b\r\n");
  EXPECT_NE(out.find("<p>The multipart body cannot be read: the headers of a part do not end</p>"), std::string::npos)
      << out;
}

// A read of standard input that fails is no end of the body, with a length or without one (where
// "no body" would make a program read what it reads when nothing was sent): the request is
// refused before the module is made. The process's own request, in a child whose standard input
// is a folder, whose every read fails.
TEST(ErrorPages, BodyWhoseReadFailsIsAnswered400WithoutCreatingTheModule) {
  // A file descriptor for a directory. read() on it fails with EISDIR, whose message "Is a
  // directory" shows up in the page.
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // Runs once with a length and once chunked without one, so a failed read is refused in both body
  // modes.
  for (const auto &[name, value] : {std::pair{"CONTENT_LENGTH", "10"}, std::pair{"HTTP_TRANSFER_ENCODING", "chunked"}}) {
    int answer[2];
    // The pipe carries the child's standard output back to the test.
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, standard input becomes the directory and standard output the pipe, and the
    // request comes from the real environment. CONTENT_LENGTH is unset first so the chunked run
    // has no length. _exit ends the child without running the test framework's exit handlers.
    if (pid == 0) {
      ::dup2(folder, STDIN_FILENO);
      ::dup2(answer[1], STDOUT_FILENO);
      ::unsetenv("CONTENT_LENGTH");
      ::setenv("REQUEST_METHOD", "POST", 1);
      ::setenv("CONTENT_TYPE", "multipart/form-data; boundary=b", 1);
      ::setenv(name, value, 1);
      TCGIApplication app;
      app.SetModuleFactory([] {
        auto m = std::make_unique<TWebModule>();
        m->AddAction("x", "/x", true, [](TWebRequest &rq, TWebResponse &rs, bool &) {
          // The two texts tell apart the two ways the request could have been served, had the
          // failed read not been refused.
          rs.SetContent(rq.Files().empty() ? "no file: the fallback is read" : "the upload is read");
        });
        return m;
      });
      ::_exit(app.Run());
    }
    ::close(answer[1]);
    std::string out;
    char buf[4096];
    // Reads until end of file. That comes only after the child exits, because the parent closed
    // its own write end of the pipe.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    // The child must exit with 0, so Run returns 0 even when it answers 400.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << status;
    EXPECT_EQ(out.rfind("Status: 400 Bad Request\r\n", 0), 0u) << name << ": " << out;
    EXPECT_NE(out.find("<p>The request body cannot be read: Is a directory</p>"), std::string::npos) << name << ": " << out;
  }
  ::close(folder);
}

TEST(ErrorPages, EveryStatus500LeavesOneLineOnStandardError) {
  struct Case {
    const char *what;
    // Makes the module for the row: one whose action throws, or a factory that throws itself.
    std::function<std::unique_ptr<TWebModule>()> factory;
    std::string line;
  } cases[] = {
      {"failing action",
       [] {
         auto m = std::make_unique<TWebModule>();
         m->AddAction("x", "/x", true, [](TWebRequest &, TWebResponse &, bool &) { throw ETestFailure("no table"); });
         return m;
       },
       "answering /x: no table\n"},
      {"failing creation", []() -> std::unique_ptr<TWebModule> { throw ETestFailure("no site.cfg"); },
       "handling the request: no site.cfg\n"},
  };
  for (const Case &c : cases) {
    TCGIApplication app;
    app.SetModuleFactory(c.factory);
    // Standard error is captured around the request only, so err holds exactly what that request
    // wrote.
    testing::internal::CaptureStderr();
    std::string out = run_app(app, {{"PATH_INFO", "/x"}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("Status: 500 ", 0), 0u) << c.what;
    // Each 500 writes one line starting with "auditorias: ". An action failure is named
    // "answering" with its path; a failure while making the module is named "handling the
    // request".
    EXPECT_EQ(err, "auditorias: " + c.line) << c.what;
  }
}

TEST(ErrorPages, FailureLinesFlattenLineBreaksAndNulBytes) {
  testing::internal::CaptureStderr();
  // Each CR, LF and NUL becomes one space. For example, "a\r\nb\0c" gives "a  b c". The third
  // argument follows "; statement: ".
  report_failure(std::string_view("act\0ion", 7), std::string_view("a\r\nb\0c", 6), std::string_view("x\0", 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "auditorias: act ion: a  b c; statement: x \n");
}

TEST(Application, AnswersThroughTheModule) {
  TCGIApplication app;
  app.SetModuleFactory([] {
    auto m = std::make_unique<TWebModule>();
    m->AddAction("eco", "/eco", true, [](TWebRequest &rq, TWebResponse &rs, bool &) {
      rs.ContentType = "text/plain";
      rs.SetContent(rq.ContentFields().Values("a") + "|" + rq.QueryFields().Values("b") + "|" +
                    rq.CookieFields().Values("dispositivo"));
    });
    return m;
  });
  std::string out = run_app(app,
                            {{"REQUEST_METHOD", "POST"},
                             {"PATH_INFO", "/eco"},
                             {"QUERY_STRING", "b=2"},
                             {"HTTP_COOKIE", "dispositivo=PDA"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                             {"CONTENT_LENGTH", "3"}},
                            "a=1");
  // The three sources are kept apart: a from the body, b from the query string and dispositivo
  // from the cookie. "1|2|PDA" is 7 bytes.
  EXPECT_EQ(out, "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n1|2|PDA");
}

TEST(RequestFields, MutatedBodiesNeverBreakTheParsers) {
  // Deterministic mutations of a well-formed body: bytes flipped, dropped and duplicated.
  std::string base = multipart_body("b");
  std::uint32_t seed = 12345;
  // A linear congruential step with modulo 2^32 given by unsigned wraparound. The fixed seed makes
  // every run apply the same mutations.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::string body = base;
    // Each round applies between 1 and 6 edits.
    int edits = 1 + next() % 6;
    // Stops once the body is empty, since the position below takes a remainder by the body size
    // and would divide by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      std::size_t at = next() % body.size();
      switch (next() % 3) {
        // Overwrites one byte with a pseudo-random value.
        case 0: body[at] = static_cast<char>(next()); break;
        // Erases up to 8 bytes; erase stops at the end of the string.
        case 1: body.erase(at, 1 + next() % 8); break;
        // Duplicates a run of up to 8 bytes in place; substr stops at the end of the string.
        default: body.insert(at, body.substr(at, 1 + next() % 8)); break;
      }
    }
    TWebRequest r;
    try {  // a body the mutation broke is refused as unreadable, and only that way
      // The first 40 bytes also serve as query string and cookie header, so those parsers see the
      // mutated bytes too.
      r = request_of({{"CONTENT_TYPE", "multipart/form-data; boundary=b"},
                      {"CONTENT_LENGTH", std::to_string(body.size())},
                      {"QUERY_STRING", body.substr(0, 40)},
                      {"HTTP_COOKIE", body.substr(0, 40)}},
                     body);
    } catch (const EWebRequestBad &) {
      continue;
    }
    // Every field name and value that comes through is valid UTF-8 whatever bytes went in, which
    // is what the Windows-1252 fallback guarantees.
    for (const auto &f : r.ContentFields()) EXPECT_TRUE(is_valid_utf8(f.Name) && is_valid_utf8(f.Value));
    for (const auto &f : r.QueryFields()) EXPECT_TRUE(is_valid_utf8(f.Name) && is_valid_utf8(f.Value));
  }
}
