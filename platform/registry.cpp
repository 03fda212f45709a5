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
  std::string text;  // of a comment: its whole line
  int32_t number = 0;
  bool comment = false;  // a comment line of the file, kept where it stood; no value
};

struct RegKey {
  std::string path;  // as created; the root is ""
  std::vector<RegValue> values;
};

struct RegistryHive {
  std::vector<std::string> preamble;  // comment lines before the first key, but the store's own title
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Backslash-separated names without the blanks around them, as a path written by hand may carry
// ("[Software \ Korvantel]"); empty names (doubled, leading or trailing separators) are dropped. Paths
// are taken apart this way both when a program names a key and when the file is read, so a key the
// store creates reads back as itself.
std::vector<std::string> split_path(std::string_view key) {
  std::vector<std::string> parts;
  while (!key.empty()) {
    std::size_t sep = key.find('\\');
    std::string_view part = strip_blanks(key.substr(0, sep));
    if (!part.empty()) parts.emplace_back(part);
    key = sep == std::string_view::npos ? std::string_view() : key.substr(sep + 1);
  }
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
    if (!v.comment && iequals_ascii(v.name, name)) return &v;
  return nullptr;
}
const RegValue *find_value(const RegKey &k, std::string_view name) {
  return find_value(const_cast<RegKey &>(k), name);
}

// ---- the file format -------------------------------------------------------------------------
// One "[path]" line per key, followed by its values, one a line: "name"="text" or
// "name"=dword:0000002a. Names and texts are written between double quotes with backslash escapes
// (\\ \" \n \r \t and \xHH for other control characters). Lines starting with ";" are comments.
//
// The store writes exactly that, each line ended by "\n", under the title line below. It also reads
// what an administrator editing the file by hand is likely to add: blanks (spaces, tabs) at the start
// and end of a line, around "=" and around the names of a key's path, CR LF line ends, blank lines,
// and comments, which it keeps where they stood when it writes the file again. Anything else it
// cannot read, and then it never writes the file (see load_hive).

constexpr std::string_view kTitle = "; kv registry store";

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
  std::string out(kTitle);
  out += '\n';
  for (const auto &line : hive.preamble) {
    out += line;
    out += '\n';
  }
  for (const auto &k : hive.keys) {
    out += '[';
    out += k.path;
    out += "]\n";
    for (const auto &v : k.values) {
      if (v.comment) {
        out += v.text;
      } else {
        put_quoted(out, v.name);
        out += '=';
        if (v.type == TRegDataType::rdInteger) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<uint32_t>(v.number));
          out += buf;
        } else {
          put_quoted(out, v.text);
        }
      }
      out += '\n';
    }
  }
  return out;
}

// A value line, blanks already stripped from its ends; the reason it cannot be read otherwise.
std::optional<RegValue> parse_value(std::string_view line, std::string *reason) {
  std::size_t pos = 0;
  auto name = get_quoted(line, pos);
  if (!name) {
    *reason = "a value's name without its closing quote";
    return std::nullopt;
  }
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') {
    *reason = "no \"=\" after a value's name";
    return std::nullopt;
  }
  ++pos;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  RegValue v;
  v.name = std::move(*name);
  if (pos < line.size() && line[pos] == '"') {
    auto text = get_quoted(line, pos);
    if (!text || pos != line.size()) {
      *reason = text ? "more after a quoted text" : "a text without its closing quote";
      return std::nullopt;
    }
    v.text = std::move(*text);
    return v;
  }
  std::string_view digits = line.substr(pos);
  bool hex = digits.size() > 6 && digits.size() <= 6 + 8 && digits.substr(0, 6) == "dword:";
  uint32_t n = 0;
  for (std::size_t i = 6; hex && i < digits.size(); ++i) {
    int d = hex_digit(digits[i]);
    hex = d >= 0;
    n = n * 16 + static_cast<uint32_t>(hex ? d : 0);
  }
  if (!hex) {
    *reason = "a value neither a quoted text nor \"dword:\" and 1 to 8 hexadecimal digits";
    return std::nullopt;
  }
  v.type = TRegDataType::rdInteger;
  v.number = static_cast<int32_t>(n);
  return v;
}

// What a hive file holds, and the first line that could not be read (0 when none) with its reason.
struct ParsedHive {
  RegistryHive hive;
  std::size_t bad_line = 0;
  std::string reason;
};

// Reads every line it can; a line it cannot read is left out of the hive and noted (the first one).
ParsedHive parse(std::string_view text) {
  ParsedHive out;
  RegistryHive &hive = out.hive;
  auto bad = [&out](std::size_t number, std::string reason) {
    if (out.bad_line == 0) {
      out.bad_line = number;
      out.reason = std::move(reason);
    }
  };
  RegKey *cur = nullptr;
  std::size_t start = 0;
  for (std::size_t number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const bool ended = end < text.size();
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = strip_blanks(line);
    if (line.empty()) continue;
    // The store ends every line it writes; a file that stops inside one may have been cut short.
    if (!ended) bad(number, "the file ends inside this line, which may have been cut short");
    if (line[0] == ';') {
      if (cur) cur->values.push_back(RegValue{"", TRegDataType::rdString, std::string(line), 0, true});
      else if (number != 1 || line != kTitle) hive.preamble.emplace_back(line);
      continue;
    }
    if (line[0] == '[') {
      if (line.size() < 2 || line.back() != ']') {
        bad(number, "a key's line without its closing \"]\"");
        cur = nullptr;  // its values must not land in the key before it
        continue;
      }
      std::string path = normalise(line.substr(1, line.size() - 2));
      cur = hive.find(path);
      if (!cur) {
        hive.keys.push_back({path, {}});
        cur = &hive.keys.back();
      }
      continue;
    }
    if (line[0] != '"') {
      bad(number, "neither a key, a value nor a comment");
      continue;
    }
    if (!cur) {
      bad(number, "a value outside any key");
      continue;
    }
    std::string reason;
    std::optional<RegValue> v = parse_value(line, &reason);
    if (!v) {
      bad(number, reason);
      continue;
    }
    if (RegValue *old = find_value(*cur, v->name))
      *old = std::move(*v);
    else
      cur->values.push_back(std::move(*v));
  }
  return out;
}

