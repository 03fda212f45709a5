// The connection string built from one reading of unixODBC's files: which data source wins, which
// library the driver name stands for, and how the login and awkward values go in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/odbc.h"
#include "support/scratch.h"

namespace {

class OdbcDataSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = kvtest::make_scratch_dir("odbc_datasource");
    std::ofstream(dir + "odbcinst.ini") << "[Lite]\nDriver = /opt/lite.so\n\n[Pg]\nDescription=x\nDriver=/opt/pg.so\n"
                                           "\n[Bare]\nDescription=no library\n";
    std::ofstream(dir + "odbc.ini") << "[SYS]\nDriver=Pg\nServername=db1\nPort=5432\n\n"
                                       "[BOTH]\nDriver=Pg\nDatabase=system_one\n\n"
                                       "[USERNODRIVER]\nDriver=Lite\nDatabase=from_system\n";
    std::ofstream(dir + "user.ini") << "; comment\n[both]\nDriver=Lite\nDatabase = /data/user one.db \n"
                                       "# another comment\nTimeout=10000\n\n"
                                       "[PGLOGIN]\nDescription=skipped\nDriver=Pg\nUsername=dsnuser\nPassword=dsnpw\n"
                                       "ConnSettings=SET a=1;SET b=2\n\n"
                                       "[USERNODRIVER]\nDatabase=from_user\n\n"
                                       "[PATH]\nDriver=/usr/lib/own.so\nDatabase=p\n\n"
                                       "[NOLIB]\nDriver=Bare\n\n[UNKNOWN]\nDriver=Nobody\n";
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", (dir + "user.ini").c_str(), 1);
  }
};

TEST_F(OdbcDataSource, ConnectionStrings) {
  struct Case {
    const char *dsn, *user, *password, *expected;
  } cases[] = {
      // The user's data source wins over the system's of the same name; names ignore case.
      {"BOTH", "u", "p", "DRIVER=/opt/lite.so;Database=/data/user one.db;Timeout=10000;UID=u;PWD=p;"},
      {"sys", "u", "p", "DRIVER=/opt/pg.so;Servername=db1;Port=5432;UID=u;PWD=p;"},
      // The login given wins over the data source's; values that would end an attribute go in braces.
      {"PGLOGIN", "sysdba", "a;b}c", "DRIVER=/opt/pg.so;ConnSettings={SET a=1;SET b=2};UID=sysdba;PWD={a;b}}c};"},
      // An empty login leaves the data source's in force.
      {"PGLOGIN", "", "", "DRIVER=/opt/pg.so;Username=dsnuser;Password=dsnpw;ConnSettings={SET a=1;SET b=2};"},
      // A section without a driver is skipped for the next scope.
      {"USERNODRIVER", "", "", "DRIVER=/opt/lite.so;Database=from_system;"},
      {"PATH", "u", "p", "DRIVER=/usr/lib/own.so;Database=p;UID=u;PWD=p;"},
      // Left to the driver manager: no library, a driver it does not know, no data source.
      {"NOLIB", "u", "p", ""},
      {"UNKNOWN", "u", "p", ""},
      {"NOWHERE", "u", "p", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(kv::odbc_connection_string(c.dsn, c.user, c.password), c.expected) << c.dsn;
  EXPECT_EQ(kv::odbc_data_source_driver("both"), "Lite");
  EXPECT_EQ(kv::odbc_data_source_driver("NOWHERE"), "");
}

}  // namespace
