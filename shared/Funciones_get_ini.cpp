// The configuration reader (registry cache first, then the ini file) and the unit's start-up.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/failure.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/stringlist.h"
#include "platform/text.h"
#include "shared/Funciones.h"
#include "shared/HttpsClient.h"
#include "shared/InifilesX.h"

namespace fs = std::filesystem;

namespace Funciones {

kv::TStringList *log_de_la_aplicacion = nullptr;
bool tiene_log = false;
THttpsClient *cliente_https = nullptr;

namespace {

std::string file_name(const std::string &path) { return fs::path(path).filename().string(); }
std::string without_ext(const std::string &name) { return fs::path(name).stem().string(); }
std::string with_ext(const std::string &name, const std::string &ext) {
  return fs::path(name).replace_extension(ext).string();
}

// Whether a file is at `path`. Something there that is no file (a folder) or a name that cannot be
// looked at (no permission on a folder on its way) counts as no file, as the lookup expects of a
// missing one, but unlike that it is a fault to mend, so standard error says so.
bool file_exists(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      kv::report_failure("ini file", "cannot look at \"" + path + "\": " + std::strerror(errno) + "; taken as no file");
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    kv::report_failure("ini file", "\"" + path + "\" is a folder; taken as no file");
    return false;
  }
  return true;
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string(".") : p.string();
}

}  // namespace

std::string exe_name() { return fs::path(kv::exe_path()).filename().string(); }

std::string exe_dir() {
  const std::string p = kv::exe_path();
  return p.empty() ? std::string("./") : fs::path(p).parent_path().string() + "/";
}

std::string get_windows_dir() {
  const char *w = std::getenv("WINDIR");
  std::string dir = w ? w : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/etc" : dir;
}

std::string get_ini(const std::string &ini_file, const std::string &grupo, const std::string &clave) {
  if (kv::is_tesavorin()) return InifilesX::get_ini(ini_file, grupo, clave);

  const std::string base = ini_file.empty() ? without_ext(exe_name()) : without_ext(file_name(ini_file));
  kv::TRegistry reg(kv::HKey::CurrentUser);
  bool open = reg.OpenKey("Software\\Korvantel\\" + base + "\\Ini\\" + grupo, true);
  std::string cached;
  if (open) {
    if (reg.ValueExists(clave)) {
      cached = reg.ReadString(clave);  // a value of another type raises
    } else {
      try {
        reg.WriteString(clave, "");
      } catch (const kv::ERegistryException &) {
        open = false;  // the cache cannot be written: the file alone answers
      }
    }
  }
  if (!cached.empty()) return cached;

  std::string path;
  if (!ini_file.empty()) {
    path = file_exists(ini_file) ? ini_file : get_windows_dir() + "/" + file_name(ini_file);
  } else {
    const std::string name = with_ext(exe_name(), ".ini");
    path = current_dir() + "/" + name;
    if (!file_exists(path)) path = get_windows_dir() + "/" + name;
  }
  if (!file_exists(path)) return "";

  // A file that cannot be read answers as a missing one, and standard error says why.
  std::vector<std::string> lines;
  try {
    std::optional<std::string> bytes = kv::read_file_if_present(path);
    if (!bytes) return "";  // gone since it was looked at
    lines = kv::split_lines(kv::decode_text_bytes(*bytes));
  } catch (const std::exception &e) {
    kv::report_failure("ini file", std::string(e.what()) + "; the key reads as empty");
    return "";
  }

  const std::string section = '[' + kv::upper_ascii(grupo) + ']';
  const std::string key = kv::upper_ascii(clave);
  std::size_t i = 0;
  while (i < lines.size() && kv::upper_ascii(lines[i]) != section) ++i;
  // After the section line every later line is a candidate, whatever section it lies in.
  for (++i; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    if (kv::upper_ascii(saco_campo(line, 1, U'=', U'\0', true)) != key) continue;
    std::string value = kv::cp_substr(line, kv::cp_length(clave) + 1);
    if (open) {
      try {
        reg.WriteString(key, value);
      } catch (const kv::ERegistryException &) {
      }
    }
    return value;
  }
  return "";
}

void initialization() {
  log_de_la_aplicacion = new kv::TStringList();
  tiene_log = false;
  if (!kv::is_tesavorin()) cliente_https = new THttpsClient();
}

}  // namespace Funciones
