// The connection and the query object on real databases, written once and run on SQLite and
// PostgreSQL.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/datetime.h"
#include "platform/odbc.h"
#include "platform/text.h"
#include "support/dbfixture.h"

namespace {

class DblayerDb : public kvtest::DbBackendTest {
 protected:
  bool with_demo() const override { return true; }

  // Opens a connection of `kind` on the test database.
  std::unique_ptr<DBConn> connect(TDBAccess kind = BDFireDac) {
    auto c = std::make_unique<DBConn>();
    EXPECT_TRUE(c->Connect(db().params(kind)));
    return c;
  }

  static void set_sql(TKorQuery &q, std::initializer_list<std::string> lines) {
    q.SetActive(false);
    q.SQL().Clear();
    for (const auto &l : lines) q.SQL().Add(l);
  }

  static int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
};

TEST_P(DblayerDb, ConnectsWithEveryOdbcKind) {
  for (TDBAccess kind : {BDAdo, BDSqlConn, BDFireDac}) {
    DBConn c;
    ASSERT_TRUE(c.Connect(db().params(kind))) << kind;
    EXPECT_TRUE(c.IsConnected());
    EXPECT_EQ(c.TipoMotor, "");  // neither SQLite3 nor PostgreSQL names a known engine
    TKorQuery q(&c);
    set_sql(q, {"select count(*) as n from MERCA061"});
    q.SetActive(true);
    EXPECT_EQ(q.FieldByName("n").AsInteger(), 4);
    c.DeConnect();
    EXPECT_FALSE(c.IsConnected());
  }
}

TEST_P(DblayerDb, FailedConnectionsAnswerFalse) {
  DBConn c;
  TDBParameters p = db().params();
  p.Alias = "kv_not_registered_anywhere";
  EXPECT_FALSE(c.Connect(p));
  EXPECT_FALSE(c.IsConnected());
  if (is_postgres()) {
    p = db().params();
    p.Password = "wrong-password";
    EXPECT_FALSE(c.Connect(p));
    // A server that is down: a data source on a port where nobody listens.
    kvtest::add_raw_data_source(kvtest::process_odbc_ini(), "kv_pg_down", "PostgreSQL Unicode",
                                "Servername=127.0.0.1\nPort=" + std::to_string(free_port()) +
                                    "\nDatabase=" + db().database + "\n");
    p = db().params();
    p.Alias = "kv_pg_down";
    EXPECT_FALSE(c.Connect(p));
  }
  // Connecting again with good parameters reuses the component.
  EXPECT_TRUE(c.Connect(db().params()));
  EXPECT_TRUE(c.IsConnected());
}

TEST_P(DblayerDb, EarlierKindIsLeftAsItWas) {
  DBConn c;
  ASSERT_TRUE(c.Connect(db().params(BDFireDac)));
  ASSERT_TRUE(c.Connect(db().params(BDAdo), "STOCK1234"));
  EXPECT_EQ(c.ADODB()->Name(), "STOCK1234");
  EXPECT_EQ(c.FDCDB()->Name(), "_" + db().alias);
  c.DeConnect();
  EXPECT_FALSE(c.IsConnected());
  EXPECT_TRUE(c.FDCDB()->Connected());
}

TEST_P(DblayerDb, RowsTypesAndNulls) {
  auto c = connect();
  TKorQuery q(c.get());
  q.SQL().Add("insert into auditoriaPickeos (codigo, orden) values (900, 1)");
  EXPECT_EQ(q.ExecSQL(), "");
  set_sql(q, {"SELECT codigo, orden, estado, caja, cantidad", "FROM auditoriaPickeos",
              "WHERE codigo = 900"});
  q.SetActive(true);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("orden").AsInteger(), 1);
  EXPECT_TRUE(q.FieldByName("caja").IsNull());
  EXPECT_EQ(q.FieldByName("caja").AsString(), "");
  EXPECT_EQ(q.FieldByName("estado").AsInteger(), 0);
  EXPECT_EQ(q.FieldByName("cantidad").AsFloat(), 0.0);
  q.Next();
  EXPECT_TRUE(q.Eof());

