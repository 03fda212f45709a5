/*
 * Shows the error dialog's text as one flushed line on standard error.
 */
#include "platform/vcl.h"

#include <cstdio>

namespace kv {

void MessageDlgError(const std::string &text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace kv
