// A save (/salvo_linea), a removal (/borro_linea) and an upload (Tesavorin) on PostgreSQL, each
// run straight as a CGI program whose data sources reach the server through a proxy that reads the
// protocol (support/pg_proxy.h), with every statement of theirs in turn held far past the request's
// wait, and with the connection lost just before or just after the COMMIT. It proves that:
//   - no statement, whichever driver call sends it (login, describe, fetch, free...), keeps a
//     request waiting on a server that does not answer past the request's wait of 28 s, except a
//     COMMIT, which is waited for to the end and then answered with success;
//   - the answer says success exactly when the change is stored, and failure exactly when nothing
//     changed, whatever statement was held;
//   - a COMMIT whose connection is lost is answered by its outcome, learnt on a new connection:
//     success when it committed, failure when it did not, and, when the outcome cannot be learnt,
//     an answer that says so (auditorias: the document changed, load it again; Tesavorin: 500
//     with SQLSTATE 08007), the change stored once or not at all.
// Every case has its proxy, its process and its own document or entry, and all run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dblayer/DBobj.h"
#include "support/cgi_run.h"
#include "support/dbfixture.h"
#include "support/pg_proxy.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using kvtest::PgProxy;

// Far past the request's wait, and short of a web server's 60 s.
constexpr auto kHold = 40s;
// The request's wait (28 s) and slack for a loaded machine: how soon after a held statement came
// the program must have given up on its connection. What the program does after it gave up (its
// answer, its exit) sends nothing more to the server, and on a loaded machine (the tests run under
// the sanitizers beside the others) takes what it takes.
constexpr auto kAnswerBound = 33s;
// How long the server may take to finish what a proxy let through once the runs are over.
constexpr auto kSettle = 120s;

enum class Op { Save, Removal, Upload };

// Each operation's name, and what its rows read (see state()) once it stored its change, or when
// nothing changed.
struct OpTexts {
  const char *name, *stored, *unchanged;
};
const OpTexts &texts(Op op) {
  static const OpTexts t[] = {
      {"save", "lines 1, header 3, device rows 1", "lines 0, header 0, device rows 0"},
      {"removal", "lines 0, others 1", "lines 2, others 1"},
      {"upload", "headers 1, lines 1", "headers 0, lines 0"},
  };
  return t[static_cast<int>(op)];
}
const char *op_name(Op op) { return texts(op).name; }
std::string stored(Op op) { return texts(op).stored; }
std::string unchanged(Op op) { return texts(op).unchanged; }

// A statement's text on one line, for messages.
std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

bool is_commit(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) || c == ';'; }), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s == "COMMIT";
}

struct Outcome {
  kvtest::CgiRun run;
  int code = -1;  // auditorias: the answer's error code; Tesavorin: the status
  bool success = false;
  std::string state;  // what the database holds for the case's document or entry
  // From the moment the proxy reached the statement of its plan to the end of the program.
  std::chrono::duration<double> waited{};

  std::string describe() const {
    return "answered code " + std::to_string(code) + " " + std::to_string(waited.count()) +
           " s after the statement came (" + std::to_string(run.elapsed.count()) + " s after the start); database: " +
           state + "\nanswer: " + one_line(run.out.substr(0, 600)) +
           "\nstandard error: " + one_line(run.err.substr(0, 600));
  }
};

struct Case {
  Op op;
  int id;
  int statement;      // the statement the plan acts on
  std::string text;   // its text in the listing
  std::unique_ptr<PgProxy> proxy;
  Outcome outcome;

  std::string name() const {
    return std::string(op_name(op)) + " (id " + std::to_string(id) + "), statement " + std::to_string(statement) +
           " \"" + one_line(text) + "\"";
  }
};

class StatementFaults : public kvtest::DbBackendTest {
 protected:
  bool with_demo() const override { return true; }

  void SetUp() override {
    if (GetParam() != "postgres") GTEST_SKIP() << "a proxy of PostgreSQL's protocol: PostgreSQL only";
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    kvtest::ensure_postgres_role("tesavorin", password());
    kvtest::run_sql(db(), "GRANT ALL ON Cabezal, Lineas TO tesavorin;");
  }

  std::string password() const { return DBobj::default_password().value; }