  set_sql(q, {"SELECT codigo, numero, fecha FROM auditoriaCabezal", "ORDER BY codigo"});
  q.SetActive(true);
  std::vector<int> codes;
  for (; !q.Eof(); q.Next()) codes.push_back(q.FieldByName("CODIGO").AsInteger());
  EXPECT_EQ(codes, (std::vector<int>{310, 311, 312}));
  set_sql(q, {"SELECT fecha, numero FROM auditoriaCabezal WHERE codigo = 310"});
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("fecha").AsDateTime(), kv::encode_date(2023, 1, 19));
  EXPECT_EQ(q.FieldByName("numero").AsString(), "R-0042");

  set_sql(q, {"SELECT sum(cantidad) FROM auditoriaPickeos WHERE codigo = 310 AND articulo = 4410"});
  q.SetActive(true);
  EXPECT_DOUBLE_EQ(q.Fields()[0].AsFloat(), 12.5);
  // An exact numeric reads as an integer by rounding, as a real does.
  set_sql(q, {"SELECT cast(12.75 as numeric(18,2)) as n"});
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("n").AsInteger(), 13);

  // Text survives the trip in UTF-8, quotes doubled by StrQuoted.
  set_sql(q, {"update MERCA061 set NombreA = " + q.StrQuoted("Ñandú 'x'", true, true) + " where codigo = 4410"});
  q.ExecSQL();
  set_sql(q, {"select NombreA from MERCA061 where codigo = 4410"});
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("nombrea").AsString(), "Ñandú 'x'");
}

TEST_P(DblayerDb, FailuresCarryTheDriversMessage) {
  auto c = connect();
  TKorQuery q(c.get());
  q.SQL().Add("select * from no_such_table");
  try {
    q.SetActive(true);
    FAIL() << "no exception";
  } catch (const kv::TOdbcError &e) {
    EXPECT_NE(std::string(e.what()).find("[SQLSTATE "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(q.GetActive());
  EXPECT_THROW(q.FieldByName("nothing"), std::exception);
}

TEST_P(DblayerDb, TextParameters) {
  auto c = connect();
  TKorQuery q(c.get());
  // :id2 is replaced as :id followed by 2; a token in capitals takes a lower-case name's value.
  set_sql(q, {"select codigo from MERCA061 where codigo = :ID2 or codigo = :id"});
  q.ParamByName("id", "441");
  q.ParamByName("id2", "999");
  q.SetActive(true);
  EXPECT_EQ(q.SQL()[0], "select codigo from MERCA061 where codigo = 4412 or codigo = 441");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4412);
  // Reopening without touching SQL runs the substituted text again.
  q.SetActive(false);
  EXPECT_EQ(q.Parameters().Count(), 0);
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4412);

  // Two names that differ only in case: the first value wins.
  set_sql(q, {"select codigo from MERCA061 where codigo = :k"});
  q.ParamByName("k", "4410");
  q.ParamByName("K", "4411");
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4410);
  // Values go in as they stand: quoting is the caller's.
  set_sql(q, {"select codigo from MERCA061 where barcode = :b and cliente = :c order by codigo"});
  q.ParamByName("b", q.StrQuoted("7790001000028"));
  q.ParamByName("c", q.StrQuoted("Acme"));
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4411);
}

TEST_P(DblayerDb, SetQueryKeepsOrCloses) {
  auto c = connect();
  TKorQuery q(c.get());
  kv::TStringList sql;
  sql.Add("select codigo from MERCA061 order by codigo");
  q.SetQuery(sql);
  q.SetActive(true);
  q.SetQuery(sql);
  EXPECT_TRUE(q.GetActive());
  kv::TStringList other;
  other.Add("select codigo from MERCA061 order by codigo desc");
  q.SetQuery(other);
  EXPECT_FALSE(q.GetActive());
  EXPECT_EQ(q.SQL().Text(), other.Text());
}

TEST_P(DblayerDb, DbfDriverCutsFieldNames) {
  auto c = connect();
  TKorQuery q(c.get());
  q.SQL().Add("select codigo as abcdefghij from MERCA061 where codigo = 4410");
  q.SetActive(true);
  EXPECT_THROW(q.FieldByName("abcdefghijKLMNOPQ"), std::exception);
  q.SetDriver("DBF");
  EXPECT_EQ(q.FieldByName("abcdefghijKLMNOPQ").AsInteger(), 4410);
  EXPECT_EQ(q.FieldName("abcdefghijKLMNOPQ"), "abcdefghij");
  q.SetDriver("dbf");
  EXPECT_EQ(q.FieldName("abcdefghijKLMNOPQ"), "abcdefghijKLMNOPQ");
}

