// Test databases on the two backends, SQLite and PostgreSQL, reached through unixODBC data sources.
//
// Typical use, a test written once and run on both backends:
//
//   class MyDbTest : public kvtest::DbBackendTest {};
//   TEST_P(MyDbTest, Works) {
//     DBConn c;                                  // db() is ready, ODBCINI points at its file
//     ASSERT_TRUE(c.Connect(db().params(BDFireDac)));
//     ...
//   }
//   KV_INSTANTIATE_DB_TEST(MyDbTest);
//
// DbBackendTest::SetUp makes a fresh database with the schema (set `with_demo()` to load the demo
// data too) and skips the PostgreSQL case with GTEST_SKIP when there is no test cluster and CI is
// not "true" (under CI that fails the test).
//
// PostgreSQL is always the test run's own cluster, made and removed by the ctest fixture
// pg_test_cluster (support/pg_test_cluster.sh), which describes it in
// <build>/pg-test-cluster.<ctest pid>.state (KV_BINARY_DIR), found among the process's ancestors, so
// that two ctest runs in one build folder each use their own. Its host (localhost), port and socket folder come from there, never from the
// caller's PGHOST or PGPORT; at first use they are put in the process's environment as PGHOST and
// PGPORT, so that db/load.sh, psql and the programs the tests start reach that cluster too. Nothing
// here starts, stops or changes a cluster of the machine.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dblayer/DBobj.h"

namespace kvtest {

// {"sqlite", "postgres"}.
const std::vector<std::string> &db_backends();

struct TestDatabase {
  std::string backend;   // "sqlite" or "postgres"
  std::string alias;     // data-source name in the process's odbc.ini (a valid identifier)
  std::string database;  // SQLite: the database file; PostgreSQL: the database name
  std::string user;      // login role (PostgreSQL; also given for SQLite, which ignores it)
  std::string password;
  std::string odbcini;   // the data-source file that holds `alias`

  // Connection parameters for DBConn::Connect with this alias, user and password.
  TDBParameters params(TDBAccess kind = BDFireDac) const;
  // "DSN=<alias>;UID=<user>;PWD=<password>".
  std::string connection_string() const;
};

// True when the test cluster answers. It never starts one: without the fixture's state file, or
// with a cluster that does not answer, it is false and `why` receives the reason.
bool postgres_available(std::string *why = nullptr);

// Makes the login role `role` (CREATEDB) with `password` on the test cluster, or gives an existing
// one that password, as the postgres system user. Throws std::runtime_error when it fails.
void ensure_postgres_role(const std::string &role, const std::string &password);

// Runs SQL as the postgres system user (as root) on the test cluster, over its local socket.
// Throws std::runtime_error when it fails.
void run_as_postgres(const std::string &sql, const std::string &database = "postgres");

// Makes a fresh database of `backend` (unique name per call and process) with db/schema.sql
// and, when `with_demo`, db/demo.sql; adds a data source for it to the process's data-source file
// (see process_odbc_ini) and points ODBCINI at that file. Throws std::runtime_error on failure.
TestDatabase create_test_database(const std::string &backend, bool with_demo = false,
                                  const std::string &tag = "t");
// Drops the PostgreSQL database / removes the SQLite file. Never throws.
void drop_test_database(const TestDatabase &db);

// The user data-source file of this process (in its scratch folder); every database made by
// create_test_database is a section of it. ODBCINI is set to it.
std::string process_odbc_ini();

// One data-source section as unixODBC reads it: the SQLite3 driver with Database and Timeout=60000,
// or the PostgreSQL Unicode driver with Servername, Port, Database, Username and Password.
std::string odbc_ini_section(const TestDatabase &db);
// Writes a data-source file holding these databases (for a CGI program: pass its path as ODBCINI
// in the web server's environment). Returns `path`.
std::string write_odbc_ini(const std::string &path, const std::vector<TestDatabase> &dbs);
// Adds (or replaces) a section with a given driver name, for tests of the driver description.
void add_raw_data_source(const std::string &path, const std::string &alias, const std::string &driver,
                         const std::string &extra_lines = "");

// Runs an SQL file / text on a test database directly (sqlite3 / psql), outside ODBC.
void run_sql_file(const TestDatabase &db, const std::string &file);
void run_sql(const TestDatabase &db, const std::string &sql);
// The first column of the first row of a query, run outside ODBC ("" when there is no row).
std::string query_value(const TestDatabase &db, const std::string &sql);
// Ends a connection's session from outside: PostgreSQL's server ends it; an SQLite file has no
// server, so there the connection is closed under its query objects.
void lose_connection(const TestDatabase &db, DBConn &conn);
// Makes every `event` (INSERT, UPDATE or DELETE) on `table` fail, through a trigger.
void reject_changes(const TestDatabase &db, const std::string &table, const std::string &event);

// Value-parameterised base: GetParam() is the backend.
class DbBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to load the demo data.
  virtual bool with_demo() const { return false; }
  const TestDatabase &db() const { return db_; }
  bool is_postgres() const { return GetParam() == "postgres"; }

 private:
  TestDatabase db_;
  bool made_ = false;
};

// Builds the test name from the backend ("sqlite", "postgres").
std::string backend_test_name(const ::testing::TestParamInfo<std::string> &info);

}  // namespace kvtest

#define KV_INSTANTIATE_DB_TEST(Fixture)                                                    \
  INSTANTIATE_TEST_SUITE_P(Db, Fixture, ::testing::ValuesIn(::kvtest::db_backends()), \
                           ::kvtest::backend_test_name)