  // What a case of `op` on `id` starts from: a document in state 0 for a save (so that the save
  // raises it to 3 too), a document in state 3 with two lines of the device and one of another
  // device for a removal, nothing for an upload (a new entry).
  static std::string setup_sql(Op op, int id) {
    const std::string n = std::to_string(id);
    switch (op) {
      case Op::Save:
        return "INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (" + n + ", 0, 27, 'F-" + n +
               "', '2023-01-19');";
      case Op::Removal:
        return "INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (" + n + ", 3, 27, 'F-" + n +
               "', '2023-01-19');"
               "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) "
               "VALUES (" + n + ", 1, 3, 4411, 'C2', 2, 'PDA01', 'B-02'), (" + n + ", 2, 3, 4411, 'C2', 1, 'PDA01', 'B-02'), (" +
               n + ", 3, 3, 4411, 'C2', 4, 'PDA02', 'B-02');";
      case Op::Upload:
        return "";
    }
    return "";
  }

  // The database's state for a case, and the states of a change stored and of nothing changed.
  std::string state(Op op, int id) {
    const std::string n = std::to_string(id);
    switch (op) {
      case Op::Save:
        return kvtest::query_value(db(), "SELECT 'lines ' || (SELECT count(*) FROM auditoriaPickeos WHERE codigo = " + n +
                                             ") || ', header ' || (SELECT estado FROM auditoriaCabezal WHERE codigo = " +
                                             n + ") || ', device rows ' || (SELECT count(*) FROM KRV00040 WHERE codigo = " +
                                             n + ");");
      case Op::Removal:
        return kvtest::query_value(db(), "SELECT 'lines ' || count(*) FILTER (WHERE dispositivo = 'PDA01') || ', others ' || "
                                         "count(*) FILTER (WHERE dispositivo <> 'PDA01') FROM auditoriaPickeos WHERE codigo = " +
                                             n + ";");
      case Op::Upload:
        return kvtest::query_value(db(), "SELECT 'headers ' || (SELECT count(*) FROM Cabezal WHERE id = " + n +
                                             ") || ', lines ' || (SELECT count(*) FROM Lineas WHERE id = " + n + ");");
    }
    return "";
  }
  // A failure as the program answers it when a statement fails or its server does not answer.
  static bool plain_failure(Op op, int code) { return op == Op::Upload ? code == 500 : code == 400 || code == 404; }

  static int server_port() {
    const char *p = std::getenv("PGPORT");
    return p && *p ? std::atoi(p) : 5432;
  }
  static std::string server_host() {
    const char *h = std::getenv("PGHOST");
    return h && *h && *h != '/' ? h : "localhost";
  }
  std::unique_ptr<PgProxy> proxy(PgProxy::Plan plan = PgProxy::Plan()) {
    return std::make_unique<PgProxy>(server_host(), server_port(), plan);
  }