TEST_P(DblayerDb, RecordCounting) {
  for (TDBAccess kind : {BDFireDac, BDSqlConn, BDAdo}) {
    auto c = connect(kind);
    TKorQuery q(c.get());
    struct Case {
      std::vector<std::string> lines;
      int expected;
    } cases[] = {
        // The article lookup by barcode and client: a barcode shared by two articles.
        {{"SELECT codigo,codArtCliA,NombreA,barcode", "FROM MERCA061", "WHERE barcode = '7790001000028'",
          "AND cliente = 'Acme'"},
         2},
        {{"select distinct cliente", "from MERCA061"}, 2},
        {{"select articulo, sum(cantidad) from auditoriaPickeos", "where codigo = 310",
          "group by articulo", "order by articulo"},
         2},
        // Keywords inside literals do not count; statements in small letters.
        {{"select codigo from MERCA061 where NombreA <> 'x order from y' order by codigo"}, 4},
        {{"select codigo from MERCA061 where cliente = 'Acme' or NombreA = 'distinct group by'"}, 3},
        // The derived table keeps its own case, so a quoted value still matches.
        {{"select cliente, count(*) from MERCA061 where cliente = 'Acme'", "group by cliente"}, 1},
    };
    for (const auto &cs : cases) {
      q.SetActive(false);
      q.SQL().Clear();
      for (const auto &l : cs.lines) q.SQL().Add(l);
      q.SetActive(true);
      EXPECT_EQ(q.RecordCount(), cs.expected) << kind << " " << q.SQL().Text();
    }
  }
  // Counting leaves the main dataset where it was.
  auto c = connect();
  TKorQuery q(c.get());
  set_sql(q, {"select codigo from MERCA061 order by codigo"});
  q.SetActive(true);
  q.Next();
  EXPECT_EQ(q.RecordCount(), 4);
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4411);
  q.Next();
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4412);
  // A count statement the engine rejects reaches the caller.
  set_sql(q, {"select 1 as x"});
  q.SetActive(true);
  EXPECT_THROW(q.RecordCount(), std::exception);
}

// The ADO kind counts its open dataset's own rows, read to the end once and kept: the statement
// does not run again, and the rows still read from where they were.
TEST_P(DblayerDb, AdoCountsTheOpenRows) {
  auto c = connect(BDAdo);
  TKorQuery q(c.get());
  set_sql(q, {"select codigo from MERCA061 order by codigo"});
  q.SetActive(true);
  q.Next();
  // Lines that cannot run: a count that ran a statement would fail.
  q.SQL().Clear();
  q.SQL().Add("select nada from ninguna_tabla");
  EXPECT_EQ(q.RecordCount(), 4);
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4411);
  q.Next();
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 4412);
  EXPECT_EQ(q.RecordCount(), 4);
  q.Next();
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 5501);
  q.Next();
  EXPECT_TRUE(q.Eof());

  // A new opening counts its own rows, also when they were all read before counting.
  set_sql(q, {"select codigo from MERCA061 where codigo > 4411"});
  q.SetActive(true);
  while (!q.Eof()) q.Next();
  EXPECT_EQ(q.RecordCount(), 2);
  set_sql(q, {"select codigo from MERCA061 where codigo < 0"});
  q.SetActive(true);
  EXPECT_EQ(q.RecordCount(), 0);
  EXPECT_TRUE(q.Eof());
}

// With the log on, ExecSQL and Last record the statement (dbExpress's Last does not); opening does not.
TEST_P(DblayerDb, SqlLogEntries) {
  for (TDBAccess kind : {BDFireDac, BDSqlConn}) {
    DBobj::initialization();
    auto c = connect(kind);
    TKorQuery q(c.get());
    q.SetLog(true);
    set_sql(q, {"update MERCA061 set cliente = cliente", "where codigo = 4410"});
    q.ExecSQL();
    ASSERT_EQ(DBobj::LogsQuerys.Count(), 2) << kind;
    EXPECT_EQ(DBobj::LogsQuerys[1], "update MERCA061 set cliente = cliente\r\nwhere codigo = 4410\r\n");
    set_sql(q, {"select codigo from MERCA061"});
    q.SetActive(true);
    EXPECT_EQ(DBobj::LogsQuerys.Count(), 2) << kind;
    q.Last();
    EXPECT_EQ(DBobj::LogsQuerys.Count(), kind == BDSqlConn ? 2 : 4) << kind;
  }
  DBobj::initialization();
}

TEST_P(DblayerDb, LastReadsToTheEnd) {
  auto c = connect();
  TKorQuery q(c.get());
  set_sql(q, {"select codigo from MERCA061 order by codigo"});
  q.SetActive(true);
  q.Last();
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.FieldByName("codigo").AsInteger(), 5501);
}

