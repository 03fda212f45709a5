// Helpers shared by the fuzz targets.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/cgi.h"

namespace kv_fuzz {

inline std::string_view as_view(const uint8_t *data, size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// Stops the run with a message when an invariant of a parser's output does not hold.
inline void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

inline void check_utf8(std::string_view s, const char *what) { check(kv::is_valid_utf8(s), what); }

}  // namespace kv_fuzz
