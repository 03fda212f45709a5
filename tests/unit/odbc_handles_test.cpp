// Statement handles belong to the session they were made on: a query may outlive its connection or
// see it closed and opened again, and never touches a released handle (run it under AddressSanitizer
// to see the difference).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/odbc.h"
#include "support/dbfixture.h"

namespace {

class OdbcHandlesTest : public kvtest::DbBackendTest {
 protected:
  std::unique_ptr<kv::TOdbcConnection> open() {
    auto c = std::make_unique<kv::TOdbcConnection>(kv::TOdbcKind::FireDAC);
    c->OpenDsn(db().alias, db().user, db().password);
    return c;
  }
  static void select(kv::TOdbcQuery &q, const std::string &sql) {
    q.Close();
    q.SQL.Clear();
    q.SQL.Add(sql);
    q.Open();
  }
};

TEST_P(OdbcHandlesTest, QueryOutlivesItsConnection) {
  kvtest::run_sql(db(), "INSERT INTO KRV00001 (codigo, nombre) VALUES (1, 'a'), (2, 'b');");
  auto conn = open();
  auto open_cursor = std::make_unique<kv::TOdbcQuery>(conn.get());
  auto idle = std::make_unique<kv::TOdbcQuery>(conn.get());
  select(*open_cursor, "SELECT codigo FROM KRV00001 ORDER BY codigo");
  select(*idle, "SELECT COUNT(*) FROM KRV00001");
  idle->Close();
  ASSERT_FALSE(open_cursor->Eof());

  conn.reset();  // disconnects: both statements went with the session
  EXPECT_THROW(select(*idle, "SELECT 1"), kv::TOdbcError);
  EXPECT_THROW(idle->ExecSQL(), kv::TOdbcError);
  EXPECT_THROW(open_cursor->Next(), kv::TOdbcError);  // its cursor went with the session
  open_cursor->Close();
  open_cursor.reset();
  idle.reset();
}

TEST_P(OdbcHandlesTest, ReopenedConnectionGivesItsQueriesNewStatements) {
  auto conn = open();
  kv::TOdbcQuery q(conn.get());
  select(q, "SELECT 1");
  conn->Close();
  EXPECT_THROW(select(q, "SELECT 2"), kv::TOdbcError);
  conn->OpenDsn(db().alias, db().user, db().password);
  select(q, "SELECT 3");
  EXPECT_EQ(q.Fields()[0].AsInteger(), 3);
  q.SQL.Clear();
  q.SQL.Add("INSERT INTO KRV00001 (codigo, nombre) VALUES (9, 'z')");
  EXPECT_EQ(q.ExecSQL(), 1);
}

TEST_P(OdbcHandlesTest, StatementLinesAreLeftAsTheyWere) {
  // Whether it runs, opens or fails, a statement leaves its lines as the caller wrote them, and a
  // failure names the statement's whole text.
  auto conn = open();
  kv::TOdbcQuery q(conn.get());
  const struct {
    std::vector<std::string> lines;
    bool opens, fails;
  } cases[] = {
      {{"INSERT INTO KRV00001 (codigo, nombre) VALUES (1, 'a')"}, false, false},
      {{"INSERT INTO KRV00001 (codigo, nombre)", "VALUES (2, 'b')"}, false, false},
      {{"SELECT codigo FROM KRV00001 WHERE codigo=1"}, true, false},
      {{"SELECT codigo", "FROM KRV00001", "WHERE codigo=2"}, true, false},
      {{"INSERT INTO no_such_table VALUES (1)"}, false, true},
      {{"INSERT INTO no_such_table", "VALUES (1)"}, false, true},
  };
  for (const auto &c : cases) {
    q.Close();
    q.SQL.Clear();
    for (const std::string &l : c.lines) q.SQL.Add(l);
    const std::string text = q.SQL.Text();
    try {
      if (c.opens) {
        q.Open();
        EXPECT_FALSE(q.Eof()) << text;
      } else {
        EXPECT_EQ(q.ExecSQL(), 1) << text;
      }
      EXPECT_FALSE(c.fails) << text;
    } catch (const kv::TOdbcError &e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_EQ(e.Statement, text);
    }
    EXPECT_EQ(q.SQL.lines(), c.lines);
  }
}

KV_INSTANTIATE_DB_TEST(OdbcHandlesTest);

}  // namespace