TEST_P(DblayerDb, TableNames) {
  auto c = connect();
  kv::TStringList l;
  c->GetTableNames(l);
  std::vector<std::string> names;
  for (const auto &n : l) names.push_back(kv::upper_ascii(n.substr(n.rfind('.') + 1)));  // without the schema
  EXPECT_NE(std::find(names.begin(), names.end(), "MERCA061"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "KRV00040"), names.end());
  for (const auto &n : names) EXPECT_EQ(n.rfind("PG_", 0), std::string::npos) << n;
}

TEST_P(DblayerDb, RollbackLeavesNothing) {
  auto c = connect();
  TKorQuery q(c.get());
  c->BeginTransaction();
  EXPECT_TRUE(c->InTransaction());
  q.SQL().Add("insert into KRV00001 (codigo, nombre) values (50, 'PDA50')");
  q.ExecSQL();
  c->RollbackTransaction();
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo = 50;"), "0");
  // Autocommit is back on: a statement outside a unit stays.
  q.ExecSQL();
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo = 50;"), "1");
}

TEST_P(DblayerDb, FailedInsertDoesNotSpoilTheUnit) {
  auto c = connect();
  TKorQuery q(c.get());
  c->BeginTransaction();
  set_sql(q, {"insert into auditoriaPickeos (codigo, orden) values (310, 3)"});  // taken
  EXPECT_THROW(q.ExecSQL(), kv::TOdbcError);
  set_sql(q, {"insert into auditoriaPickeos (codigo, orden) values (310, 4)"});
  EXPECT_NO_THROW(q.ExecSQL());
  c->EndTransaction();
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from auditoriaPickeos where codigo = 310;"), "4");
}

// A commit that fails leaves the unit rolled back, the caller sees the failure, and the connection
// goes on: the next unit begins and commits. SQLite: a reader's shared lock makes COMMIT find the
// database locked; PostgreSQL: a deferred unique constraint fails at COMMIT.
TEST_P(DblayerDb, FailedCommitRollsBack) {
  TDBParameters p = db().params();
  if (is_postgres()) {
    kvtest::run_sql(db(), "create table unico (a int unique deferrable initially deferred);");
  } else {
    // A short busy timeout, so that the commit gives up waiting for the reader soon.
    p.Alias = db().alias + "_quick";
    kvtest::add_raw_data_source(kvtest::process_odbc_ini(), p.Alias, "SQLite3",
                                "Database=" + db().database + "\nTimeout=200\n");
  }
  DBConn w;
  ASSERT_TRUE(w.Connect(p));
  TKorQuery q(&w);
  DBConn reader;
  std::unique_ptr<TKorQuery> lectura;
  w.BeginTransaction();
  set_sql(q, {"insert into KRV00001 (codigo, nombre) values (60, 'PDA60')"});
  q.ExecSQL();
  if (is_postgres()) {
    for (int i = 0; i < 2; ++i) {
      set_sql(q, {"insert into unico values (1)"});
      q.ExecSQL();
    }
  } else {
    ASSERT_TRUE(reader.Connect(db().params()));
    reader.Component()->Execute("BEGIN");
    lectura = std::make_unique<TKorQuery>(&reader);
    set_sql(*lectura, {"select count(*) from KRV00001"});
    lectura->SetActive(true);
  }
  EXPECT_THROW(w.EndTransaction(), kv::TOdbcError);
  EXPECT_FALSE(w.InTransaction());
  if (!is_postgres()) {
    lectura->SetActive(false);
    reader.Component()->Execute("COMMIT");
    reader.DeConnect();
  }
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo = 60;"), "0");

  ASSERT_TRUE(w.IsConnected());
  w.BeginTransaction();
  set_sql(q, {"insert into KRV00001 (codigo, nombre) values (61, 'PDA61')"});
  q.ExecSQL();
  w.EndTransaction();
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo in (60, 61);"), "1");
}

// A unit that cannot be rolled back (its server session is gone) ends with its connection, which is
// closed, never by turning autocommit back on.
TEST_P(DblayerDb, FailedRollbackClosesTheConnection) {
  if (!is_postgres()) GTEST_SKIP() << "needs a server whose session can be ended from outside";
  DBConn w;
  ASSERT_TRUE(w.Connect(db().params()));
  TKorQuery q(&w);
  w.BeginTransaction();
  set_sql(q, {"insert into KRV00001 (codigo, nombre) values (62, 'PDA62')"});
  q.ExecSQL();
  kvtest::run_sql(db(), "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
                        "and pid <> pg_backend_pid();");
  testing::internal::CaptureStderr();
  EXPECT_THROW(w.RollbackTransaction(), kv::TOdbcError);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(w.InTransaction());
  EXPECT_FALSE(w.IsConnected());
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo = 62;"), "0");
}

