// Code generation and schema helpers on SQLite and PostgreSQL: next codes reserved by insert (also
// against a second connection that takes a code meanwhile), the retry bound, columns added or
// probed, one value for all rows, and copies into a memory table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/dataset.h"
#include "platform/text.h"
#include "support/dbfixture.h"

namespace {

using kv::TFieldType;

void exec(TKorQuery &q, const std::string &sql) {
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.ExecSQL();
}

class CodigosTest : public kvtest::DbBackendTest {
 protected:
  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(conn_.Connect(db().params(BDFireDac)));
    q_ = std::make_unique<TKorQuery>(&conn_);
    r_ = std::make_unique<TKorQuery>(&conn_);
    exec(*r_, "create table Cod (id integer primary key, nombre varchar(20))");
  }
  void TearDown() override {
    q_.reset();
    r_.reset();
    conn_.DeConnect();
    kvtest::DbBackendTest::TearDown();
  }

  // The first column of the rows of a select, as text ("<null>" for a null).
  std::vector<std::string> column(const std::string &sql) {
    TKorQuery &r = *r_;
    r.SetActive(false);
    r.SQL().Clear();
    r.SQL().Add(sql);
    r.SetActive(true);
    std::vector<std::string> out;
    while (!r.Eof()) {
      out.push_back(r.Fields()[0].IsNull() ? "<null>" : r.Fields()[0].AsString());
      r.Next();
    }
    r.SetActive(false);
    return out;
  }
  std::vector<std::string> ids() { return column("select id from Cod order by id"); }

  void lose_connection() { kvtest::lose_connection(db(), conn_); }

  DBConn conn_;
  std::unique_ptr<TKorQuery> q_;
  std::unique_ptr<TKorQuery> r_;
};

TEST_P(CodigosTest, NextCodeFromTheMaximum) {
  TKorQuery &q = *q_;
  EXPECT_EQ(q.ProximoCodigo("Cod", 0, "id"), 1);
  exec(*r_, "insert into Cod (id, nombre) values (41, 'x')");
  EXPECT_EQ(q.ProximoCodigo("Cod", 0, "id"), 42);
  EXPECT_EQ(column("select nombre from Cod where id=42"), std::vector<std::string>{"<null>"});
  ASSERT_EQ(q.SQL().Count(), 2);
  EXPECT_EQ(q.SQL()[0], "INSERT INTO Cod (id) Values (");
  EXPECT_EQ(q.SQL()[1], "42)");

  EXPECT_EQ(q.ProximoCodigoNombre("Cod", "id", 0), 43);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "41", "42", "43"}));
}

TEST_P(CodigosTest, NextCodeOfAnEmptyTableByName) {
  EXPECT_EQ(q_->ProximoCodigoNombre("Cod", "id", 0), 1);
  EXPECT_EQ(ids(), std::vector<std::string>{"1"});
}

TEST_P(CodigosTest, OnlyProximoCodigoGoesThroughStamping) {
  TKorQuery &q = *q_;
  q.SetValidarUpdate(true);
  EXPECT_EQ(q.ProximoCodigoNombre("Cod", "id", 0), 1);
  EXPECT_EQ(column("select count(*) from TABLESUPDATE"), std::vector<std::string>{"0"});
  EXPECT_EQ(q.ProximoCodigo("Cod", 0, "id"), 2);
  EXPECT_EQ(column("select tabla from TABLESUPDATE"), std::vector<std::string>{"COD"});
}

TEST_P(CodigosTest, GivenCodeReplacesItsRow) {
  TKorQuery &q = *q_;
  exec(*r_, "insert into Cod (id, nombre) values (7, 'viejo')");
  exec(*r_, "insert into Cod (id, nombre) values (9, 'otro')");
  EXPECT_EQ(q.ProximoCodigo("Cod", 7, "id"), 7);
  EXPECT_EQ(column("select nombre from Cod where id=7"), std::vector<std::string>{"<null>"});
  EXPECT_EQ(q.SQL().Count(), 0);
  EXPECT_FALSE(q.GetActive());

  exec(*r_, "update Cod set nombre='z' where id=9");
  EXPECT_EQ(q.ProximoCodigoNombre("Cod", "id", 9), 9);
  EXPECT_EQ(column("select nombre from Cod where id=9"), std::vector<std::string>{"<null>"});
  EXPECT_EQ(ids(), (std::vector<std::string>{"7", "9"}));
}

