#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/failure.h"
#include "platform/fileio.h"
#include "platform/numbers.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace kv {

struct RegValue {
  std::string name;
  TRegDataType type = TRegDataType::rdString;
  std::string text;
  int32_t number = 0;
};

struct RegKey {
  std::string path;  // as created; the root is ""
  std::vector<RegValue> values;
};

struct RegistryHive {
  std::vector<RegKey> keys;

  RegKey *find(std::string_view path) {
    for (auto &k : keys)
      if (iequals_ascii(k.path, path)) return &k;
    return nullptr;
  }
};

namespace {

const char *hive_name(HKey root) {
  return root == HKey::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Backslash-separated names; empty names (doubled, leading or trailing separators) are dropped.
std::vector<std::string> split_path(std::string_view key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

std::string join_path(const std::vector<std::string> &parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

std::string normalise(std::string_view key) {
  auto parts = split_path(key);
  return join_path(parts, parts.size());
}

RegValue *find_value(RegKey &k, std::string_view name) {
  for (auto &v : k.values)
    if (iequals_ascii(v.name, name)) return &v;
  return nullptr;
}
const RegValue *find_value(const RegKey &k, std::string_view name) {
  for (auto &v : k.values)
    if (iequals_ascii(v.name, name)) return &v;
  return nullptr;
}

// ---- the file format -------------------------------------------------------------------------
// One "[path]" line per key, followed by its values, one a line: "name"="text" or
// "name"=dword:0000002a. Names and texts are written between double quotes with backslash escapes
// (\\ \" \n \r \t and \xHH for other control characters).

void put_quoted(std::string &out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
std::optional<std::string> get_quoted(std::string_view line, std::size_t &pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++pos >= line.size()) return std::nullopt;
    switch (line[pos]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (pos + 2 >= line.size()) return std::nullopt;
        int h = hex_digit(line[pos + 1]), l = hex_digit(line[pos + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out += static_cast<char>(h * 16 + l);
        pos += 2;
        break;
      }
      default: out += line[pos];
    }
  }
  return std::nullopt;
}

std::string serialise(const RegistryHive &hive) {
  std::string out = "; kv registry store\n";
  for (const auto &k : hive.keys) {
    out += '[';
    out += k.path;
    out += "]\n";
    for (const auto &v : k.values) {
      put_quoted(out, v.name);
      out += '=';
      if (v.type == TRegDataType::rdInteger) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<uint32_t>(v.number));
        out += buf;
      } else {
        put_quoted(out, v.text);
      }
      out += '\n';
    }
  }
  return out;
}

// Lines that do not fit the format are skipped, so a damaged file still yields what it can.
RegistryHive parse(std::string_view text) {
  RegistryHive hive;
  RegKey *cur = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.rfind(']');
      if (close == std::string_view::npos || close == 0) {
        cur = nullptr;
        continue;
      }
      std::string path = normalise(line.substr(1, close - 1));
      cur = hive.find(path);
      if (!cur) {
        hive.keys.push_back({path, {}});
        cur = &hive.keys.back();
      }
      continue;
    }
    if (!cur || line[0] != '"') continue;
    std::size_t pos = 0;
    auto name = get_quoted(line, pos);
    if (!name || pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    RegValue v;
    v.name = *name;
    if (pos < line.size() && line[pos] == '"') {
      auto t = get_quoted(line, pos);
      if (!t) continue;
      v.type = TRegDataType::rdString;
      v.text = *t;
    } else if (line.substr(pos, 6) == "dword:") {
      std::string_view digits = line.substr(pos + 6);
      if (digits.empty() || digits.size() > 8) continue;
      uint32_t n = 0;
      bool ok = true;
      for (char c : digits) {
        int d = hex_digit(c);
        if (d < 0) ok = false;
        n = n * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
      }
      if (!ok) continue;
      v.type = TRegDataType::rdInteger;
      v.number = static_cast<int32_t>(n);
    } else {
      continue;
    }
    if (RegValue *old = find_value(*cur, v.name))
      *old = std::move(v);
    else
      cur->values.push_back(std::move(v));
  }
  return hive;
}

// The hive as its file holds it now: an empty hive when there is no file, nothing when a file is
// there but cannot be read. Such a file is never written over: it may hold settings that an
// administrator made (a proxy password), and the process runs on defaults instead.
std::optional<RegistryHive> load_hive(HKey root) {
  const std::string file = registry_hive_file(root);
  std::string reason;
  std::string bytes;
  // O_NONBLOCK: a fifo in the file's place must not hang the process; it is refused below.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return RegistryHive{};
    reason = std::strerror(errno);
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      reason = "not a regular file";
    } else {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) reason = std::strerror(errno);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }
  if (reason.empty()) return parse(bytes);
  // Once per hive and process: a program opens the same keys many times.
  static bool reported[2] = {false, false};
  bool &done = reported[root == HKey::LocalMachine ? 1 : 0];
  if (!done) {
    done = true;
    report_failure("registry", "cannot read " + file + ": " + reason +
                                   "; running on defaults, the file is left as it is");
  }
  return std::nullopt;
}

