// The engine kind of a data source, from the driver name that unixODBC reports for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "dblayer/DBobj.h"
#include "support/scratch.h"

namespace {

class DriverOdbc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(kvtest::make_scratch_dir("driver_odbc"));
    // System data sources live in the folder ODBCSYSINI names: the process's own, which the driver
    // manager may already have taken note of. User ones are in the file ODBCINI names.
    const char *sys = std::getenv("ODBCSYSINI");
    ASSERT_TRUE(sys != nullptr && *sys) << "the test program gives every process its own ODBCSYSINI";
    std::ofstream(std::string(sys) + "/odbc.ini") << "[SYSONLY]\nDriver=Adaptive Server Enterprise\n\n"
                                                      "[BOTH]\nDriver=Oracle 19 ODBC driver\n";
    std::ofstream(*dir_ + "user.ini")
        << "[ACC]\nDriver=Microsoft Access Driver (*.mdb)\n\n"
           "[DBASEACC]\nDriver=Microsoft Access dBASE Driver (*.dbf)\n\n"
           "[MSSQL]\nDriver=ODBC Driver 17 for SQL Server\n\n"
           "[SYB]\nDriver=adaptive server anywhere\n\n"
           "[MY]\nDriver=MySQL ODBC 8.0 Unicode Driver\n\n"
           "[IB]\nDriver=Firebird/InterBase(r) driver\n\n"
           "[PG]\nDriver=PostgreSQL Unicode\n\n"
           "[BOTH]\nDriver=MySQL ODBC 8.0 ANSI Driver\n";
    setenv("ODBCINI", (*dir_ + "user.ini").c_str(), 1);
  }
  static std::string *dir_;
};
std::string *DriverOdbc::dir_ = nullptr;

TEST_F(DriverOdbc, EngineKindByDriverName) {
  struct Case {
    const char *alias;
    const char *kind;
  } cases[] = {
      {"ACC", "ACCESS"},
      {"DBASEACC", "DBF"},  // ACCESS and DBASE: the last match wins
      {"MSSQL", "SQLSERVER"},
      {"SYB", "SYBASE"},  // case does not matter
      {"MY", "MYSQL"},
      {"IB", "INTERBASE"},
      {"PG", ""},
      {"acc", "ACCESS"},  // the alias is looked up ignoring case
      {"NOWHERE", ""},
      {"SYSONLY", "SYBASE"},  // found among the system data sources
      {"BOTH", "MYSQL"},      // the user's own data source comes first
  };
  for (const auto &c : cases) EXPECT_EQ(DBConn::Driver_ODBC(c.alias), c.kind) << c.alias;
}

TEST_F(DriverOdbc, ConnectSetsTipoMotorAndStillTries) {
  DBConn c;
  TDBParameters p;
  p.Alias = "MY";
  p.Tipo = BDFireDac;
  EXPECT_FALSE(c.Connect(p));  // no such driver installed: the opening fails quietly
  EXPECT_EQ(c.TipoMotor, "MYSQL");
  p.Alias = "NOWHERE";
  EXPECT_FALSE(c.Connect(p));
  EXPECT_EQ(c.TipoMotor, "");
}

}  // namespace
