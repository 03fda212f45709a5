#include "shared/InifilesX.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/failure.h"
#include "platform/text.h"
#include "shared/Funciones.h"

namespace InifilesX {

namespace {

std::string strip_quotes(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// What the platform's profile reader answers for a key of a section of a file. A missing file
// reads as an empty one; so does a file that is there but cannot be read, and standard error says
// why, since that one is a fault to mend.
std::string read_profile(const std::string &path, const std::string &grupo, const std::string &clave) {
  std::vector<std::string> lines;
  try {
    std::optional<std::string> bytes = kv::read_file_if_present(path);
    if (!bytes) return "";
    lines = kv::split_lines(kv::decode_text_bytes(*bytes));
  } catch (const std::exception &e) {
    kv::report_failure("ini file", std::string(e.what()) + "; the key reads as empty");
    return "";
  }
  const std::string section = kv::trim(grupo);
  const std::string key = kv::trim(clave);
  bool seen_section = false;
  bool inside = false;
  for (const auto &raw : lines) {
    std::string line = kv::trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (inside) return "";  // the first section of that name is the one read
      std::size_t close = line.find(']');
      std::string name = kv::trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      inside = !seen_section && kv::iequals_ascii(name, section);
      seen_section = seen_section || inside;
      continue;
    }
    if (!inside) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (!kv::iequals_ascii(kv::trim(line.substr(0, eq)), key)) continue;
    return strip_quotes(kv::trim(line.substr(eq + 1)));
  }
  return "";
}

}  // namespace

std::string get_ini(const std::string &ini_file, const std::string &grupo, const std::string &clave) {
  namespace fs = std::filesystem;
  const char *w = std::getenv("WINDIR");
  std::string path = ini_file;
  if (path.empty()) path = std::string(w ? w : "") + "/" + fs::path(Funciones::exe_name()).replace_extension(".ini").string();
  if (path.find('/') == std::string::npos) path = Funciones::get_windows_dir() + "/" + path;
  return read_profile(path, grupo, clave);
}

}  // namespace InifilesX
