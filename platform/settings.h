// The programs' settings: environment variables that the web server passes to every request
// (lighttpd's setenv.add-environment, Apache's SetEnv, fcgiwrap's environment). One table holds
// every name with its default; the README's settings table mirrors it. A setting that is unset or
// empty takes its default.
#pragma once
#include <string>

namespace kv {

enum class Setting {
  AnsiCodepage,     // KV_ANSI_CODEPAGE
  LogFile,          // KV_LOG_FILE
  FallbackDir,      // KV_FALLBACK_DIR
  RegistryDir,      // KV_REGISTRY_DIR (default under the user's home, see registry_dir)
  RelayUrl,         // KV_RELAY_URL
  DbDefaultPassword,  // KV_DB_DEFAULT_PASSWORD
  TesavorinPassword,  // KV_TESAVORIN_PASSWORD
  CaFile,           // KV_CA_FILE
  DbDefaultPasswordFile,  // KV_DB_DEFAULT_PASSWORD_FILE (no default)
  TesavorinPasswordFile,  // KV_TESAVORIN_PASSWORD_FILE (no default)
  Count,            // the number of settings above; not a setting itself
};

// The setting's environment variable, or its default when it is unset or empty.
std::string setting(Setting s);

// Where setting(s) comes from, for error lines that must not show the value: the variable's name
// ("KV_DB_DEFAULT_PASSWORD") when it is set, else "the built-in default of KV_DB_DEFAULT_PASSWORD".
std::string setting_origin(Setting s);

// A password and where it comes from. A web server's configuration can carry only some texts in a
// variable (Apache reads quotes, backslashes and ${...} in SetEnv, nginx reads $name in
// fastcgi_param), so a password may come from a file instead, which nothing parses.
struct SecretSetting {
  std::string value;   // the password ("" when fault is set)
  std::string origin;  // for error lines, as setting_origin: the setting's name, or its default's
  std::string fault;   // why the file gives no password, naming the setting and the file ("" when it does)
};

// When the setting `file` is set (non-empty), the password is the whole content of the file it
// names, less one final LF or CR LF. The file must be a regular file that this process's effective
// user owns and that grants its group and others nothing (mode 600 or 400); a file that is missing,
// unreadable, empty or fails those rules gives a fault instead, never a password. When `file` is
// unset, the password is setting(value), as for any setting.
SecretSetting secret_setting(Setting value, Setting file);

}  // namespace kv
