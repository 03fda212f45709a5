#include "platform/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/fileio.h"

namespace kv {

namespace {

struct Entry {
  const char *name;
  const char *fallback;
};

// In the order of the enumeration.
constexpr Entry kSettings[] = {
    {"KV_ANSI_CODEPAGE", "WINDOWS-1252"},
    {"KV_LOG_FILE", "/tmp/log.txt"},
    {"KV_FALLBACK_DIR", "/tmp/temp/"},
    {"KV_REGISTRY_DIR", ""},  // the caller derives the default from the user's home
    {"KV_RELAY_URL", "http://localhost/ws/wsquil.exe"},
    {"KV_DB_DEFAULT_PASSWORD", "plumvine4"},
    {"KV_TESAVORIN_PASSWORD", "Quillfern7315"},
    {"KV_CA_FILE", ""},  // empty: the system's certificate store
    {"KV_DB_DEFAULT_PASSWORD_FILE", ""},  // empty: KV_DB_DEFAULT_PASSWORD holds
    {"KV_TESAVORIN_PASSWORD_FILE", ""},   // empty: KV_TESAVORIN_PASSWORD holds
};
static_assert(std::size(kSettings) == static_cast<std::size_t>(Setting::Count),
              "one entry for each setting of the enumeration");

const Entry &entry(Setting s) { return kSettings[static_cast<int>(s)]; }

// "www-data (uid 33)", or "uid 33" for a user the password database does not know.
std::string user_text(uid_t uid) {
  struct passwd pw {};
  struct passwd *found = nullptr;
  char buf[4096];
  const std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (" + id + ")";
  return id;
}

// More than any password: a password file holds at most this.
constexpr std::size_t kMostSecretBytes = 4096;

// The password in the file at `path`, or in `fault` why there is none (without any of the file's
// content). The checks are made on the open file, so that what is checked is what is read.
std::string read_secret_file(const std::string &path, std::string &fault) {
  // Non-blocking, so that a FIFO named by mistake is refused rather than waited on.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    fault = "cannot open " + path + ": " + std::strerror(errno);
    return {};
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    fault = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    fault = path + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    fault = path + " belongs to " + user_text(st.st_uid) + ", not to " + user_text(::geteuid()) +
            ", the user this program runs as";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    fault = path + " grants its group or others access (mode " + mode + "): it must be mode 600 or 400";
  } else if (const int err = read_to_end(fd.get(), &text, kMostSecretBytes + 1); err != 0) {
    fault = "cannot read " + path + ": " + std::strerror(err);
  } else if (text.size() > kMostSecretBytes) {
    // A file named by mistake (a log, a disk image) is not read whole into memory.
    fault = path + " holds more than " + std::to_string(kMostSecretBytes) + " bytes: it is not a password file";
  } else if (text.find('\0') != std::string::npos) {
    // The driver takes the password as a C string: it would send only what comes before the NUL.
    fault = path + " holds a NUL byte, which no password can carry";
  }
  if (!fault.empty()) return {};
  // One line end, as an editor or `echo` leaves it, is not part of the password.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (text.empty()) fault = path + " holds no password";
  return fault.empty() ? text : std::string();
}

}  // namespace

std::string setting(Setting s) {
  const Entry &e = entry(s);
  const char *v = std::getenv(e.name);
  return (v && *v) ? std::string(v) : std::string(e.fallback);
}

std::string setting_origin(Setting s) {
  const Entry &e = entry(s);
  const char *v = std::getenv(e.name);
  return (v && *v) ? std::string(e.name) : "the built-in default of " + std::string(e.name);
}

SecretSetting secret_setting(Setting value, Setting file) {
  SecretSetting s;
  const std::string path = setting(file);
  if (path.empty()) {
    s.value = setting(value);
    s.origin = setting_origin(value);
    return s;
  }
  s.origin = entry(file).name;
  s.value = read_secret_file(path, s.fault);
  if (!s.fault.empty()) s.fault = s.origin + ": " + s.fault;
  return s;
}

}  // namespace kv
