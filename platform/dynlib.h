// Libraries that only some requests need are opened when first used, so that a program's start-up
// does not pay for loading them.
#pragma once
#include <mutex>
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

// A table of functions (`Api`) resolved once per process from `file`: `bind(lib, api)` looks them
// up; `init(api)` runs once when all were found (the library's own global set-up). The library stays
// loaded. `error` is empty when it loaded. Each caller passes its own lambdas, so each gets its own
// table.
template <class Api>
struct LoadedApi {
  Api api{};
  std::string error;
};

template <class Api, class Bind, class Init>
const LoadedApi<Api> &load_api_once(const char *file, const char *what, Bind bind, Init init) {
  static LoadedApi<Api> load;
  static std::once_flag once;
  std::call_once(once, [&] {
    DynamicLibrary lib(file, what);
    bind(lib, load.api);
    load.error = lib.error();
    if (load.error.empty()) init(load.api);
  });
  return load;
}

}  // namespace kv
