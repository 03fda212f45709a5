// A failed opening stays a false result for the caller, and the reason goes to standard error for
// the operator, without the password.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dblayer/DBobj.h"
#include "support/dbfixture.h"

namespace {

class ConnectFailureTest : public kvtest::DbBackendTest {};

TEST_P(ConnectFailureTest, ReasonGoesToStandardErrorWithoutThePassword) {
  TDBParameters p = db().params(BDFireDac);
  p.Password = "Wr0ng-Secret";
  if (!is_postgres()) {
    // SQLite takes any password: a data source whose file cannot be made fails instead.
    p.Alias = db().alias + "_nodir";
    kvtest::add_raw_data_source(kvtest::process_odbc_ini(), p.Alias, "SQLite3",
                                "Database=/nonexistent-dir/x.db\nNoCreat=1\n");
  }
  DBConn c;
  testing::internal::CaptureStderr();
  const bool connected = c.Connect(p, "Probe");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(connected);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_NE(err.find(": connecting to the data source " + p.Alias + " as " + db().user + ": "), std::string::npos)
      << err;
  EXPECT_NE(err.find("[SQLSTATE "), std::string::npos) << err;
  EXPECT_EQ(err.find("Wr0ng-Secret"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

KV_INSTANTIATE_DB_TEST(ConnectFailureTest);

}  // namespace
