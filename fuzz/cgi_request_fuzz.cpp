// A whole CGI request: "NAME=value" lines of the environment up to an empty line, then the body
// on standard input.
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/cgi.h"

// The input is read as environment lines up to the first empty line, and everything after that
// line is the body; for example "CONTENT_LENGTH=3\n\nabc" gives one variable and the body "abc".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in = kv_fuzz::as_view(data, size);
  std::map<std::string, std::string> env;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t nl = in.find('\n', pos);
    std::string_view line = in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line with no newline moves pos to the end, so the body is then empty.
    pos = nl == std::string_view::npos ? in.size() : nl + 1;
    if (line.empty()) break;
    std::size_t eq = line.find('=');
    // A line without "=" is skipped; it does not end the environment.
    if (eq == std::string_view::npos) continue;
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  std::istringstream body{std::string(in.substr(pos))};
  kv::TEnvLookup lookup = [&env](const std::string &name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Only the three request refusals below are expected outcomes; any other exception leaves the
  // function and stops the run.
  try {
    // The body limit is 1u << 20, that is 1048576 bytes.
    kv::TWebRequest r = kv::TWebRequest::FromCgi(lookup, body, 1u << 20);
    // The body comes out of the input, so it can never be longer than the whole input.
    kv_fuzz::check(r.Content().size() <= size, "body larger than the input");
    auto no_nul = [](std::string_view s) { return s.find('\0') == std::string_view::npos; };
    for (const auto &f : r.Files()) {
      kv_fuzz::check_utf8(f.FileName, "file name");
      kv_fuzz::check(no_nul(f.FileName) && no_nul(f.FieldName), "NUL in a file's names");
    }
    for (const auto &f : r.ContentFields()) kv_fuzz::check_utf8(f.Value, "content field");
    for (const kv::TWebFields *fields : {&r.QueryFields(), &r.ContentFields(), &r.CookieFields()})
      for (const auto &f : *fields) kv_fuzz::check(no_nul(f.Name) && no_nul(f.Value), "NUL in a field");
  } catch (const kv::EWebRequestTooLarge &) {
  } catch (const kv::EWebRequestBad &) {
  } catch (const kv::EWebRequestLengthRequired &) {
  }
  return 0;
}
