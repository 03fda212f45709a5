// The registry store: the two hives HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, each kept as one text
// file in the folder KV_REGISTRY_DIR (default ~/.config/kv-registry).
//
// Keys are paths of names separated by backslashes, taken from the hive's root; names of keys and of
// values are compared without regard to ASCII case and keep the case they were created with. A value
// is a string or a 32-bit integer. Opening a key reads the hive's file once; reads are served from
// that snapshot. Every write takes the hive's lock (flock on "<hive>.lock"), reads the file afresh,
// applies the change, writes a temporary file and renames it over the hive's file, so processes that
// start at once never lose each other's writes nor see a half-written file. A write that changes
// nothing writes nothing. The temporary files of writers killed before their rename are cleared
// once they are a minute old: by every write, and by the first opening of the hive in a process.
//
// A hive file is never written over when writing it would lose something, and standard error says
// why, once per hive and process. When the file is there but cannot be read at all (no permission,
// not a regular file), the process sees an empty hive and cannot create keys. When some line of it
// cannot be read (a damaged or cut file, a form the store does not know), the process sees the
// lines that could be read, and keys it creates and values it writes live in the open key's snapshot
// only. Names of keys in a path are taken without the blanks around them.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class HKey { CurrentUser, LocalMachine };

enum class TRegDataType { rdUnknown, rdString, rdInteger };

class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder of the store: KV_REGISTRY_DIR when set and not empty, else ~/.config/kv-registry.
std::string registry_dir();
// The file of a hive: "<folder>/HKEY_CURRENT_USER.reg" or "<folder>/HKEY_LOCAL_MACHINE.reg".
std::string registry_hive_file(HKey root);

struct RegistryHive;  // the parsed content of a hive file

class TRegistry {
 public:
  explicit TRegistry(HKey root = HKey::CurrentUser);
  ~TRegistry();
  TRegistry(const TRegistry &) = delete;
  TRegistry &operator=(const TRegistry &) = delete;

  HKey RootKey() const { return root_; }

  // Opens `key` for reading and writing. Without `can_create` it fails (false) when the key is
  // missing; with it the key and its missing parents are created. False also when the store cannot
  // be written to create it. Never throws.
  bool OpenKey(std::string_view key, bool can_create);
  // Opens an existing key for reading only; false when it is missing. Never throws.
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey();
  bool HasKey() const { return open_; }
  // The open key's path as stored (empty for the root or when nothing is open).
  const std::string &CurrentPath() const { return path_; }

  // Whether `key` (from the root) exists; reads the hive anew.
  bool KeyExists(std::string_view key) const;

  // The open key's values and subkeys (names as stored, in stored order).
  bool ValueExists(std::string_view name) const;
  TRegDataType GetDataType(std::string_view name) const;
  std::vector<std::string> GetValueNames() const;
  std::vector<std::string> GetKeyNames() const;

  // A missing value reads as the empty text; an integer value raises
  // ERegistryException("Invalid data type for '<name>'").
  std::string ReadString(std::string_view name) const;
  // A missing value raises ERegistryException("Failed to get data for '<name>'"); a string value
  // raises "Invalid data type for '<name>'".
  int ReadInteger(std::string_view name) const;

  // Sets a value (replacing one of another type). Raises ERegistryException
  // ("Failed to set data for '<name>'") when no key is open, the key is open for reading only or
  // the store cannot be written.
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int value);
  // Writes the value only when the key has no value of that name at the moment of the write (the
  // check is made under the lock, on the file as it is then). True when it was written.
  bool WriteStringIfMissing(std::string_view name, std::string_view value);
  bool WriteIntegerIfMissing(std::string_view name, int value);
  // Removes a value; false when there was none.
  bool DeleteValue(std::string_view name);

 private:
  struct Change;
  bool open_key(std::string_view key, bool can_create, bool read_only);
  bool apply(const Change &change, bool *changed);

  HKey root_;
  bool open_ = false;
  bool read_only_ = false;
  std::string path_;
  std::unique_ptr<RegistryHive> hive_;
};

}  // namespace kv
