// The entry point of every test executable. Before any test runs, the process gets a system
// data-source folder of its own (ODBCSYSINI): the machine's drivers, and no system data source. A
// data source that the machine's /etc/odbc.ini defines (a deployment's TESAVORIN, say) never
// reaches a test or the programs it starts; a test that needs system data sources writes its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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
    std::error_code ec;
    const char *inst = std::getenv("ODBCSYSINI");
    const fs::path drivers = fs::path(inst && *inst ? inst : "/etc") / "odbcinst.ini";
    if (!fs::copy_file(drivers, dir + "odbcinst.ini", ec)) std::ofstream(dir + "odbcinst.ini").flush();
    std::ofstream(dir + "odbc.ini").flush();
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv(kMarker, "1", 1);
  }
  if (kv_keep_odbc_drivers != nullptr) kv_keep_odbc_drivers();
  return RUN_ALL_TESTS();
}
