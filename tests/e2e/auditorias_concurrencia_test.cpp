// Many devices saving on one document at the same moment, through lighttpd, on SQLite and
// PostgreSQL: every save gets its own line number, or at worst an error answer the device reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dblayer/DBobj.h"
#include "platform/odbc.h"
#include "platform/text.h"
#include "support/dbfixture.h"
#include "support/lighttpd.h"

using kvtest::HttpResponse;

namespace {

class ConcurrenciaTest : public kvtest::DbBackendTest {
 protected:
  static kvtest::Lighttpd &server() { return kvtest::auditorias_server("auditorias-concurrencia"); }

  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + db().alias + "\r\nDBALIAS=" + db().alias + "\r\n");
    kvtest::run_sql(db(),
                    "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                    "(100, 'AB-1', 'Tornillo', '7790001', 'Acme');"
                    "INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES "
                    "(310, 27, 'R-0042', '20240105', 0);");
  }

  // `total` saves of one device on document 310, `at_a_time` in flight at once.
  std::vector<HttpResponse> saves(int total, int at_a_time) {
    std::vector<HttpResponse> answers(total);
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < at_a_time; ++c)
      clients.emplace_back([&] {
        for (int i; (i = next++) < total;) {
          kvtest::HttpRequest rq;
          rq.method = "POST";
          rq.url = server().Url("auditorias", "/salvo_linea");
          rq.form = {{"codigo", "310"},    {"cliente", "27"}, {"articuloCodigo", "100"},
                     {"ubicacion", "A-01"}, {"caja", "C1"},   {"cantidad", "1"}};
          rq.cookies = {{"dispositivo", "P1"}};
          rq.timeout_seconds = 300;
          answers[i] = kvtest::http_send(rq);
        }
      });
    for (auto &t : clients) t.join();
    return answers;
  }

  // The answer's error code, or -1 for anything but a JSON answer with status 200.
  static int codigo(const HttpResponse &r) {
    if (r.status != 200 || r.body.rfind("{\r\n", 0) != 0) return -1;
    for (const std::string member : {"\r\n,\"codigo\": ", "{\r\n\"codigo\": "}) {
      auto p = r.body.find(member);
      if (p != std::string::npos) return std::stoi(r.body.substr(p + member.size()));
    }
    return -1;
  }

  std::string value(const std::string &sql) { return kvtest::query_value(db(), sql); }

  // Lines numbered 1..n without gaps or doubles, each complete.
  void expect_lines_numbered(int n) {
    EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 310"), std::to_string(n));
    EXPECT_EQ(value("SELECT COUNT(DISTINCT orden) FROM auditoriaPickeos WHERE codigo = 310"), std::to_string(n));
    if (n > 0) {
      EXPECT_EQ(value("SELECT MIN(orden) FROM auditoriaPickeos WHERE codigo = 310"), "1");
      EXPECT_EQ(value("SELECT MAX(orden) FROM auditoriaPickeos WHERE codigo = 310"), std::to_string(n));
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE articulo IS NULL OR dispositivo IS NULL"), "0");
  }

  // What the programs wrote on standard error (lighttpd's error log) after `from` bytes of it: why
  // a save failed, with the SQLSTATE and the message of a failed statement.
  static std::string error_log_since(std::size_t from) {
    const std::string log = server().ErrorLog();
    return log.size() > from ? log.substr(from) : std::string();
  }

  static void report(const char *what, const std::vector<HttpResponse> &answers) {
    std::map<int, int> by_code;
    for (const auto &r : answers) ++by_code[codigo(r)];
    std::cout << what << ":";
    for (auto [c, n] : by_code) std::cout << " codigo " << c << " x" << n;
    std::cout << std::endl;
  }
};

// Saves on one document take turns, so none runs out of line numbers and each answer's total
// counts exactly the lines saved before it plus its own.
// The test measures load as well: a save waits for the document's lock behind up to 49 others, and
// the program gives a request 28 s on its database server (kv::server_wait). On a machine loaded
// far beyond its processors the queue outlasts that, and saves are answered 400 with the program
// reporting "[SQLSTATE HYT00] the database server did not answer within 28 s" on the lock
// (SELECT ... FOR UPDATE); the failure shows those lines. ctest runs it alone (RUN_SERIAL).
TEST_P(ConcurrenciaTest, TwoHundredSavesFiftyAtATimeAllGetTheirLine) {
  constexpr int kSaves = 200;
  const std::size_t log_from = server().ErrorLog().size();
  const std::vector<HttpResponse> answers = saves(kSaves, 50);
  report("200 saves, 50 at a time", answers);
  std::set<std::string> totals;
  int failed = 0;
  for (const HttpResponse &r : answers) {
    EXPECT_EQ(codigo(r), 0) << r.status << " " << r.error << "\n" << r.body;
    if (codigo(r) != 0) ++failed;
    auto p = r.body.find(",\"total\": ");
    if (p != std::string::npos) totals.insert(r.body.substr(p + 10, r.body.find("\r\n", p) - p - 10));
  }
  EXPECT_EQ(failed, 0) << "the programs' standard error meanwhile:\n" << error_log_since(log_from);
  std::set<std::string> expected;
  for (int i = 1; i <= kSaves; ++i) expected.insert(std::to_string(i) + ".00");
  EXPECT_EQ(totals, expected);
  expect_lines_numbered(kSaves);
  EXPECT_EQ(value("SELECT SUM(cantidad) FROM auditoriaPickeos"), is_postgres() ? "200" : "200.0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM KRV00040"), "1");
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "3");
}