// Only a lost connection leaves a commit's outcome to be asked on a new one: a commit the server
// refused (a deferred trigger) answers the server's own failure even where no second login would
// be let in. And a server whose login may not read transaction ids still commits.
TEST_P(DblayerDb, CommitOutcomeIsAskedOnlyWhereItCanBeAndOnlyForALostConnection) {
  if (!is_postgres()) GTEST_SKIP() << "transaction ids are PostgreSQL's";
  // A login of its own that may hold one connection only: asking the outcome would fail.
  const std::string role = "kv_one_login_" + std::to_string(::getpid());
  kvtest::ensure_postgres_role(role, db().password);
  kvtest::run_as_postgres("ALTER ROLE " + role + " CONNECTION LIMIT 1;");
  kvtest::run_as_postgres(
      "CREATE TABLE refused_at_commit (n integer);"
      "GRANT INSERT ON refused_at_commit TO " + role + ";"
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$;"
      "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON refused_at_commit DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION refuse();",
      db().database);
  {
    kv::TOdbcConnection c(kv::TOdbcKind::FireDAC);
    c.OpenConnectionString("DSN=" + db().alias + ";UID=" + role + ";PWD=" + db().password);
    c.BeginTransaction();
    c.Execute("INSERT INTO refused_at_commit VALUES (1)");
    testing::internal::CaptureStderr();
    try {
      c.Commit();
      ADD_FAILURE() << "the commit was refused by the server";
    } catch (const kv::TOdbcError &e) {
      EXPECT_EQ(e.SQLState, "P0001") << e.what();
      EXPECT_FALSE(e.ConnectionLost) << e.what();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.Connected()) << "a refused commit leaves its connection usable";
  }
  kvtest::run_as_postgres("DROP TABLE refused_at_commit; DROP FUNCTION refuse(); DROP ROLE " + role + ";",
                          db().database);

  // The functions revoked in this database only.
  kvtest::run_as_postgres("REVOKE EXECUTE ON FUNCTION txid_current_if_assigned() FROM PUBLIC;", db().database);
  DBConn w;
  ASSERT_TRUE(w.Connect(db().params()));
  TKorQuery q(&w);
  w.BeginTransaction();
  set_sql(q, {"insert into KRV00001 (codigo, nombre) values (63, 'PDA63')"});
  q.ExecSQL();
  EXPECT_NO_THROW(w.EndTransaction());
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo = 63;"), "1");
  kvtest::run_as_postgres("GRANT EXECUTE ON FUNCTION txid_current_if_assigned() TO PUBLIC;", db().database);
}

// Two processes that each read the maximum and then insert the next number inside a unit: with the
// write lock taken at the start, the second waits for the first and both succeed.
TEST_P(DblayerDb, ConcurrentReadThenWriteUnits) {
  constexpr int kProcs = 3;
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      int rc = 1;
      try {
        DBConn c;
        if (c.Connect(db().params())) {
          TKorQuery q(&c);
          c.BeginTransaction();
          q.SQL().Add("select max(orden) from auditoriaPickeos where codigo = 310");
          q.SetActive(true);
          int next = q.Fields()[0].AsInteger() + 1;
          q.SetActive(false);
          usleep(200000);
          q.SQL().Clear();
          q.SQL().Add("insert into auditoriaPickeos (codigo, orden) values (310, " + std::to_string(next) + ")");
          q.ExecSQL();
          c.EndTransaction();
          rc = 0;
        }
      } catch (const std::exception &e) {
        fprintf(stderr, "child: %s\n", e.what());
      }
      _exit(rc);
    }
  }
  int ok = 0;
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++ok;
  }
  if (is_postgres()) {
    // PostgreSQL lets the units run side by side; a taken number fails its insert instead.
    EXPECT_GE(ok, 1);
  } else {
    EXPECT_EQ(ok, kProcs);
    EXPECT_EQ(kvtest::query_value(db(), "select max(orden) from auditoriaPickeos where codigo = 310;"),
              std::to_string(3 + kProcs));
  }
}