TEST_P(CodigosTest, FailuresThatRaise) {
  TKorQuery &q = *q_;
  // The select of the maximum is not guarded.
  EXPECT_THROW(q.ProximoCodigo("NoSuchTable", 0, "id"), std::exception);
  EXPECT_THROW(q.ProximoCodigoNombre("NoSuchTable", "id", 0), std::exception);
  // Neither are the delete and insert of a given code.
  EXPECT_THROW(q.ProximoCodigo("Cod", 5, "nosuchcolumn"), std::exception);
  EXPECT_THROW(q.ProximoCodigoNombre("Cod", "nosuchcolumn", 5), std::exception);
}

TEST_P(CodigosTest, RetriesStopAtTheBound) {
  // Every insert fails for a reason that has nothing to do with a taken code.
  exec(*r_, "create table Lleno (id integer primary key, obligatorio integer not null)");
  TKorQuery &q = *q_;
  for (int which = 0; which < 2; ++which) {
    testing::internal::CaptureStderr();
    try {
      if (which == 0) q.ProximoCodigo("Lleno", 0, "id");
      else q.ProximoCodigoNombre("Lleno", "id", 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("Lleno"), std::string::npos) << m;
      EXPECT_NE(m.find("after 100 insert attempts"), std::string::npos) << m;
    }
    // A failure that is not a taken code is reported once, not once per attempt.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(": reserving a code in Lleno: "), std::string::npos) << err;
  }
  EXPECT_EQ(column("select count(*) from Lleno"), std::vector<std::string>{"0"});
}