// SQLite lets one writer in at a time; a save that waits past the driver's timeout is told so in
// the JSON the device reads, never with a server error page, and leaves nothing behind.
TEST_P(ConcurrenciaTest, SqliteOneHundredFiftyAtOnceAnswerJsonOnly) {
  if (is_postgres()) GTEST_SKIP() << "the write lock of a whole database is SQLite's";
  const std::vector<HttpResponse> answers = saves(150, 150);
  report("SQLite, 150 saves at once", answers);
  int saved = 0;
  for (const HttpResponse &r : answers) {
    const int c = codigo(r);
    EXPECT_TRUE(c == 0 || c == 400) << r.status << " " << r.error << "\n" << r.body;
    if (c == 0) ++saved;
  }
  expect_lines_numbered(saved);
}

// A database that stays busy past the driver's timeout: the save is answered as a failed statement,
// in JSON, and writes nothing.
TEST_P(ConcurrenciaTest, SqliteBusyPastItsTimeoutAnswersJson400) {
  if (is_postgres()) GTEST_SKIP() << "the write lock of a whole database is SQLite's";
  // The same database through a data source that waits half a second for a lock.
  const std::string alias = "espera_" + std::to_string(getpid());
  kvtest::add_raw_data_source(kvtest::process_odbc_ini(), alias, "SQLite3",
                              "Database=" + db().database + "\nTimeout=500\n");
  server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + alias + "\r\nDBALIAS=" + db().alias + "\r\n");
  DBConn otro;
  ASSERT_TRUE(otro.Connect(db().params()));
  otro.BeginTransaction();  // holds the write lock
  const std::vector<HttpResponse> answers = saves(1, 1);
  otro.RollbackTransaction();
  EXPECT_EQ(answers[0].body, "{\r\n\"codigo\": 400\r\n,\"detalle\": \"Error al ejecutar la consulta SQL. \"\r\n"
                             ",\"detener\": true\r\n,\"redireccionar\": \"\"\r\n}\r\n")
      << answers[0].status << answers[0].body;
  expect_lines_numbered(0);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");
}

// Another program holds the document, writes a new state and commits while a save waits for it:
// the save files its line under that state and leaves the header at it.
TEST_P(ConcurrenciaTest, AStateCommittedWhileTheSaveWaitsIsTheOneItFollows) {
  DBConn otro;
  ASSERT_TRUE(otro.Connect(db().params()));
  otro.BeginTransaction();  // SQLite: the write lock; PostgreSQL: the header row's lock, below
  otro.Component()->Execute("UPDATE auditoriaCabezal SET estado = 5 WHERE codigo = 310");

  const std::string log = server().dir() + "log.txt";
  std::remove(log.c_str());
  HttpResponse answer;
  std::thread save([&] { answer = saves(1, 1)[0]; });
  // The save has opened its connections and is waiting for the document.
  auto waiting = [&] {
    int connected = 0;
    try {
      for (const std::string &l : kv::read_text_lines(log))
        if (l.find("CREO KORQUERY") != std::string::npos) ++connected;
    } catch (const std::exception &) {
      return false;  // not written yet
    }
    if (connected < 2) return false;
    if (!is_postgres()) return true;
    return value("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock'") == "1";
  };
  bool waited = false;
  for (int i = 0; i < 600 && !(waited = waiting()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  otro.EndTransaction();
  save.join();
  ASSERT_TRUE(waited) << answer.body;

  EXPECT_EQ(codigo(answer), 0) << answer.status << " " << answer.error << "\n" << answer.body;
  EXPECT_NE(answer.body.find(",\"documentoEstado\": 5\r\n"), std::string::npos) << answer.body;
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "5");
  EXPECT_EQ(value("SELECT estado FROM auditoriaPickeos WHERE codigo = 310"), "5");
  EXPECT_EQ(value("SELECT estado FROM KRV00040 WHERE codigo = 310"), "5");
}

// A document without a header row has nothing to lock, so saves on it meet on taken line numbers.
// Through a PostgreSQL data source whose driver rolls nothing back on an error (protocol 7.4-0),
// a failed insert would leave the whole unit aborted; every save still gets its line.
TEST_P(ConcurrenciaTest, PostgresSourceThatRollsNothingBackSavesEveryLine) {
  if (!is_postgres()) GTEST_SKIP() << "the rollback on error of psqlODBC";
  const std::string alias = "sin_rollback_" + std::to_string(getpid());
  std::string lineas = kvtest::odbc_ini_section(db());
  for (int i = 0; i < 2; ++i) lineas.erase(0, lineas.find('\n') + 1);  // the name and the driver
  kvtest::add_raw_data_source(kvtest::process_odbc_ini(), alias, "PostgreSQL Unicode", lineas + "Protocol=7.4-0\n");
  server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + alias + "\r\nDBALIAS=" + db().alias + "\r\n");
  kvtest::run_sql(db(), "DELETE FROM auditoriaCabezal;");

  const std::vector<HttpResponse> answers = saves(20, 20);
  report("PostgreSQL at protocol 7.4-0, 20 saves at once", answers);
  for (const HttpResponse &r : answers) EXPECT_EQ(codigo(r), 0) << r.status << " " << r.error << "\n" << r.body;
  expect_lines_numbered(20);
}

KV_INSTANTIATE_DB_TEST(ConcurrenciaTest);

}  // namespace
