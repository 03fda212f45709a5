/*
 * Opens a shared library with dlopen and resolves symbols from it; the first failure, whether the
 * open or a symbol asked for through lookup, becomes the one message in error_.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace kv {

DynamicLibrary::DynamicLibrary(const char *file, const char *what) : file_(file), what_(what) {
  handle_ = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (!handle_) {
    const char *why = ::dlerror();
    error_ = "The " + what_ + " library " + file_ + " could not be loaded" +
             (why ? std::string(": ") + why : std::string());
  }
}

void *DynamicLibrary::find(const char *symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }

void *DynamicLibrary::lookup(const char *symbol) {
  if (!handle_) return nullptr;
  void *sym = ::dlsym(handle_, symbol);
  // Only the first missing symbol is named, since later ones leave error_ as it is.
  if (!sym && error_.empty()) error_ = "The " + what_ + " library could not be used: " + file_ + " lacks " + symbol;
  return sym;
}

}  // namespace kv
