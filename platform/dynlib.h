// Libraries that only some requests need are opened when first used, so that a program's start-up
// does not pay for loading them.
#pragma once
#include <string>

namespace kv {

class DynamicLibrary {
 public:
  // Opens `file`; `what` names the library in messages ("HTTP", "XML").
  DynamicLibrary(const char *file, const char *what);

  // Looks `symbol` up into `fn`; a symbol that is missing leaves `fn` alone and makes error() say so.
  template <class F>
  DynamicLibrary &get(const char *symbol, F &fn) {
    if (void *sym = lookup(symbol)) fn = reinterpret_cast<F>(sym);
    return *this;
  }
  // The address of `symbol`, or nullptr; a missing symbol here is no error.
  void *find(const char *symbol) const;

  // Empty when the library opened and every symbol asked for with get() was found.
  const std::string &error() const { return error_; }

 private:
  void *lookup(const char *symbol);

  void *handle_ = nullptr;
  std::string file_;
  std::string what_;
  std::string error_;
};

}  // namespace kv