// Another connection holds codes 42 and 50 uncommitted while the maximum is read (41), and commits
// while our insert of 42 waits for it: the insert then fails on the taken code.
TEST_P(CodigosTest, CodeTakenByAnotherConnection) {
  exec(*r_, "insert into Cod (id) values (41)");
  for (int which = 0; which < 2; ++which) {
    DBConn other;
    ASSERT_TRUE(other.Connect(db().params(BDFireDac), "otra"));
    std::promise<void> holding;
    std::thread t([&] {
      TKorQuery o(&other);
      other.BeginTransaction();
      exec(o, "insert into Cod (id) values (42)");
      exec(o, "insert into Cod (id) values (50)");
      holding.set_value();
      if (is_postgres()) {
        // Commit once our insert is seen waiting for the lock.
        for (int i = 0; i < 400; ++i) {
          o.SetActive(false);
          o.SQL().Clear();
          o.SQL().Add("select count(*) as n from pg_stat_activity where wait_event_type = 'Lock' "
                      "and datname = current_database()");
          o.SetActive(true);
          const int n = o.FieldByName("n").AsInteger();
          o.SetActive(false);
          if (n > 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
      }
      other.EndTransaction();
    });
    holding.get_future().wait();
    int code = 0;
    if (which == 0) {
      code = q_->ProximoCodigo("Cod", 0, "id");
      EXPECT_EQ(code, 43);  // the next code, without reading the maximum again
    } else {
      code = q_->ProximoCodigoNombre("Cod", "id", 0);
      EXPECT_EQ(code, 51);  // one more than the new maximum
    }
    t.join();
    exec(*r_, "delete from Cod where id > 41");
  }
}

TEST_P(CodigosTest, AddingColumns) {
  TKorQuery &q = *q_;
  EXPECT_TRUE(q.verificar_campo("texto", "Cod", TFieldType::ftString, 30, "ignored"));
  EXPECT_EQ(q.SQL()[0], "alter table Cod add texto varchar(30)");
  EXPECT_FALSE(q.GetActive());
  EXPECT_TRUE(q.verificar_campo("entero", "Cod", TFieldType::ftInteger, 0, ""));
  EXPECT_TRUE(q.verificar_campo("importe", "Cod", TFieldType::ftFloat, 0, ""));
  EXPECT_EQ(q.SQL()[0], "alter table Cod add importe DOUBLE PRECISION");
  EXPECT_TRUE(q.verificar_campo("fecha", "Cod", TFieldType::ftDateTime, 0, ""));
  EXPECT_EQ(q.SQL()[0], "alter table Cod add fecha date");
  exec(*r_, "insert into Cod (id, texto, entero, importe, fecha) values (1, 'abc', 2, 2.5, '2023-01-19')");
  EXPECT_EQ(column("select count(*) from Cod where importe = 2.5 and entero = 2"), std::vector<std::string>{"1"});

  // A column that exists cannot be added again.
  EXPECT_FALSE(q.verificar_campo("texto", "Cod", TFieldType::ftString, 30, ""));

  // Types without a column type: nothing is sent.
  q.SQL().Clear();
  q.SQL().Add("untouched");
  EXPECT_FALSE(q.verificar_campo("d", "Cod", TFieldType::ftDate, 0, ""));
  EXPECT_FALSE(q.verificar_campo("b", "Cod", TFieldType::ftBoolean, 0, ""));
  EXPECT_EQ(q.SQL()[0], "untouched");

  // On an ACCESS data source the real type is DOUBLE.
  q.SetDriver("ACCESS");
  q.verificar_campo("doble", "Cod", TFieldType::ftFloat, 0, "");
  EXPECT_EQ(q.SQL()[0], "alter table Cod add doble DOUBLE");
}

TEST_P(CodigosTest, ProbingColumns) {
  TKorQuery &q = *q_;
  // An existing column is found and not added again, whatever its type.
  EXPECT_TRUE(q.verificar_campo_existencia("nombre", "Cod", TFieldType::ftString, 20, ""));
  EXPECT_TRUE(q.verificar_campo_existencia("id", "Cod", TFieldType::ftInteger, 0, ""));
  EXPECT_EQ(q.SQL()[0], "select id from Cod");
  // A missing column is added.
  EXPECT_TRUE(q.verificar_campo_existencia("nuevo", "Cod", TFieldType::ftInteger, 0, ""));
  EXPECT_EQ(q.SQL()[0], "alter table Cod add nuevo integer");
  EXPECT_TRUE(q.verificar_campo_existencia("nuevo", "Cod", TFieldType::ftInteger, 0, ""));
  EXPECT_EQ(q.SQL()[0], "select nuevo from Cod");
  // A missing table: neither found nor added.
  EXPECT_FALSE(q.verificar_campo_existencia("x", "NoSuchTable", TFieldType::ftString, 5, ""));
  EXPECT_FALSE(q.GetActive());
}

// The failures the column operations are there for write nothing on standard error; a lost
// connection, which their answers take for one of them, writes its line, and the answers stay.
TEST_P(CodigosTest, OnlyUnexpectedFailuresAreReported) {
  TKorQuery &q = *q_;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(q.verificar_campo_existencia("nuevo", "Cod", TFieldType::ftInteger, 0, ""));  // missing: added
  EXPECT_FALSE(q.verificar_campo("nuevo", "Cod", TFieldType::ftInteger, 0, ""));           // there already
  EXPECT_FALSE(q.verificar_campo_existencia("x", "NoSuchTable", TFieldType::ftString, 5, ""));
  EXPECT_FALSE(q.set_value_for_all("nosuch", "Cod", "1", TFieldType::ftInteger));
  EXPECT_FALSE(q.set_value_for_all("n", "NoSuchTable", "1", TFieldType::ftInteger));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  lose_connection();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(q.verificar_campo_existencia("nombre", "Cod", TFieldType::ftString, 20, ""));
  EXPECT_FALSE(q.set_value_for_all("nombre", "Cod", "x", TFieldType::ftString));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": probing the column nombre of Cod: "), std::string::npos) << err;
  EXPECT_NE(err.find(": adding the column nombre to Cod: "), std::string::npos) << err;
  EXPECT_NE(err.find(": setting the column nombre of Cod: "), std::string::npos) << err;
}