bool ensure_dir(const std::string &dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

// The hive file is written readable by its owner only: it can hold a proxy password.
bool store_hive(HKey root, const RegistryHive &hive) {
  return write_file_atomic(registry_hive_file(root), serialise(hive), FileWriteOptions{0600, true});
}

// Holds the hive's lock file for the lifetime of the object.
class HiveLock {
 public:
  explicit HiveLock(HKey root) {
    std::string dir = registry_dir();
    if (!ensure_dir(dir)) return;
    std::string file = dir + "/" + hive_name(root) + ".lock";
    // Not through a link: the store's folder may be a shared one.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the key and its missing parents; returns it.
RegKey &make_key(RegistryHive &hive, std::string_view path) {
  auto parts = split_path(path);
  if (!hive.find("")) hive.keys.insert(hive.keys.begin(), RegKey{"", {}});
  for (std::size_t i = 1; i <= parts.size(); ++i) {
    std::string sub = join_path(parts, i);
    if (!hive.find(sub)) hive.keys.push_back({sub, {}});
  }
  return *hive.find(join_path(parts, parts.size()));
}

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

std::string registry_dir() {
  if (std::string dir = setting(Setting::RegistryDir); !dir.empty()) return dir;
  std::string home;
  if (const char *h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = "/tmp";
  }
  return home + "/.config/kv-registry";
}

std::string registry_hive_file(HKey root) { return registry_dir() + "/" + hive_name(root) + ".reg"; }

// ---- TRegistry --------------------------------------------------------------------------------

struct TRegistry::Change {
  enum Kind { CreateKey, SetValue, SetIfMissing, Delete } kind;
  RegValue value;
};

TRegistry::TRegistry(HKey root) : root_(root) {}
TRegistry::~TRegistry() = default;

void TRegistry::SetRootKey(HKey root) {
  CloseKey();
  root_ = root;
}

void TRegistry::CloseKey() {
  open_ = false;
  read_only_ = false;
  path_.clear();
  hive_.reset();
}

bool TRegistry::OpenKey(std::string_view key, bool can_create) { return open_key(key, can_create, false); }
bool TRegistry::OpenKeyReadOnly(std::string_view key) { return open_key(key, false, true); }

bool TRegistry::open_key(std::string_view key, bool can_create, bool read_only) {
  CloseKey();
  std::string path = normalise(key);
  try {
    // A hive that cannot be read shows no keys, and apply() refuses to create any in its place.
    auto hive = std::make_unique<RegistryHive>(load_hive(root_).value_or(RegistryHive{}));
    RegKey *k = hive->find(path);
    if (!k && path.empty()) {
      // The root always exists, even before anything was written.
      hive->keys.insert(hive->keys.begin(), RegKey{"", {}});
      k = &hive->keys.front();
    }
    if (k) {
      hive_ = std::move(hive);
      path_ = k->path;
    } else {
      if (!can_create) return false;
      hive_ = std::move(hive);
      path_ = path;
      open_ = true;
      bool changed = false;
      if (!apply(Change{Change::CreateKey, {}}, &changed)) {
        CloseKey();
        return false;
      }
      path_ = hive_->find(path)->path;
    }
    open_ = true;
    read_only_ = read_only;
    return true;
  } catch (const std::exception &) {
    CloseKey();
    return false;
  }
}

// Applies a change under the hive's lock, to the file as it is now; the snapshot becomes that file.
bool TRegistry::apply(const Change &change, bool *changed) {
  *changed = false;
  HiveLock lock(root_);
  if (!lock.held()) return false;
  std::optional<RegistryHive> loaded = load_hive(root_);
  if (!loaded) return false;
  RegistryHive &fresh = *loaded;
  RegKey *k = fresh.find(path_);
  bool dirty = false;
  if (!k) {
    if (change.kind == Change::Delete) {
      *hive_ = std::move(fresh);
      return true;
    }
    k = &make_key(fresh, path_);
    dirty = true;
  }
  RegValue *v = change.kind == Change::CreateKey ? nullptr : find_value(*k, change.value.name);
  switch (change.kind) {
    case Change::CreateKey:
      break;
    case Change::SetIfMissing:
      if (v) break;
      [[fallthrough]];
    case Change::SetValue:
      if (!v) {
        k->values.push_back(change.value);
        dirty = *changed = true;
      } else if (v->type != change.value.type || v->text != change.value.text ||
                 v->number != change.value.number) {
        std::string keep_name = v->name;  // a value keeps the name it was created with
        *v = change.value;
        v->name = keep_name;
        dirty = *changed = true;
      }
      break;
    case Change::Delete:
      if (v) {
        k->values.erase(k->values.begin() + (v - k->values.data()));
        dirty = *changed = true;
      }
      break;
  }
  if (dirty && !store_hive(root_, fresh)) return false;
  *hive_ = std::move(fresh);
  return true;
}

bool TRegistry::KeyExists(std::string_view key) const {
  std::string path = normalise(key);
  if (path.empty()) return true;
  std::optional<RegistryHive> hive = load_hive(root_);
  return hive && hive->find(path) != nullptr;
}

namespace {
const RegKey *current(const std::unique_ptr<RegistryHive> &hive, bool open, const std::string &path) {
  if (!open || !hive) return nullptr;
  return hive->find(path);
}
}  // namespace

bool TRegistry::ValueExists(std::string_view name) const {
  const RegKey *k = current(hive_, open_, path_);
  return k && find_value(*k, name);
}

TRegDataType TRegistry::GetDataType(std::string_view name) const {
  const RegKey *k = current(hive_, open_, path_);
  const RegValue *v = k ? find_value(*k, name) : nullptr;
  return v ? v->type : TRegDataType::rdUnknown;
}

std::vector<std::string> TRegistry::GetValueNames() const {
  std::vector<std::string> out;
  if (const RegKey *k = current(hive_, open_, path_))
    for (const auto &v : k->values) out.push_back(v.name);
  return out;
}

std::vector<std::string> TRegistry::GetKeyNames() const {
  std::vector<std::string> out;
  if (!open_ || !hive_) return out;
  std::size_t depth = split_path(path_).size();
  for (const auto &k : hive_->keys) {
    auto parts = split_path(k.path);
    if (parts.size() != depth + 1) continue;
    if (!iequals_ascii(join_path(parts, depth), path_)) continue;
    out.push_back(parts.back());
  }
  return out;
}

std::string TRegistry::ReadString(std::string_view name) const {
  const RegKey *k = current(hive_, open_, path_);
  const RegValue *v = k ? find_value(*k, name) : nullptr;
  if (!v) return "";
  if (v->type != TRegDataType::rdString) throw ERegistryException("Invalid data type for " + quoted_name(name));
  return v->text;
}

int TRegistry::ReadInteger(std::string_view name) const {
  const RegKey *k = current(hive_, open_, path_);
  const RegValue *v = k ? find_value(*k, name) : nullptr;
  if (!v) throw ERegistryException("Failed to get data for " + quoted_name(name));
  if (v->type != TRegDataType::rdInteger) throw ERegistryException("Invalid data type for " + quoted_name(name));
  return v->number;
}

namespace {
RegValue string_value(std::string_view name, std::string_view text) {
  RegValue v;
  v.name = std::string(name);
  v.type = TRegDataType::rdString;
  v.text = std::string(text);
  return v;
}
RegValue integer_value(std::string_view name, int number) {
  RegValue v;
  v.name = std::string(name);
  v.type = TRegDataType::rdInteger;
  v.number = number;
  return v;
}
}  // namespace

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  if (!open_ || read_only_) throw ERegistryException("Failed to set data for " + quoted_name(name));
  // Nothing to do when the snapshot already holds this value: no lock, no write.
  const RegKey *k = current(hive_, open_, path_);
  const RegValue *v = k ? find_value(*k, name) : nullptr;
  if (v && v->type == TRegDataType::rdString && v->text == value) return;
  bool changed;
  if (!apply(Change{Change::SetValue, string_value(name, value)}, &changed))
    throw ERegistryException("Failed to set data for " + quoted_name(name));
}

void TRegistry::WriteInteger(std::string_view name, int value) {
  if (!open_ || read_only_) throw ERegistryException("Failed to set data for " + quoted_name(name));
  const RegKey *k = current(hive_, open_, path_);
  const RegValue *v = k ? find_value(*k, name) : nullptr;
  if (v && v->type == TRegDataType::rdInteger && v->number == value) return;
  bool changed;
  if (!apply(Change{Change::SetValue, integer_value(name, value)}, &changed))
    throw ERegistryException("Failed to set data for " + quoted_name(name));
}

bool TRegistry::WriteStringIfMissing(std::string_view name, std::string_view value) {
  if (!open_ || read_only_) throw ERegistryException("Failed to set data for " + quoted_name(name));
  if (ValueExists(name)) return false;
  bool changed;
  if (!apply(Change{Change::SetIfMissing, string_value(name, value)}, &changed))
    throw ERegistryException("Failed to set data for " + quoted_name(name));
  return changed;
}

bool TRegistry::WriteIntegerIfMissing(std::string_view name, int value) {
  if (!open_ || read_only_) throw ERegistryException("Failed to set data for " + quoted_name(name));
  if (ValueExists(name)) return false;
  bool changed;
  if (!apply(Change{Change::SetIfMissing, integer_value(name, value)}, &changed))
    throw ERegistryException("Failed to set data for " + quoted_name(name));
  return changed;
}

bool TRegistry::DeleteValue(std::string_view name) {
  if (!open_ || read_only_) return false;
  if (!ValueExists(name)) return false;
  bool changed = false;
  if (!apply(Change{Change::Delete, RegValue{std::string(name), TRegDataType::rdString, "", 0}}, &changed))
    return false;
  return changed;
}

}  // namespace kv
