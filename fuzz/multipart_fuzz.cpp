// The request body parsers: the first line is the Content-Type (and the Cookie header), the rest
// the body, read as multipart/form-data and as urlencoded fields.
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in = kv_fuzz::as_view(data, size);
  std::size_t nl = in.find('\n');
  // The head is the first line without its newline; with no newline the whole input is the head
  // and the body is empty.
  std::string_view head = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  kv::TWebFields fields;
  std::vector<kv::TWebRequestFile> files;
  // The fault string that parse_multipart returns is ignored, so the fields and files it added
  // before a fault are still checked.
  kv::detail::parse_multipart(head, body, fields, files);
  for (const auto &f : fields) {
    kv_fuzz::check_utf8(f.Name, "multipart field name");
    kv_fuzz::check_utf8(f.Value, "multipart field value");
  }
  std::size_t total = 0;
  for (const auto &f : files) {
    kv_fuzz::check_utf8(f.FieldName, "multipart file field name");
    kv_fuzz::check_utf8(f.FileName, "multipart file name");
    total += f.Content.size();
  }
  // Each file's bytes are copied from a separate stretch of the body, so together they cannot be
  // more than the body.
  kv_fuzz::check(total <= body.size(), "file contents larger than the body");

  kv::TWebFields form;
  kv::detail::parse_urlencoded(body, form);
  for (const auto &f : form) {
    kv_fuzz::check_utf8(f.Name, "urlencoded name");
    kv_fuzz::check_utf8(f.Value, "urlencoded value");
  }

  kv::TWebFields cookies;
  // The same first line is also read as a Cookie header.
  kv::detail::parse_cookies(head, cookies);
  for (const auto &f : cookies) {
    // parse_cookies adds no piece whose trimmed name is empty.
    kv_fuzz::check(!f.Name.empty(), "cookie without name");
    kv_fuzz::check_utf8(f.Name, "cookie name");
    kv_fuzz::check_utf8(f.Value, "cookie value");
  }
  return 0;
}
