/*
 * Keeps one process-wide table of registered classes, keyed by programmatic identifier, and
 * answers class-identifier lookups, running-object queries and object creation from it. Each
 * access to the table holds g_mutex. The create and active callbacks are copied out under the lock
 * and called only after it is released.
 */
#include "platform/com.h"

#include <map>
#include <mutex>

#include "platform/text.h"

namespace kv::com {

namespace {

struct ClassEntry {
  std::string clsid;
  std::function<DispatchPtr()> create;
  std::function<DispatchPtr()> active;
};

std::mutex g_mutex;
// Keyed by the upper-cased programmatic identifier (COM compares them without regard to case).
std::map<std::string, ClassEntry> &classes() {
  static std::map<std::string, ClassEntry> table;
  return table;
}

const ClassEntry *find_by_progid(const std::string &progid) {
  auto it = classes().find(upper_ascii(progid));
  return it == classes().end() ? nullptr : &it->second;
}

}  // namespace

std::string ProgIDToClassID(const std::string &progid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const ClassEntry *e = find_by_progid(progid);
  if (!e) throw EOleSysError("Invalid class string");
  return e->clsid;
}

DispatchPtr GetActiveObject(const std::string &clsid) {
  std::function<DispatchPtr()> active;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &[key, e] : classes()) {
      // The class identifier is compared exactly, with case, against the stored braced form. Each
      // one is built from its unique key, so at most one entry matches.
      if (e.clsid == clsid) active = e.active;
    }
  }
  // Calling outside the lock lets a callback register or look up classes itself without
  // deadlocking on the non-recursive mutex.
  return active ? active() : nullptr;
}

DispatchPtr CreateOleObject(const std::string &progid) {
  std::function<DispatchPtr()> create;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const ClassEntry *e = find_by_progid(progid);
    if (!e) throw EOleSysError("Invalid class string");
    create = e->create;
  }
  DispatchPtr obj = create ? create() : nullptr;
  if (!obj) throw EOleSysError("Server execution failed");
  return obj;
}

void RegisterClass(const std::string &progid, std::function<DispatchPtr()> create,
                   std::function<DispatchPtr()> active) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Registering an identifier again replaces its entry. "Foo.App" is stored under the key
  // "FOO.APP" with class identifier "{FOO.APP}".
  classes()[upper_ascii(progid)] = ClassEntry{'{' + upper_ascii(progid) + '}', std::move(create), std::move(active)};
}

void UnregisterClass(const std::string &progid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  classes().erase(upper_ascii(progid));
}

}  // namespace kv::com
