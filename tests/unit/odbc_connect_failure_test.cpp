// A failed opening stays a false result for the caller, and the reason goes to standard error for
// the operator, without the password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dblayer/DBobj.h"
#include "support/dbfixture.h"
#include "support/scratch.h"

namespace {

class ConnectFailureTest : public kvtest::DbBackendTest {};

// Connects with `p`, which must fail; returns what went to standard error.
std::string failed_connect(const TDBParameters &p) {
  DBConn c;
  testing::internal::CaptureStderr();
  const bool connected = c.Connect(p, "Probe");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(connected);
  EXPECT_FALSE(c.IsConnected());
  return err;
}

TEST_P(ConnectFailureTest, ReasonGoesToStandardErrorWithoutThePassword) {
  TDBParameters p = db().params(BDFireDac);
  p.Password = "Wr0ng-Secret";
  if (!is_postgres()) {
    // SQLite takes any password: a data source whose file cannot be made fails instead.
    p.Alias = db().alias + "_nodir";
    kvtest::add_raw_data_source(kvtest::process_odbc_ini(), p.Alias, "SQLite3",
                                "Database=/nonexistent-dir/x.db\nNoCreat=1\n");
  }
  const std::string err = failed_connect(p);
  EXPECT_NE(err.find(": connecting to the data source " + p.Alias + " as " + db().user + ": "), std::string::npos)
      << err;
  EXPECT_NE(err.find("[SQLSTATE "), std::string::npos) << err;
  EXPECT_EQ(err.find("Wr0ng-Secret"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The administrator's password from KV_DB_DEFAULT_PASSWORD_FILE: the right password ended by CR LF
// logs in (on PostgreSQL, where it is checked), and a file that others may read fails the opening
// as a wrong password does, without asking the server, and the line says which setting and why.
TEST_P(ConnectFailureTest, APasswordFileThatBreaksItsRulesFailsTheLogin) {
  const std::string dir = kvtest::make_scratch_dir("password-login");
  auto password_file = [&](const std::string &name, const std::string &content, mode_t mode) {
    std::ofstream(dir + name, std::ios::binary) << content;
    ::chmod((dir + name).c_str(), mode);
    ::setenv("KV_DB_DEFAULT_PASSWORD_FILE", (dir + name).c_str(), 1);
  };
  TDBParameters p = db().params(BDFireDac);
  p.Password.clear();  // the administrator's password, as the programs take it
  password_file("right", db().password + "\r\n", 0600);
  {
    DBConn c;
    EXPECT_TRUE(c.Connect(p, "Probe"));
  }
  password_file("open", db().password + "\n", 0644);
  const std::string err = failed_connect(p);
  ::unsetenv("KV_DB_DEFAULT_PASSWORD_FILE");
  EXPECT_NE(err.find(": connecting to the data source " + p.Alias + " as " + db().user +
                     ": KV_DB_DEFAULT_PASSWORD_FILE: " + dir + "open grants its group or others access (mode 644)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(db().password), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

KV_INSTANTIATE_DB_TEST(ConnectFailureTest);

}  // namespace