TEST_P(CodigosTest, SetValueForAll) {
  TKorQuery &q = *q_;
  exec(*r_, "create table Vals (id integer, s varchar(20), n integer, f " + q.DoubleDef() + ")");
  exec(*r_, "insert into Vals (id) values (1)");
  exec(*r_, "insert into Vals (id) values (2)");

  EXPECT_TRUE(q.set_value_for_all("s", "Vals", "a'b", TFieldType::ftString));
  EXPECT_EQ(q.SQL()[0], "update Vals set s = 'a''b'");
  EXPECT_EQ(column("select s from Vals"), (std::vector<std::string>{"a'b", "a'b"}));
  EXPECT_TRUE(q.set_value_for_all("n", "Vals", "5", TFieldType::ftInteger));
  EXPECT_EQ(q.SQL()[0], "update Vals set n = 5");
  EXPECT_TRUE(q.set_value_for_all("f", "Vals", "-2.5", TFieldType::ftFloat));
  EXPECT_EQ(column("select n from Vals"), (std::vector<std::string>{"5", "5"}));
  EXPECT_EQ(column("select count(*) from Vals where f = -2.5"), std::vector<std::string>{"2"});
  EXPECT_TRUE(q.set_value_for_all("s", "Vals", "", TFieldType::ftString));
  EXPECT_EQ(column("select s from Vals"), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(q.set_value_for_all("nosuch", "Vals", "1", TFieldType::ftInteger));
  EXPECT_FALSE(q.GetActive());

  // Values that are not literals of their type are not sent.
  q.SQL().Clear();
  q.SQL().Add("untouched");
  for (const std::string v : {"", "5; delete from Vals", "1 or 1=1", "0x10", "1e5", "abc"})
    EXPECT_FALSE(q.set_value_for_all("n", "Vals", v, TFieldType::ftInteger)) << v;
  for (const std::string v : {"", "2.5)", "1e", "--1", "."})
    EXPECT_FALSE(q.set_value_for_all("f", "Vals", v, TFieldType::ftFloat)) << v;
  EXPECT_FALSE(q.set_value_for_all("s", "Vals", "x", TFieldType::ftBoolean));
  EXPECT_EQ(q.SQL()[0], "untouched");
  EXPECT_EQ(column("select count(*) from Vals"), std::vector<std::string>{"2"});
  EXPECT_TRUE(q.set_value_for_all("f", "Vals", "1.5e2", TFieldType::ftFloat));
  EXPECT_EQ(column("select count(*) from Vals where f = 150"), std::vector<std::string>{"2"});
}

TEST_P(CodigosTest, CopyIntoAMemoryTable) {
  exec(*r_, "insert into Cod (id, nombre) values (1, 'uno')");
  exec(*r_, "insert into Cod (id, nombre) values (2, NULL)");
  exec(*r_, "insert into Cod (id, nombre) values (3, 'tres')");
  TKorQuery &q = *q_;
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add("select id, nombre from Cod where id >= :desde order by id");
  q.ParamByName("desde", "2");
  q.SetActive(true);
  q.Next();  // the copy starts from the first row all the same

  kv::TFDMemTable mem;
  mem.FieldDefs().Add("viejo", TFieldType::ftInteger);
  mem.Open();
  q.copio_a_memTable(mem);
  ASSERT_TRUE(mem.Active());
  ASSERT_EQ(mem.Fields().Count(), 2);
  EXPECT_TRUE(kv::iequals_ascii(mem.Fields()[0].FieldName, "id"));
  EXPECT_EQ(mem.RecordCount(), 2);
  std::vector<std::string> rows;
  for (mem.First(); !mem.Eof(); mem.Next())
    rows.push_back(mem.FieldByName("id").AsString() + ":" +
                   (mem.FieldByName("nombre").IsNull() ? "<null>" : mem.FieldByName("nombre").AsString()));
  EXPECT_EQ(rows, (std::vector<std::string>{"2:<null>", "3:tres"}));

  // A closed query is opened for the copy; CopyToMemTable copies on the FireDAC kind.
  q.SetActive(false);
  q.SQL().Clear();
  q.SQL().Add("select nombre from Cod where id = 1");
  kv::TFDMemTable mem2;
  q.CopyToMemTable(mem2);
  ASSERT_EQ(mem2.RecordCount(), 1);
  EXPECT_EQ(mem2.FieldByName("nombre").AsString(), "uno");
}

TEST_P(CodigosTest, CopyToMemTableOnlyForFireDac) {
  exec(*r_, "insert into Cod (id, nombre) values (1, 'uno')");
  for (TDBAccess kind : {BDAdo, BDSqlConn}) {
    DBConn c;
    ASSERT_TRUE(c.Connect(db().params(kind), "k" + std::to_string(static_cast<int>(kind))));
    TKorQuery q(&c);
    q.SQL().Add("select id from Cod");
    q.SetActive(true);
    kv::TFDMemTable mem;
    mem.FieldDefs().Add("mio", TFieldType::ftString, 5);
    mem.Open();
    mem.Append();
    mem.Fields()[0].SetString("x");
    mem.Post();
    q.CopyToMemTable(mem);
    ASSERT_EQ(mem.Fields().Count(), 1);
    EXPECT_EQ(mem.Fields()[0].FieldName, "mio");
    EXPECT_EQ(mem.RecordCount(), 1);
    // copio_a_memTable itself copies whatever the kind.
    q.copio_a_memTable(mem);
    EXPECT_EQ(mem.RecordCount(), 1);
    EXPECT_TRUE(kv::iequals_ascii(mem.Fields()[0].FieldName, "id"));
  }
}

KV_INSTANTIATE_DB_TEST(CodigosTest);

}  // namespace
