// The database layer against plain ODBC calls on SQLite: opening a data source, a 1-row select and a
// 1000-row select. The layer should cost little over the calls it makes.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"

namespace {

// The data-source name. It becomes the odbc.ini section header and is the name that both the plain
// ODBC calls and the layer connect to.
const char *kAlias = "kvbench";

// A SQLite database with the schema and 1000 articles, and a data-source file naming it.
struct BenchDb {
  // A fresh directory holding the database, the generated SQL script and odbc.ini; the destructor
  // deletes it.
  std::string dir;
  BenchDb() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why a writable array is used.
    char tmpl[] = "/tmp/kvbench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    std::string file = dir + "/bench.db";
    // KV_SOURCE_DIR must be a string-literal macro so it can be spliced into the adjacent literals
    // at compile time.
    std::string cmd = "bash '" KV_SOURCE_DIR "/db/load.sh' sqlite '" + file + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("load.sh failed");
    std::ofstream sql(dir + "/rows.sql");
    sql << "BEGIN;\n";
    // Ids run from 1 to 1000. For i = 500 the row is (500, 'C-500', 'Articulo numero 500',
    // '7791000500', 'Acme').
    for (int i = 1; i <= 1000; ++i)
      sql << "INSERT INTO MERCA061 VALUES (" << i << ", 'C-" << i << "', 'Articulo numero " << i
          << "', '779" << (1000000 + i) << "', 'Acme');\n";
    sql << "COMMIT;\n";
    sql.close();
    if (std::system(("sqlite3 '" + file + "' < '" + dir + "/rows.sql'").c_str()) != 0)
      throw std::runtime_error("rows failed");
    std::ofstream(dir + "/odbc.ini") << "[" << kAlias << "]\nDriver=SQLite3\nDatabase=" << file << "\nTimeout=10000\n";
    // Overwrites any ODBCINI already set, so unixODBC finds the section; this must happen before
    // any connection.
    setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
  }
  ~BenchDb() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// A function-local static, built on the first call; each benchmark calls it first, so setup stays
// outside the timed loop.
BenchDb &bench_db() {
  static BenchDb db;
  return db;
}

// BDFireDac sends Connect through connect_odbc. The empty user and password are replaced by the
// layer's defaults.
TDBParameters params() {
  TDBParameters p;
  p.Alias = kAlias;
  p.Tipo = BDFireDac;
  return p;
}

const char *kOne = "SELECT codigo,codArtCliA,NombreA,barcode FROM MERCA061 WHERE codigo = 500";
const char *kAll = "SELECT codigo,codArtCliA,NombreA,barcode FROM MERCA061";

// --- plain ODBC ----------------------------------------------------------------------------------

struct Plain {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  Plain() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  }
  ~Plain() {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  // Same user name the layer falls back to, so both paths log in alike.
  void open() {
    if (!SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR *)kAlias, SQL_NTS, (SQLCHAR *)"sysdba", SQL_NTS,
                                  (SQLCHAR *)"plumvine4", SQL_NTS)))
      throw std::runtime_error("connect");
  }
  void close() { SQLDisconnect(dbc); }
  // Runs a select and reads every column of every row as the layer does; returns a checksum.
  long long select(SQLHSTMT st, const char *sql) {
    long long sum = 0;
    SQLExecDirect(st, (SQLCHAR *)sql, SQL_NTS);
    char buf[4096];
    while (SQL_SUCCEEDED(SQLFetch(st))) {
      SQLBIGINT code = 0;
      SQLLEN ind;
      SQLGetData(st, 1, SQL_C_SBIGINT, &code, sizeof code, &ind);
      sum += code;
      for (SQLUSMALLINT c = 2; c <= 4; ++c) {
        SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        // A NULL column reports a negative indicator and counts as an empty string.
        std::string s(buf, ind > 0 ? static_cast<size_t>(ind) : 0);
        sum += static_cast<long long>(s.size());
      }
    }
    // Closing the cursor lets the same statement handle run again on the next iteration.
    SQLFreeStmt(st, SQL_CLOSE);
    return sum;
  }
};

// Times only connect plus disconnect; the handles are allocated once, outside the loop.
void BM_Open_PlainOdbc(benchmark::State &state) {
  bench_db();
  Plain p;
  for (auto _ : state) {
    p.open();
    p.close();
  }
}
BENCHMARK(BM_Open_PlainOdbc);

// DeConnect only closes the component, so each iteration reuses it through Connect.
void BM_Open_DBConn(benchmark::State &state) {
  bench_db();
  DBConn c;
  for (auto _ : state) {
    if (!c.Connect(params())) state.SkipWithError("connect");
    c.DeConnect();
  }
}
BENCHMARK(BM_Open_DBConn);

// The engine-kind lookup that every Connect makes (the data source's driver name).
void BM_DriverOdbcLookup(benchmark::State &state) {
  bench_db();
  for (auto _ : state) benchmark::DoNotOptimize(DBConn::Driver_ODBC(kAlias));
}
BENCHMARK(BM_DriverOdbcLookup);

// The connection and statement handle are set up once, so only execution and fetching are timed.
void select_plain(benchmark::State &state, const char *sql) {
  bench_db();
  Plain p;
  p.open();
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, p.dbc, &st);
  for (auto _ : state) benchmark::DoNotOptimize(p.select(st, sql));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  p.close();
}

// Each iteration resets and reloads the statement text, as a caller reusing one query would.
void select_korquery(benchmark::State &state, const char *sql) {
  bench_db();
  DBConn c;
  if (!c.Connect(params())) state.SkipWithError("connect");
  TKorQuery q(&c);
  for (auto _ : state) {
    long long sum = 0;
    // Clears bound parameters and closes the dataset, so SetActive(true) opens the new statement.
    q.SetActive(false);
    q.SQL().Clear();
    q.SQL().Add(sql);
    q.SetActive(true);
    // Each field is looked up by name on every row, matching the per-row reads of the plain path.
    for (; !q.Eof(); q.Next()) {
      sum += q.FieldByName("codigo").AsInteger();
      sum += static_cast<long long>(q.FieldByName("codArtCliA").AsString().size());
      sum += static_cast<long long>(q.FieldByName("NombreA").AsString().size());
      sum += static_cast<long long>(q.FieldByName("barcode").AsString().size());
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_Select1_PlainOdbc(benchmark::State &s) { select_plain(s, kOne); }
void BM_Select1_TKorQuery(benchmark::State &s) { select_korquery(s, kOne); }
void BM_Select1000_PlainOdbc(benchmark::State &s) { select_plain(s, kAll); }
void BM_Select1000_TKorQuery(benchmark::State &s) { select_korquery(s, kAll); }
BENCHMARK(BM_Select1_PlainOdbc);
BENCHMARK(BM_Select1_TKorQuery);
BENCHMARK(BM_Select1000_PlainOdbc);
BENCHMARK(BM_Select1000_TKorQuery);

}  // namespace

BENCHMARK_MAIN();
