// The entry point of every test executable. Before any test runs, the process gets a system
// data-source folder of its own (ODBCSYSINI): the machine's drivers, and no system data source. A
// data source that the machine's /etc/odbc.ini defines (a deployment's TESAVORIN, say) never
// reaches a test or the programs it starts; a test that needs system data sources writes its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.h"

// Sanitizer builds keep the machine's drivers loaded (keep_odbc_drivers.cpp); other builds have none.
extern "C" void kv_keep_odbc_drivers() __attribute__((weak));

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A test program that a test starts again (to run a case in another user's or environment's
  // process) keeps the folder that test chose for it.
  const char kMarker[] = "KV_TEST_OWN_ODBCSYSINI";
  if (!::testing::GTEST_FLAG(list_tests) && std::getenv(kMarker) == nullptr) {
    namespace fs = std::filesystem;
    const std::string dir = kvtest::make_scratch_dir("odbc-system");
    const char *inst = std::getenv("ODBCSYSINI");
    const fs::path drivers = fs::path(inst && *inst ? inst : "/etc") / "odbcinst.ini";
    // The driver list as the README's deployment leaves it: Debian's turns psqlODBC's communication
    // log on, a file in /tmp for every process that connects, which no setting of a data source
    // prevents; the README's deployment turns it off in the driver list, and so does this copy.
    std::ifstream in(drivers);
    std::ofstream out(dir + "odbcinst.ini");
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
      key.erase(key.find_last_not_of(" \t") + 1);
      out << (key == "CommLog" ? "CommLog=0" : line) << '\n';
    }
    std::ofstream(dir + "odbc.ini").flush();
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv(kMarker, "1", 1);
  }
  if (kv_keep_odbc_drivers != nullptr) kv_keep_odbc_drivers();
  return RUN_ALL_TESTS();
}
