// Sanitizer builds only: keeps every ODBC driver of the machine loaded for the whole process.
// unixODBC unloads a driver when its last connection closes; LeakSanitizer then can no longer name
// the module of the driver's own leftover allocations, and its suppressions by module cannot match.
#include <dlfcn.h>

#include <fstream>
#include <string>

namespace {

std::string trimmed(const std::string &s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  std::size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

// Called by the test programs' entry point once the process has its own data-source folder: loading
// the drivers reads the driver list, and the driver manager keeps the folder it first read for good.
extern "C" void kv_keep_odbc_drivers() {
  std::ifstream ini("/etc/odbcinst.ini");
  std::string line;
  while (std::getline(ini, line)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || trimmed(line.substr(0, eq)) != "Driver") continue;
    // Never closed, and RTLD_NODELETE keeps it mapped through the driver manager's dlclose.
    // A name without a folder is in the driver manager's driver folder.
    std::string driver = trimmed(line.substr(eq + 1));
    if (driver.find('/') == std::string::npos) driver = std::string(KV_ODBC_DRIVER_DIR "/") + driver;
    dlopen(driver.c_str(), RTLD_LAZY | RTLD_NODELETE);
  }
}
