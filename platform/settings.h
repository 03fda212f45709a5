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
  Count,            // the number of settings above; not a setting itself
};

// The setting's environment variable, or its default when it is unset or empty.
std::string setting(Setting s);

// Where setting(s) comes from, for error lines that must not show the value: the variable's name
// ("KV_DB_DEFAULT_PASSWORD") when it is set, else "the built-in default of KV_DB_DEFAULT_PASSWORD".
std::string setting_origin(Setting s);

}  // namespace kv
