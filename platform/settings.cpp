#include "platform/settings.h"

#include <cstddef>
#include <cstdlib>
#include <iterator>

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
};
static_assert(std::size(kSettings) == static_cast<std::size_t>(Setting::Count),
              "one entry for each setting of the enumeration");

const Entry &entry(Setting s) { return kSettings[static_cast<int>(s)]; }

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

}  // namespace kv
