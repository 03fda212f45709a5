// Change stamping on SQLite and PostgreSQL: the stamps that ExecSQL records in TABLESUPDATE, the
// writer Seteo_Vigencia and the check Datos_Vigentes with its one LastUpdate per query object.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/datetime.h"
#include "support/dbfixture.h"

namespace {

void exec(TKorQuery &q, const std::vector<std::string> &lines) {
  q.SetActive(false);
  q.SQL().Clear();
  for (const auto &l : lines) q.SQL().Add(l);
  q.ExecSQL();
}

class StampingTest : public kvtest::DbBackendTest {
 protected:
  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(conn_.Connect(db().params(BDFireDac)));
    reader_ = std::make_unique<TKorQuery>(&conn_);
    q_ = std::make_unique<TKorQuery>(&conn_);
    exec(*reader_, {"create table Foo (a integer)"});
  }
  void TearDown() override {
    q_.reset();
    reader_.reset();
    conn_.DeConnect();
    kvtest::DbBackendTest::TearDown();
  }

  // The stamp recorded under `tabla` (exact name); "<none>" when there is no row.
  std::string stamp_of(const std::string &tabla) {
    TKorQuery &r = *reader_;
    r.SetActive(false);
    r.SQL().Clear();
    r.SQL().Add("select vigencia from TABLESUPDATE where tabla=" + r.StrQuoted(tabla, true, true));
    r.SetActive(true);
    std::string v = r.Eof() ? "<none>" : r.FieldByName("vigencia").AsString();
    r.SetActive(false);
    return v;
  }
  int stamp_rows() {
    TKorQuery &r = *reader_;
    r.SetActive(false);
    r.SQL().Clear();
    r.SQL().Add("select count(*) as n from TABLESUPDATE");
    r.SetActive(true);
    int n = r.FieldByName("n").AsInteger();
    r.SetActive(false);
    return n;
  }
  bool stamps_table_exists() {
    try {
      stamp_rows();
      return true;
    } catch (const std::exception &) {
      reader_->SetActive(false);
      return false;
    }
  }
  void lose_connection() { kvtest::lose_connection(db(), conn_); }
  static std::string now_stamp() { return kv::format_datetime("yyyyMMddhhnnsszzz", kv::now()); }
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  DBConn conn_;
  std::unique_ptr<TKorQuery> reader_;
  std::unique_ptr<TKorQuery> q_;
};

TEST_P(StampingTest, OffStampsAndReadsNothing) {
  TKorQuery &q = *q_;
  exec(*reader_, {"drop table TABLESUPDATE"});
  exec(q, {"update Foo set a=1"});
  q.SQL().Clear();
  q.SQL().Add("select 1 as x");
  EXPECT_TRUE(q.Datos_Vigentes("Foo"));
  q.Seteo_Vigencia("Foo", "20230101000000000");
  ASSERT_EQ(q.SQL().Count(), 1);
  EXPECT_EQ(q.SQL()[0], "select 1 as x");
  EXPECT_FALSE(stamps_table_exists());

  // Stamping on: the empty name is answered without a statement either.
  q.SetValidarUpdate(true);
  EXPECT_FALSE(q.Datos_Vigentes(""));
  EXPECT_EQ(q.SQL()[0], "select 1 as x");
  EXPECT_FALSE(stamps_table_exists());
}

TEST_P(StampingTest, FirstCheckCreatesTheTable) {
  exec(*reader_, {"drop table TABLESUPDATE"});
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  EXPECT_FALSE(q.Datos_Vigentes("Foo"));
  ASSERT_TRUE(stamps_table_exists());
  EXPECT_EQ(stamp_of("Foo"), "<none>");

  // The index exists: a second row of a name is refused.
  exec(*reader_, {"insert into TABLESUPDATE (tabla) values ('X')"});
  EXPECT_THROW(exec(*reader_, {"insert into TABLESUPDATE (tabla) values ('X')"}), std::exception);

  tick();
  EXPECT_FALSE(q.Datos_Vigentes("Foo"));  // no row yet: the current time is recorded
  const std::string s = stamp_of("Foo");
  EXPECT_EQ(s.size(), 17u);
  EXPECT_TRUE(q.Datos_Vigentes("Foo"));   // nothing changed since
  EXPECT_TRUE(q.GetActive());             // the select that found the row stays open
}

TEST_P(StampingTest, StatementsStampTheirTable) {
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  struct Case {
    std::vector<std::string> sql;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"update  Foo\tset a=1"}, "FOO"},
      {{"delete from Foo where a=1"}, "FOO"},
      {{"insert into Foo (a) values (1)"}, "FOO"},
      {{"INSERT INTO Foo(a) VALUES (2)"}, "FOO(A)"},
      {{"  update", "  foo", "set a = 3"}, "FOO"},
      {{"create table Bar (b integer)"}, ""},
      {{"select a from Foo"}, ""},
  };
  for (const Case &c : cases) {
    exec(*reader_, {"delete from TABLESUPDATE"});
    const std::string before = now_stamp();
    exec(q, c.sql);
    const std::string s = stamp_of(c.name);
    ASSERT_NE(s, "<none>") << c.sql[0];
    EXPECT_EQ(s.size(), 17u);
    EXPECT_GE(s, before) << c.sql[0];
    EXPECT_EQ(stamp_rows(), 1) << c.sql[0];
    // The query object holds the stamp update, closed.
    ASSERT_EQ(q.SQL().Count(), 2);
    EXPECT_EQ(q.SQL()[1], "where tabla='" + c.name + "'");
    EXPECT_FALSE(q.GetActive());
  }

  // A later statement moves the stamp forward; the row is reused.
  exec(q, {"update Foo set a=8"});
  const std::string first = stamp_of("FOO");
  tick();
  exec(q, {"update Foo set a=9"});
  EXPECT_GT(stamp_of("FOO"), first);
}

