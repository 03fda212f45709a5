// Stand-in for COM's class lookup and late-bound automation. No automation server exists on this
// platform, so the class table of the programs is empty: looking up a programmatic identifier fails
// as it does on a machine where the class is not registered. Tests may register a fake class.
#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kv::com {

class EOleSysError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using OleVariant = std::variant<std::monostate, int, std::string>;

// An automation object reached by member names.
class IDispatch {
 public:
  virtual ~IDispatch() = default;
  // Calls a method; the result is an object, or null when the method returns none.
  virtual std::shared_ptr<IDispatch> Call(const std::string &member, const std::vector<OleVariant> &args) = 0;
  virtual std::shared_ptr<IDispatch> Get(const std::string &property) = 0;
  virtual void Set(const std::string &property, const OleVariant &value) = 0;
};
using DispatchPtr = std::shared_ptr<IDispatch>;

// The class identifier of a programmatic identifier; throws EOleSysError("Invalid class string")
// when it is not registered.
std::string ProgIDToClassID(const std::string &progid);
// The running object of a class, or null when none runs.
DispatchPtr GetActiveObject(const std::string &clsid);
// Starts a new server of a class; throws EOleSysError when it is not registered.
DispatchPtr CreateOleObject(const std::string &progid);

// Registers a class for tests: `create` makes a new object, `active` gives the running one (may be
// empty or return null). The programs register nothing.
void RegisterClass(const std::string &progid, std::function<DispatchPtr()> create,
                   std::function<DispatchPtr()> active = {});
void UnregisterClass(const std::string &progid);

}  // namespace kv::com
