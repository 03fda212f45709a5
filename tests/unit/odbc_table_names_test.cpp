// Table names by kind: FireDAC gives the user's own tables and views with qualified names, ADO and
// dbExpress every visible one by its bare name; neither gives the engine's own tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dblayer/DBobj.h"
#include "platform/text.h"
#include "support/dbfixture.h"

namespace {

class TableNamesTest : public kvtest::DbBackendTest {
 protected:
  std::vector<std::string> names(TDBAccess kind) {
    DBConn c;
    EXPECT_TRUE(c.Connect(db().params(kind)));
    kv::TStringList l;
    c.GetTableNames(l);
    std::vector<std::string> out;
    for (const auto &n : l) out.push_back(kv::lower_ascii(n));
    return out;
  }
  static bool has(const std::vector<std::string> &v, const std::string &n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  }
};

TEST_P(TableNamesTest, ByKind) {
  if (is_postgres()) {
    // Another role's table in the same schema, and a view of ours in a schema of its own.
    kvtest::ensure_postgres_role("kv_otro_dueno", "otro-pw");
    kvtest::run_sql(db(), "GRANT CREATE ON SCHEMA public TO kv_otro_dueno;"
                          "CREATE SCHEMA otro; CREATE VIEW otro.vista AS SELECT 1 AS x;");
    kvtest::TestDatabase other = db();
    other.user = "kv_otro_dueno";
    other.password = "otro-pw";
    kvtest::run_sql(other, "CREATE TABLE ajena (x integer);");
  } else {
    kvtest::run_sql(db(), "CREATE VIEW vista AS SELECT 1 AS x; CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT);"
                          "INSERT INTO t DEFAULT VALUES;");  // the engine keeps sqlite_sequence for it
  }
  const std::vector<std::string> fd = names(BDFireDac), ado = names(BDAdo);
  for (const auto *list : {&fd, &ado})
    for (const auto &n : *list) {
      EXPECT_EQ(n.rfind("sqlite_", 0), std::string::npos) << n;
      EXPECT_EQ(n.find("pg_"), std::string::npos) << n;
      EXPECT_EQ(n.find("information_schema"), std::string::npos) << n;
    }
  if (is_postgres()) {
    EXPECT_TRUE(has(fd, "public.merca061"));
    EXPECT_TRUE(has(fd, "otro.vista"));
    EXPECT_FALSE(has(fd, "public.ajena"));
    EXPECT_FALSE(has(fd, "merca061"));
    EXPECT_TRUE(has(ado, "merca061"));
    EXPECT_TRUE(has(ado, "ajena"));
  } else {
    EXPECT_TRUE(has(fd, "merca061"));
    EXPECT_TRUE(has(fd, "vista"));
    EXPECT_TRUE(has(ado, "merca061"));
    EXPECT_TRUE(has(ado, "vista"));
  }
}

KV_INSTANTIATE_DB_TEST(TableNamesTest);

}  // namespace