TEST_P(StampingTest, NoStampWhenTheStatementFails) {
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  EXPECT_THROW(exec(q, {"update NoSuchTable set a=1"}), std::exception);
  EXPECT_THROW(exec(q, {"update Foo set nosuchcolumn=1"}), std::exception);
  EXPECT_EQ(stamp_rows(), 0);
}

TEST_P(StampingTest, StampsTableNeverStampsItself) {
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  exec(q, {"insert into tablesupdate (tabla, vigencia) values ('zz', '1')"});
  exec(q, {"UPDATE TablesUpdate set vigencia='2' where tabla='zz'"});
  exec(q, {"delete from TABLESUPDATE where tabla='zz'"});
  q.Seteo_Vigencia("TablesUpdate", "20230101000000000");
  EXPECT_EQ(stamp_rows(), 0);
}

TEST_P(StampingTest, LastUpdateRules) {
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  q.Seteo_Vigencia("A", "20230101000000000");
  q.Seteo_Vigencia("B", "20220101000000000");
  EXPECT_EQ(stamp_of("A"), "20230101000000000");

  EXPECT_FALSE(q.Datos_Vigentes("A"));  // newer than the empty LastUpdate
  EXPECT_TRUE(q.Datos_Vigentes("A"));
  EXPECT_TRUE(q.Datos_Vigentes("B"));   // older than A's stamp: one LastUpdate for all tables
  q.Seteo_Vigencia("B", "20240101000000000");
  EXPECT_FALSE(q.Datos_Vigentes("B"));
  EXPECT_TRUE(q.Datos_Vigentes("A"));   // LastUpdate never goes back

  // Stamps compare as text, not as numbers.
  q.Seteo_Vigencia("C", "3");
  EXPECT_FALSE(q.Datos_Vigentes("C"));  // "3" > "2024..."

  // An empty or null stamp is never newer.
  TKorQuery fresh(&conn_);
  fresh.SetValidarUpdate(true);
  exec(*reader_, {"insert into TABLESUPDATE (tabla, vigencia) values ('E', '')"});
  exec(*reader_, {"insert into TABLESUPDATE (tabla) values ('N')"});
  EXPECT_TRUE(fresh.Datos_Vigentes("E"));
  EXPECT_TRUE(fresh.Datos_Vigentes("N"));

  // Another query object has its own LastUpdate.
  EXPECT_FALSE(fresh.Datos_Vigentes("A"));

  // ExecSQL records the name upper-cased; the check looks the name up as given, and these engines
  // compare text case-sensitively, so Foo gets a row of its own.
  exec(q, {"update Foo set a=1"});
  ASSERT_NE(stamp_of("FOO"), "<none>");
  EXPECT_EQ(stamp_of("Foo"), "<none>");
  q.Datos_Vigentes("Foo");
  EXPECT_NE(stamp_of("Foo"), "<none>");
}

TEST_P(StampingTest, FailedCheckInsideATransaction) {
  // A caller's unit of work survives the failed select that creates the table.
  exec(*reader_, {"drop table TABLESUPDATE"});
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  conn_.BeginTransaction();
  EXPECT_FALSE(q.Datos_Vigentes("Foo"));
  exec(q, {"insert into Foo (a) values (5)"});
  conn_.EndTransaction();
  EXPECT_NE(stamp_of("FOO"), "<none>");
}

// The failures the stamping is there for (no stamps table yet, the stamp's row there already) write
// nothing on standard error; a lost connection, which the answers take for a missing table, writes
// a line for each step it spoils, and the answers stay.
TEST_P(StampingTest, OnlyUnexpectedFailuresAreReported) {
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  testing::internal::CaptureStderr();
  exec(q, {"update Foo set a=1"});        // stamped before the table of stamps exists
  EXPECT_FALSE(q.Datos_Vigentes("Foo"));  // makes the table
  q.Seteo_Vigencia("Foo", "");            // makes the row
  q.Seteo_Vigencia("Foo", "");            // the row is there
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  lose_connection();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(q.Datos_Vigentes("Bar"));  // taken for a missing table: the answer rests on the clock
  q.Seteo_Vigencia("Bar", "");
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char *step : {": checking the stamp of Bar: ", ": creating the stamps table: ",
                           ": creating the stamps table's index: ", ": stamping Bar: inserting its row: ",
                           ": stamping Bar: updating its stamp: "})
    EXPECT_NE(err.find(step), std::string::npos) << step << "\n" << err;
}

KV_INSTANTIATE_DB_TEST(StampingTest);

TEST(StampingText, SacoEspaciosDobles) {
  EXPECT_EQ(KorQuery::saco_espacios_dobles("a     b  c "), "a b c ");
  EXPECT_EQ(KorQuery::saco_espacios_dobles("   "), " ");
  EXPECT_EQ(KorQuery::saco_espacios_dobles("a\t\tb"), "a\t\tb");
}

}  // namespace