TEST_P(DblayerDb, BareConnectionConstructor) {
  kv::TOdbcConnection conn(kv::TOdbcKind::FireDAC);
  conn.OpenDsn(db().alias, db().user, db().password);
  TKorQuery q(&conn, true);
  EXPECT_EQ(q.GetTipo(), BDFireDac);
  EXPECT_EQ(q.Driver(), "");
  q.SQL().Add("select codigo from MERCA061 where barcode = '7790001000011'");
  q.SetActive(true);
  EXPECT_EQ(q.RecordCount(), 2);
}

// As a request ends, every connection still open is closed, and a unit still open is rolled back,
// never committed; the server sees the sessions end.
TEST_P(DblayerDb, FinalizationClosesEveryConnection) {
  auto a = connect();
  auto b = connect(BDAdo);
  TKorQuery q(a.get());
  a->BeginTransaction();
  set_sql(q, {"insert into KRV00001 (codigo, nombre) values (70, 'PDA70')"});
  q.ExecSQL();
  DBobj::finalization();
  EXPECT_FALSE(a->IsConnected());
  EXPECT_FALSE(b->IsConnected());
  EXPECT_FALSE(a->InTransaction());
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo = 70;"), "0");
  if (is_postgres()) {
    std::string left;
    for (int i = 0; i < 100; ++i) {
      left = kvtest::query_value(db(), "select count(*) from pg_stat_activity where datname = current_database() "
                                       "and pid <> pg_backend_pid();");
      if (left == "0") break;
      usleep(50 * 1000);
    }
    EXPECT_EQ(left, "0");
  }
  // A connection made afterwards is not touched by the earlier end.
  EXPECT_TRUE(a->Connect(db().params()));
  EXPECT_TRUE(a->IsConnected());
}

// An integer beyond int's range is an error for AsInteger, never a wrapped number; AsLargeInt reads
// it, up to its own range.
TEST_P(DblayerDb, AsIntegerRefusesValuesBeyondInt) {
  auto c = connect();
  TKorQuery q(c.get());
  set_sql(q, {"select 2147483647 as top, -2147483647 - 1 as bottom, 2147483648 as over, -2147483649 as under, "
              "cast(12345678901234567890 as numeric(30, 0)) as huge"});
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("top").AsInteger(), 2147483647);
  EXPECT_EQ(q.FieldByName("bottom").AsInteger(), -2147483647 - 1);
  EXPECT_THROW(q.FieldByName("over").AsInteger(), std::out_of_range);
  EXPECT_EQ(q.FieldByName("over").AsLargeInt(), 2147483648LL);
  EXPECT_THROW(q.FieldByName("under").AsInteger(), std::out_of_range);
  EXPECT_EQ(q.FieldByName("under").AsLargeInt(), -2147483649LL);
  EXPECT_THROW(q.FieldByName("huge").AsInteger(), std::out_of_range);
  EXPECT_THROW(q.FieldByName("huge").AsLargeInt(), std::out_of_range);
}

KV_INSTANTIATE_DB_TEST(DblayerDb);

// The same for values that no driver hands over as integers: text (decimal and hexadecimal) and
// reals, which read as integers by rounding.
TEST(DatasetIntegers, AsIntegerRefusesValuesBeyondInt) {
  kv::TField f("n", kv::TFieldType::ftString, 0);
  struct Case {
    kv::TField::Value value;
    bool fits;
    int as_int;
  };
  const Case cases[] = {
      {std::string("2147483647"), true, 2147483647},  {std::string("-2147483648"), true, -2147483647 - 1},
      {std::string("$7FFFFFFF"), true, 2147483647},   {2147483646.5, true, 2147483646},
      {std::string("2147483648"), false, 0},          {std::string("-2147483649"), false, 0},
      {std::string("99999999999999999999"), false, 0}, {std::string("$FFFFFFFFF"), false, 0},
      {2147483647.5, false, 0},                       {-3e9, false, 0},
      {1e300, false, 0},                              {4294967296LL, false, 0},
  };
  for (const Case &c : cases) {
    f.SetRawValue(c.value);
    const std::string shown = f.AsString();
    if (c.fits)
      EXPECT_EQ(f.AsInteger(), c.as_int) << shown;
    else
      EXPECT_THROW(f.AsInteger(), std::out_of_range) << shown;
  }
  f.SetRawValue(1e300);
  EXPECT_THROW(f.AsLargeInt(), std::out_of_range);
  f.SetRawValue(std::string("99999999999999999999"));
  EXPECT_THROW(f.AsLargeInt(), std::out_of_range);
}

}  // namespace