// A hive as its file holds it now. `writable` is false when the file has a line that could not be
// read: writing the file again would drop that line, which may hold a setting an administrator made
// (a proxy password) or the rest of a file cut short.
struct LoadedHive {
  RegistryHive hive;
  bool writable = true;
};

// An empty hive when there is no file; nothing when a file is there but cannot be read at all; what
// could be read, not writable, when some line cannot. A fault is reported once per hive and process
// (a program opens the same keys many times) and the file is never written over: the process runs
// on what it could read and on defaults instead.
std::optional<LoadedHive> load_hive(HKey root) {
  const std::string file = registry_hive_file(root);
  std::string reason;
  std::string bytes;
  // O_NONBLOCK: a fifo in the file's place must not hang the process; it is refused below.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0) {
    if (errno == ENOENT) return LoadedHive{};
    reason = std::strerror(errno);
  } else if (::fstat(fd.get(), &st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if (int err = read_to_end(fd.get(), &bytes); err != 0) {
    reason = std::strerror(err);
  }
  std::optional<LoadedHive> out;
  if (reason.empty()) {
    // A mark of UTF-8 that an editor may put first is no content of the file.
    std::string_view text = bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    ParsedHive parsed = parse(text);
    out = LoadedHive{std::move(parsed.hive), parsed.bad_line == 0};
    if (parsed.bad_line == 0) return out;
    reason = "cannot read " + file + " at line " + std::to_string(parsed.bad_line) + ": " + parsed.reason +
             "; running on what could be read and on defaults, the file is left as it is";
  } else {
    reason = "cannot read " + file + ": " + reason + "; running on defaults, the file is left as it is";
  }
  static std::string reported[2];
  std::string &last = reported[root == HKey::LocalMachine ? 1 : 0];
  if (last != reason) {
    last = reason;
    report_failure("registry", reason);
  }
  return out;
}

bool ensure_dir(const std::string &dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

// The hive file is written readable by its owner only: it can hold a proxy password. A write also
// clears what writes of processes killed in their midst left beside the file; a minute is far
// longer than any write takes, and the hive's lock, held here, keeps other writers of the store out.
bool store_hive(HKey root, const RegistryHive &hive) {
  const std::string file = registry_hive_file(root);
  remove_stale_temporaries(file, 60);
  return write_file_atomic(file, serialise(hive), FileWriteOptions{0600, true});
}

// Clears, when a process first opens a hive, the temporary files that writers killed before their
// rename left beside it: a store that is only read never writes, so no write would clear them. Only
// when the hive's lock is free at once (a writer holding it clears them itself, and may be writing
// one) and only files a minute old, which no write in progress has. Nothing is created for this:
// without the folder or the lock file no writer has been there.
void clear_killed_writes(HKey root) {
  static std::vector<std::string> cleared;  // hive files this process has done
  const std::string file = registry_hive_file(root);
  for (const auto &f : cleared)
    if (f == file) return;
  const std::string lock_file = registry_dir() + "/" + hive_name(root) + ".lock";
  const UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() >= 0) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // tried again at the next opening
    remove_stale_temporaries(file, 60);
  }
  cleared.push_back(file);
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
  // The file holds a key's path on one line: such a key can be neither there nor made.
  if (path.find_first_of("\r\n") != std::string::npos) return false;
  try {
    clear_killed_writes(root_);
    // A hive that cannot be read shows no keys, and apply() refuses to create any in its place.
    std::optional<LoadedHive> loaded = load_hive(root_);
    auto hive = std::make_unique<RegistryHive>(loaded ? std::move(loaded->hive) : RegistryHive{});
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
// When the file has lines that cannot be read, the change goes to the snapshot only, in memory.
bool TRegistry::apply(const Change &change, bool *changed) {
  *changed = false;
  HiveLock lock(root_);
  if (!lock.held()) return false;
  std::optional<LoadedHive> loaded = load_hive(root_);
  if (!loaded) return false;
  RegistryHive &fresh = loaded->writable ? loaded->hive : *hive_;
  RegKey *k = fresh.find(path_);
  bool dirty = false;
  if (!k) {
    if (change.kind == Change::Delete) {
      if (loaded->writable) *hive_ = std::move(fresh);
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
  if (loaded->writable) {
    if (dirty && !store_hive(root_, fresh)) return false;
    *hive_ = std::move(fresh);
  }
  return true;
}

bool TRegistry::KeyExists(std::string_view key) const {
  std::string path = normalise(key);
  if (path.empty()) return true;
  clear_killed_writes(root_);
  std::optional<LoadedHive> loaded = load_hive(root_);
  return loaded && loaded->hive.find(path) != nullptr;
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
    for (const auto &v : k->values)
      if (!v.comment) out.push_back(v.name);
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