  // Runs `op` on `id` once, its data sources on the proxy at `port`, in a folder of its own that
  // holds the program (a link, so that the folder is the program's) and its files.
  Outcome run(Op op, int id, int port) {
    const std::string program = op == Op::Upload ? "Tesavorin" : "auditorias";
    const std::string dir = kvtest::make_scratch_dir(std::string("faults_") + op_name(op) + "_" + std::to_string(id));
    std::error_code ec;
    std::filesystem::create_hard_link(std::string(KV_BINARY_DIR) + "/bin/" + program, dir + program, ec);
    if (ec) std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/bin/" + program, dir + program);
    std::string source = "Driver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" + std::to_string(port) +
                         "\nDatabase=" + db().database + "\nSSLmode=disable\nCommLog=0\nDebug=0\n";
    std::ofstream(dir + "odbc.ini") << "[kvproxy]\n" << source << "\n[TESAVORIN]\n" << source;
    std::ofstream(dir + "site.cfg") << "DBALIASDEPOSITO=kvproxy\r\nDBALIAS=kvproxy\r\n";

    std::vector<std::string> env{"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "QUERY_STRING=",
                                 "ODBCINI=" + dir + "odbc.ini", "KV_REGISTRY_DIR=" + dir + "registry",
                                 "HOME=" + dir, "PATH=/usr/bin:/bin"};
    const std::string n = std::to_string(id);
    std::string body;
    if (op == Op::Upload) {
      const std::string boundary = "kvfaultsboundary";
      body = "--" + boundary +
             "\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"XX2301.csv\"\r\n"
             "Content-Type: text/plain\r\n\r\n"
             "1,2,0,2\r\n5,4110,1,,,,," + n + ",,R" + n + ",0,1500,,,,,,,,17/08/2021,30/09/2021\r\n"
             "\r\n--" + boundary + "--\r\n";
      env.insert(env.end(), {"PATH_INFO=/", "SCRIPT_NAME=/cgi-bin/Tesavorin",
                             "CONTENT_TYPE=multipart/form-data; boundary=" + boundary,
                             "KV_TESAVORIN_PASSWORD=" + password(), "KV_FALLBACK_DIR=" + dir});
    } else {
      // The README's session, on the case's document.
      body = op == Op::Save ? "codigo=" + n + "&articuloCodigo=4411&cantidad=3&ubicacion=b-02&caja=C2"
                            : "codigo=" + n + "&articuloCodigo=4411&ubicacion=b-02";
      env.insert(env.end(), {std::string("PATH_INFO=") + (op == Op::Save ? "/salvo_linea" : "/borro_linea"),
                             "SCRIPT_NAME=/cgi-bin/auditorias", "CONTENT_TYPE=application/x-www-form-urlencoded",
                             "HTTP_COOKIE=dispositivo=PDA01", "KV_LOG_FILE=" + dir + "log.txt",
                             "KV_DB_DEFAULT_PASSWORD=" + password()});
    }
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));

    Outcome o;
    o.run = kvtest::run_cgi(dir + program, dir, env, body);
    if (op == Op::Upload) {
      o.code = o.run.status();
      o.success = o.code == 200;
    } else {
      // The error members close the answer; a saved line's article has a code of its own before them.
      const std::string b = o.run.body();
      const std::size_t at = b.rfind("\"codigo\": ");
      o.code = o.run.status() != 200 || at == std::string::npos ? -o.run.status() : std::atoi(b.c_str() + at + 10);
      o.success = o.code == 0;
    }
    return o;
  }

  // The statements of `op`, from one run on `id` through a proxy that passes everything. The run
  // must succeed and store the change.
  std::vector<std::string> listing(Op op, int id) {
    kvtest::run_sql(db(), setup_sql(op, id) + "SELECT 1;");
    auto p = proxy();
    Outcome o = run(op, id, p->port());
    EXPECT_TRUE(p->wait_idle(kSettle));
    o.state = state(op, id);
    EXPECT_TRUE(o.success && o.state == stored(op)) << op_name(op) << " through a passing proxy " << o.describe();
    return p->statements();
  }

  // Runs every case at once, waits until its proxy has let everything through and the server has
  // ended every session, then reads what the case left in the database.
  void run_all(std::vector<Case> &cases) {
    std::vector<std::thread> threads;
    std::vector<char> settled(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
      threads.emplace_back([this, &c = cases[i], &settled = settled[i]] {
        c.outcome = run(c.op, c.id, c.proxy->port());
        settled = c.proxy->wait_idle(kSettle);
        c.outcome.state = state(c.op, c.id);
        if (c.proxy->acted()) c.outcome.waited = c.outcome.run.ended - c.proxy->reached_at();
      });
    for (auto &t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_TRUE(settled[i]) << cases[i].name() << ": the proxy never settled";
  }
};

TEST_P(StatementFaults, EveryStatementHeldInTurnIsAnsweredInTimeAndAsStored) {
  std::vector<Case> cases;
  int base = 1000;
  std::string setup;
  for (Op op : {Op::Save, Op::Removal, Op::Upload}) {
    const std::vector<std::string> statements = listing(op, base);
    ASSERT_FALSE(statements.empty()) << op_name(op);
    for (std::size_t i = 0; i < statements.size(); ++i) {
      Case c{op, base + 1 + static_cast<int>(i), static_cast<int>(i) + 1, statements[i], nullptr, {}};
      c.proxy = proxy({PgProxy::Action::Hold, c.statement, kHold, false});
      setup += setup_sql(op, c.id);
      cases.push_back(std::move(c));
    }
    base += 1000;
  }
  kvtest::run_sql(db(), setup + "SELECT 1;");
  run_all(cases);

  for (const Case &c : cases) {
    const Outcome &o = c.outcome;
    const std::vector<std::string> seen = c.proxy->statements();
    const std::string held = seen.size() >= static_cast<std::size_t>(c.statement) ? seen[c.statement - 1] : c.text;
    SCOPED_TRACE(std::string(op_name(c.op)) + " (id " + std::to_string(c.id) + ") holding statement " +
                 std::to_string(c.statement) + " \"" + one_line(held) + "\": " + o.describe());
    EXPECT_TRUE(c.proxy->acted()) << "the statement never came";
    if (o.success)
      EXPECT_EQ(o.state, stored(c.op)) << "answered success, but the change is not stored as it is";
    else {
      EXPECT_TRUE(plain_failure(c.op, o.code)) << "answered neither success nor a failure of its statements";
      EXPECT_EQ(o.state, unchanged(c.op)) << "answered failure, but the database changed";
    }
    if (is_commit(held)) {
      EXPECT_TRUE(o.success) << "a held COMMIT must be waited for";
      EXPECT_GE(o.waited, kHold) << "answered before the held COMMIT was let through";
    } else {
      const auto left = c.proxy->client_left_held_at();
      EXPECT_NE(left, std::chrono::steady_clock::time_point{}) << "the program never gave up on the held statement";
      EXPECT_LE(left - c.proxy->reached_at(), kAnswerBound) << "a held statement kept the request past its wait";
    }
  }
}

TEST_P(StatementFaults, ALostCommitIsAnsweredByItsOutcome) {
  enum Kind { kCommitted, kNotCommitted, kUnknown };
  struct Loss {
    Kind kind;
    PgProxy::Action action;
    bool refuse;
  } losses[] = {
      {kCommitted, PgProxy::Action::DropAfter, false},   // the server committed; the client never heard
      {kNotCommitted, PgProxy::Action::DropBefore, false},  // the COMMIT never reached the server
      {kUnknown, PgProxy::Action::DropAfter, true},      // committed, and no new connection can ask
  };
  std::vector<Case> cases;
  std::vector<Kind> kinds;
  int base = 5000;
  std::string setup;
  for (Op op : {Op::Save, Op::Upload}) {
    const std::vector<std::string> statements = listing(op, base);
    int commit = 0;
    for (std::size_t i = 0; i < statements.size(); ++i)
      if (is_commit(statements[i])) commit = static_cast<int>(i) + 1;
    ASSERT_NE(commit, 0) << op_name(op) << " sent no COMMIT";
    for (const Loss &l : losses) {
      Case c{op, base + 1 + static_cast<int>(cases.size()), commit, statements[commit - 1], nullptr, {}};
      c.proxy = proxy({l.action, commit, 0s, l.refuse});
      setup += setup_sql(op, c.id);
      cases.push_back(std::move(c));
      kinds.push_back(l.kind);
    }
    base += 1000;
  }
  kvtest::run_sql(db(), setup + "SELECT 1;");
  run_all(cases);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const Outcome &o = c.outcome;
    const char *what = kinds[i] == kCommitted ? "connection lost after the COMMIT"
                       : kinds[i] == kNotCommitted ? "connection lost before the COMMIT"
                                                   : "connection lost after the COMMIT, no new connection";
    SCOPED_TRACE(std::string(op_name(c.op)) + " (id " + std::to_string(c.id) + "), " + what + ": " + o.describe());
    EXPECT_TRUE(c.proxy->acted()) << "the COMMIT never came";
    switch (kinds[i]) {
      case kCommitted:
        EXPECT_TRUE(o.success) << "the change was committed";
        EXPECT_EQ(o.state, stored(c.op));
        break;
      case kNotCommitted:
        EXPECT_TRUE(plain_failure(c.op, o.code)) << "nothing was committed";
        EXPECT_EQ(o.state, unchanged(c.op));
        break;
      case kUnknown:
        if (c.op == Op::Upload) {
          EXPECT_EQ(o.code, 500);
          EXPECT_NE(o.run.body().find("08007"), std::string::npos) << "the answer does not say the outcome is unknown";
        } else {
          EXPECT_EQ(o.code, 2) << "the device must load the document again";
        }
        EXPECT_TRUE(o.state == stored(c.op) || o.state == unchanged(c.op)) << "stored other than once or not at all";
        break;
    }
  }
}

KV_INSTANTIATE_DB_TEST(StatementFaults);

}  // namespace
