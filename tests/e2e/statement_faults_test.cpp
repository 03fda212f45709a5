// Every action of the two programs on PostgreSQL (auditorias: /cargoDocumentos, /cargo listing and
// counting, /salvo_linea by article code and by barcode, /borro_linea; Tesavorin: an upload), each
// run straight as a CGI program whose data sources reach the server through a proxy that reads the
// protocol (support/pg_proxy.h), with every statement of theirs in turn held far past the request's
// wait, or its connection lost just before or just after it. It proves that:
//   - no statement, whichever driver call sends it (login, describe, catalog query, fetch, free...),
//     keeps a request waiting on a server that does not answer past the request's wait of 28 s,
//     except a COMMIT, which is waited for to the end and then answered with success;
//   - the answer says success exactly when the change is stored, and failure exactly when nothing
//     changed, whatever statement was held or lost: a unit whose session the server ended before
//     its COMMIT (the connection lost as the driver frees the statement that read the transaction
//     id, or a session idle in its transaction past the server's timeout) is no success;
//   - a read that answers success answers what a run that nothing disturbed answers: a lookup cut
//     or lost is the action's failure, never a made-up state or "no such article";
//   - a COMMIT whose connection is lost is answered by its outcome, learnt on a new connection,
//     asked again while the request may still wait (and, while the server has the transaction in
//     progress, for as long as a held COMMIT is waited for): success when it committed, failure
//     when it did not, and, when the outcome cannot be learnt, an answer that says so (auditorias:
//     the document changed, load it again; Tesavorin: 500 with SQLSTATE 08007), the change stored
//     once or not at all.
// Every case has its proxy, its process and its own document or entry (the reads share the demo's
// document 310, which nothing changes), and up to kConcurrent of them run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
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
// Programs run at once: the machine has few cores, and each program opens up to two sessions.
constexpr std::size_t kConcurrent = 40;

enum class Op { Documents, Listing, Count, Save, SaveByBarcode, Removal, Upload };
constexpr Op kAllOps[] = {Op::Documents, Op::Listing, Op::Count, Op::Save, Op::SaveByBarcode, Op::Removal, Op::Upload};

// Each operation's name; whether it only reads; what its rows read (see state()) once it stored its
// change, or when nothing changed; and what the answer of a run that nothing disturbed must hold
// for the cases to show anything (a device state that is not the 0 of a made-up answer, the
// article that the barcode names).
struct OpTexts {
  const char *name;
  bool read;
  const char *stored, *unchanged, *baseline_holds;
};
const OpTexts &texts(Op op) {
  static const OpTexts t[] = {
      {"/cargoDocumentos", true, "lines 3, device rows 1", "lines 3, device rows 1", "\"documento\": \"R-0042\""},
      {"/cargo todos=S", true, "lines 3, device rows 1", "lines 3, device rows 1", ",\"dispositivoEstado\": 1\r\n"},
      {"/cargo todos=N", true, "lines 3, device rows 1", "lines 3, device rows 1", ",\"dispositivoEstado\": 1\r\n"},
      {"save", false, "lines 1, header 3, device rows 1", "lines 0, header 0, device rows 0", "\"codigo\": 4411\r\n"},
      {"save by barcode", false, "lines 1, header 3, device rows 1", "lines 0, header 0, device rows 0",
       "\"codigo\": 4410\r\n"},
      {"removal", false, "lines 0, others 1", "lines 2, others 1", "\"codigo\": 0\r\n"},
      {"upload", false, "headers 1, lines 1", "headers 0, lines 0", "<Cuenta>4110</Cuenta>"},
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

std::string squeezed_upper(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) || c == ';'; }), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
bool is_commit(const std::string &s) { return squeezed_upper(s) == "COMMIT"; }

// The last statement that reads the unit's transaction id before its COMMIT (when the driver
// prepares it on the server: its execution); 0 when there is none. The driver sends next the
// COMMIT, or, for a statement prepared on the server, first the DEALLOCATE of its plan as the
// statement is freed.
int txid_statement(const std::vector<std::string> &statements) {
  int last = 0;
  for (std::size_t i = 0; i < statements.size(); ++i)
    if (statements[i].find("txid_current_if_assigned") != std::string::npos) last = static_cast<int>(i) + 1;
  return last;
}

// The answer of /cargo up to its log member, whose lines carry the time.
std::string before_the_log(const std::string &body) {
  const std::size_t p = body.find(",\"log\": [");
  return p == std::string::npos ? body : body.substr(0, p);
}

std::string all_of(const std::vector<std::string> &statements) {
  std::string s;
  for (std::size_t i = 0; i < statements.size(); ++i) s += "\n  " + std::to_string(i + 1) + ": " + one_line(statements[i]);
  return s;
}

struct Outcome {
  kvtest::CgiRun run;
  int code = -1;  // auditorias: the answer's error code; Tesavorin: the status
  bool success = false;
  std::string answer;  // the body, without what varies from run to run
  std::string state;   // what the database holds for the case's document or entry
  // What the proxy saw.
  std::vector<std::string> seen;
  bool came = false;  // the plan's statement came (a held one may end with its session, unreleased)
  std::chrono::steady_clock::time_point reached{}, client_left{};
  bool settled = false;
  std::string trouble;  // what kept the case from running, if anything
  // From the moment the proxy reached the statement of its plan to the end of the program.
  std::chrono::duration<double> waited{};

  std::string describe() const {
    return "answered code " + std::to_string(code) + " " + std::to_string(waited.count()) +
           " s after the statement came (" + std::to_string(run.elapsed.count()) + " s after the start); database: " +
           state + trouble + "\nanswer: " + one_line(run.out.substr(0, 900)) +
           "\nstandard error: " + one_line(run.err.substr(0, 900));
  }
};

struct Case {
  Op op;
  int id;
  PgProxy::Plan plan;
  std::string text;  // the text of the plan's statement in the listing
  Outcome outcome;

  std::string name() const {
    const char *action = plan.action == PgProxy::Action::Hold         ? "holding"
                         : plan.action == PgProxy::Action::DropBefore ? "connection lost before"
                         : plan.action == PgProxy::Action::DropAfter  ? "connection lost after"
                                                                      : "passing";
    // What the case's run sent, when the proxy read it before acting (not so for a drop before it).
    std::string held = text;
    if (plan.statement > 0 && outcome.seen.size() >= static_cast<std::size_t>(plan.statement) &&
        !outcome.seen[plan.statement - 1].empty())
      held = outcome.seen[plan.statement - 1];
    return std::string(op_name(op)) + " (id " + std::to_string(id) + "), " + action + " statement " +
           std::to_string(plan.statement) + " \"" + one_line(held) + "\"";
  }
};

// What a run that nothing disturbed did: its answer and its statements.
struct Baseline {
  std::string answer;
  std::vector<std::string> statements;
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
  // device for a removal, nothing for an upload (a new entry) or a read (the demo's document 310).
  static std::string setup_sql(Op op, int id) {
    const std::string n = std::to_string(id);
    switch (op) {
      case Op::Save:
      case Op::SaveByBarcode:
        return "INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (" + n + ", 0, 27, 'F-" + n +
               "', '2023-01-19');";
      case Op::Removal:
        return "INSERT INTO auditoriaCabezal (codigo, estado, cliente, numero, fecha) VALUES (" + n + ", 3, 27, 'F-" + n +
               "', '2023-01-19');"
               "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) "
               "VALUES (" + n + ", 1, 3, 4411, 'C2', 2, 'PDA01', 'B-02'), (" + n + ", 2, 3, 4411, 'C2', 1, 'PDA01', 'B-02'), (" +
               n + ", 3, 3, 4411, 'C2', 4, 'PDA02', 'B-02');";
      default:
        return "";
    }
  }

  // The database's state for a case, and the states of a change stored and of nothing changed.
  std::string state(Op op, int id) {
    const std::string n = std::to_string(id);
    switch (op) {
      case Op::Documents:
      case Op::Listing:
      case Op::Count:
        return kvtest::query_value(db(), "SELECT 'lines ' || (SELECT count(*) FROM auditoriaPickeos WHERE codigo = 310) || "
                                         "', device rows ' || (SELECT count(*) FROM KRV00040 WHERE codigo = 310);");
      case Op::Save:
      case Op::SaveByBarcode:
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
  // A failure as the program answers it when a connection or a statement fails or its server does
  // not answer.
  static bool plain_failure(Op op, int code) { return op == Op::Upload ? code == 500 : code == 400 || code == 404; }

  static int server_port() {
    const char *p = std::getenv("PGPORT");
    return p && *p ? std::atoi(p) : 5432;
  }
  static std::string server_host() {
    const char *h = std::getenv("PGHOST");
    return h && *h && *h != '/' ? h : "localhost";
  }

  // Runs `op` on `id` once, its data sources on the proxy at `port`, in a folder of its own that
  // holds the program (a link, so that the folder is the program's) and its files.
  Outcome run(Op op, int id, int port) {
    const std::string program = op == Op::Upload ? "Tesavorin" : "auditorias";
    std::string folder = std::string("faults_") + op_name(op) + "_" + std::to_string(id);
    std::replace_if(folder.begin(), folder.end(), [](unsigned char c) { return !std::isalnum(c) && c != '_'; }, '_');
    const std::string dir = kvtest::make_scratch_dir(folder);
    std::error_code ec;
    std::filesystem::create_hard_link(std::string(KV_BINARY_DIR) + "/bin/" + program, dir + program, ec);
    if (ec) std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/bin/" + program, dir + program);
    std::string source = "Driver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" + std::to_string(port) +
                         "\nDatabase=" + db().database + "\nSSLmode=disable\nCommLog=0\nDebug=0\n";
    std::ofstream(dir + "odbc.ini") << "[kvproxy]\n" << source << "\n[TESAVORIN]\n" << source;
    std::ofstream(dir + "site.cfg") << "DBALIASDEPOSITO=kvproxy\r\nDBALIAS=kvproxy\r\n";

    std::vector<std::string> env{"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=", "ODBCINI=" + dir + "odbc.ini",
                                 "KV_REGISTRY_DIR=" + dir + "registry", "HOME=" + dir, "PATH=/usr/bin:/bin"};
    const std::string n = std::to_string(id);
    std::string body;
    if (op == Op::Upload) {
      const std::string boundary = "kvfaultsboundary";
      body = "--" + boundary +
             "\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"XX2301.csv\"\r\n"
             "Content-Type: text/plain\r\n\r\n"
             "1,2,0,2\r\n5,4110,1,,,,," + n + ",,R" + n + ",0,1500,,,,,,,,17/08/2021,30/09/2021\r\n"
             "\r\n--" + boundary + "--\r\n";
      env.insert(env.end(), {"REQUEST_METHOD=POST", "PATH_INFO=/", "SCRIPT_NAME=/cgi-bin/Tesavorin",
                             "CONTENT_TYPE=multipart/form-data; boundary=" + boundary,
                             "KV_TESAVORIN_PASSWORD=" + password(), "KV_FALLBACK_DIR=" + dir});
    } else {
      // The README's session: the device's documents, the lines of one, a line counted (by the
      // article's code or by its barcode) and removed again, each on the case's document.
      std::string path;
      switch (op) {
        case Op::Documents: path = "/cargoDocumentos"; break;
        case Op::Listing: path = "/cargo", body = "codigo=310&todos=S"; break;
        case Op::Count: path = "/cargo", body = "codigo=310&todos=N"; break;
        case Op::Save:
          path = "/salvo_linea", body = "codigo=" + n + "&articuloCodigo=4411&cantidad=3&ubicacion=b-02&caja=C2";
          break;
        case Op::SaveByBarcode:
          path = "/salvo_linea",
          body = "codigo=" + n + "&articulo=7790001000011&clienteNombre=Acme&cantidad=3&ubicacion=b-02&caja=C2";
          break;
        case Op::Removal: path = "/borro_linea", body = "codigo=" + n + "&articuloCodigo=4411&ubicacion=b-02"; break;
        case Op::Upload: break;
      }
      env.insert(env.end(), {"PATH_INFO=" + path, "SCRIPT_NAME=/cgi-bin/auditorias", "HTTP_COOKIE=dispositivo=PDA01",
                             "KV_LOG_FILE=" + dir + "log.txt", "KV_DB_DEFAULT_PASSWORD=" + password()});
      if (op == Op::Documents)
        env.push_back("REQUEST_METHOD=GET");
      else
        env.insert(env.end(), {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"});
    }
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));

    Outcome o;
    o.run = kvtest::run_cgi(dir + program, dir, env, body);
    o.answer = before_the_log(o.run.body());
    if (op == Op::Upload) {
      // The entry's answer names it: the cases' answers are compared without it.
      const std::string entry = "<Id>" + n + "</Id>";
      const std::size_t at = o.answer.find(entry);
      if (at != std::string::npos) o.answer.replace(at, entry.size(), "<Id></Id>");
      o.code = o.run.status();
      o.success = o.code == 200;
    } else {
      // The error members close the answer (before /cargo's log); a saved line's article, a listed
      // document or article have codes of their own before them.
      const std::size_t at = o.answer.rfind("\"codigo\": ");
      o.code = o.run.status() != 200 || at == std::string::npos ? -o.run.status() : std::atoi(o.answer.c_str() + at + 10);
      o.success = o.code == 0;
    }
    return o;
  }

  // One run of `op` on `id` through a proxy that passes everything: its answer and statements. The
  // run must succeed, store the change, and answer what the cases need.
  Baseline baseline(Op op, int id) {
    kvtest::run_sql(db(), setup_sql(op, id) + "SELECT 1;");
    PgProxy p(server_host(), server_port());
    Outcome o = run(op, id, p.port());
    EXPECT_TRUE(p.wait_idle(kSettle));
    o.state = state(op, id);
    EXPECT_TRUE(o.success && o.state == stored(op)) << op_name(op) << " through a passing proxy " << o.describe();
    EXPECT_NE(o.answer.find(texts(op).baseline_holds), std::string::npos)
        << op_name(op) << " through a passing proxy " << o.describe();
    return {o.answer, p.statements()};
  }

  // A case of `op` on `id` with its plan, starting from what setup_sql() gives, added to `setup`.
  static void add_case(std::vector<Case> &cases, std::string &setup, Op op, int id, PgProxy::Plan plan,
                       const std::vector<std::string> &statements) {
    setup += setup_sql(op, id);
    const std::string text = plan.statement >= 1 && static_cast<std::size_t>(plan.statement) <= statements.size()
                                 ? statements[plan.statement - 1]
                                 : std::string();
    cases.push_back({op, id, plan, text, {}});
  }

  // Runs the cases, up to kConcurrent at once, each through a proxy with its plan; waits until the
  // proxy has let everything through and the server has ended every session, then reads what the
  // case left in the database.
  void run_all(std::vector<Case> &cases) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < std::min(cases.size(), kConcurrent); ++w)
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < cases.size();) {
          Case &c = cases[i];
          Outcome &o = c.outcome;
          try {
            PgProxy p(server_host(), server_port(), c.plan);
            o = run(c.op, c.id, p.port());
            o.settled = p.wait_idle(kSettle);
            o.state = state(c.op, c.id);
            o.seen = p.statements();
            o.reached = p.reached_at();
            o.came = o.reached != std::chrono::steady_clock::time_point{};
            o.client_left = p.client_left_held_at();
            if (o.came) o.waited = o.run.ended - o.reached;
          } catch (const std::exception &e) {
            o.trouble = std::string("; the case could not run: ") + e.what();
          }
        }
      });
    for (auto &t : workers) t.join();
  }

  // The answer of a case agrees with what the database holds, and a success answers as the run
  // that nothing disturbed did. `must_come`: the plan's statement must have come.
  static void expect_answer_as_stored(const Case &c, const Baseline &b, bool must_come = true) {
    const Outcome &o = c.outcome;
    EXPECT_TRUE(o.trouble.empty());
    EXPECT_TRUE(o.settled) << "the proxy never settled";
    if (must_come) {
      EXPECT_TRUE(o.came) << "the statement never came";
    }
    if (o.success) {
      EXPECT_EQ(o.state, stored(c.op)) << "answered success, but the change is not stored as it is";
      EXPECT_EQ(o.answer, b.answer) << "answered success, but not what a run that nothing disturbed answers";
    } else {
      EXPECT_TRUE(plain_failure(c.op, o.code)) << "answered neither success nor a failure of its statements";
      EXPECT_EQ(o.state, unchanged(c.op)) << "answered failure, but the database changed";
    }
  }
};

TEST_P(StatementFaults, EveryStatementHeldInTurnIsAnsweredInTimeAndAsStored) {
  std::vector<Case> cases;
  std::vector<Baseline> baselines;
  int base = 1000;
  std::string setup;
  for (Op op : {Op::Listing, Op::Count, Op::Save, Op::SaveByBarcode, Op::Removal, Op::Upload}) {
    baselines.push_back(baseline(op, base));
    const std::vector<std::string> &statements = baselines.back().statements;
    ASSERT_FALSE(statements.empty()) << op_name(op);
    for (std::size_t i = 0; i < statements.size(); ++i)
      add_case(cases, setup, op, base + 1 + static_cast<int>(i), {PgProxy::Action::Hold, static_cast<int>(i) + 1, kHold},
               statements);
    base += 1000;
  }
  kvtest::run_sql(db(), setup + "SELECT 1;");
  run_all(cases);

  for (const Case &c : cases) {
    const Outcome &o = c.outcome;
    SCOPED_TRACE(c.name() + ": " + o.describe());
    expect_answer_as_stored(c, baselines[(c.id - 1000) / 1000]);
    if (is_commit(c.text)) {
      EXPECT_TRUE(o.success) << "a held COMMIT must be waited for";
      EXPECT_GE(o.waited, kHold) << "answered before the held COMMIT was let through";
    } else {
      EXPECT_NE(o.client_left, std::chrono::steady_clock::time_point{}) << "the program never gave up on the held statement";
      EXPECT_LE(o.client_left - o.reached, kAnswerBound) << "a held statement kept the request past its wait";
    }
  }
}

// A connection lost just before or just after any statement: the lookups that an action swallows
// (the device's last operation, the article of a barcode) included, and the free of the statement
// that read the transaction id, after which the server has ended the unit's session and a COMMIT
// has nothing left to commit.
TEST_P(StatementFaults, EveryStatementsConnectionLostInTurnIsAnsweredAsStored) {
  std::vector<Case> cases;
  std::vector<Baseline> baselines;
  int base = 10000;
  std::string setup;
  for (Op op : kAllOps) {
    baselines.push_back(baseline(op, base));
    const std::vector<std::string> &statements = baselines.back().statements;
    ASSERT_FALSE(statements.empty()) << op_name(op);
    if (!texts(op).read) {
      const int txid = txid_statement(statements);
      ASSERT_NE(txid, 0) << op_name(op) << " read no transaction id:" << all_of(statements);
      ASSERT_LT(static_cast<std::size_t>(txid), statements.size()) << op_name(op) << all_of(statements);
      // A transaction id's statement prepared on the server is freed with a DEALLOCATE of its plan,
      // a statement of its own before the COMMIT, and so among the cases.
      if (statements[txid - 1].rfind("execute: ", 0) == 0) {
        EXPECT_NE(squeezed_upper(statements[txid]).find("DEALLOCATE"), std::string::npos)
            << op_name(op) << ": the statement after the transaction id's is not the free of its plan:"
            << all_of(statements);
      }
    }
    int id = base;
    for (std::size_t i = 0; i < statements.size(); ++i)
      for (PgProxy::Action a : {PgProxy::Action::DropBefore, PgProxy::Action::DropAfter})
        add_case(cases, setup, op, ++id, {a, static_cast<int>(i) + 1}, statements);
    base += 1000;
  }
  kvtest::run_sql(db(), setup + "SELECT 1;");
  run_all(cases);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name() + ": " + c.outcome.describe());
    expect_answer_as_stored(c, baselines[(c.id - 10000) / 1000]);
  }
}

// The server itself ends a unit's session between the read of its transaction id and its COMMIT:
// its login idles in a transaction for at most 1 s, and the statement that comes next (the free of
// the transaction id's statement where the driver prepared it on the server, else the COMMIT) is
// held 2 s. The setting is the login's in this test's database alone, so that the other tests on
// the cluster keep theirs.
TEST_P(StatementFaults, AUnitWhoseSessionTheServerEndedBeforeItsCommitIsNoSuccess) {
  // The setting, for one login in this test's database, while the object lives.
  struct IdleLimit {
    std::string in;  // "ROLE ... IN DATABASE ..."
    IdleLimit(const std::string &role, const std::string &database)
        : in("ALTER ROLE \"" + role + "\" IN DATABASE \"" + database + "\" ") {
      kvtest::run_as_postgres(in + "SET idle_in_transaction_session_timeout = '1s';");
    }
    ~IdleLimit() {
      try {
        kvtest::run_as_postgres(in + "RESET idle_in_transaction_session_timeout;");
      } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
      }
    }
    IdleLimit(const IdleLimit &) = delete;
    IdleLimit &operator=(const IdleLimit &) = delete;
  };
  std::vector<Case> cases;
  std::vector<Baseline> baselines;
  int base = 20000;
  std::string setup;
  const Op ops[] = {Op::Save, Op::Removal, Op::Upload};
  for (Op op : ops) {
    baselines.push_back(baseline(op, base));
    const int txid = txid_statement(baselines.back().statements);
    ASSERT_NE(txid, 0) << op_name(op) << " read no transaction id:" << all_of(baselines.back().statements);
    add_case(cases, setup, op, base + 1, {PgProxy::Action::Hold, txid + 1, 2s}, baselines.back().statements);
    base += 1000;
  }
  kvtest::run_sql(db(), setup + "SELECT 1;");
  {
    // auditorias' login and Tesavorin's.
    IdleLimit auditorias(DBobj::default_user(), db().database), tesavorin("tesavorin", db().database);
    run_all(cases);
  }

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name() + ": " + c.outcome.describe());
    // On a loaded machine the server may end the session at an earlier pause of the unit, before
    // the held statement: the answer must agree with the database all the same.
    expect_answer_as_stored(c, baselines[(c.id - 20000) / 1000], false);
  }
}

TEST_P(StatementFaults, ALostCommitIsAnsweredByItsOutcome) {
  enum Kind { kCommitted, kNotCommitted, kUnknown };
  struct Loss {
    Kind kind;
    PgProxy::Plan plan;  // its statement: the COMMIT
    const char *what;
  } losses[] = {
      {kCommitted, {PgProxy::Action::DropAfter}, "the server committed; the client never heard"},
      {kNotCommitted, {PgProxy::Action::DropBefore}, "the COMMIT never reached the server"},
      {kUnknown, {PgProxy::Action::DropAfter, 0, 0s, true}, "committed, and no new connection can ask"},
      // A server that takes new connections again after a while is asked until it answers.
      {kCommitted, {PgProxy::Action::DropAfter, 0, 0s, true, 3s}, "committed, and new connections refused for 3 s"},
      // The server has the transaction in progress until the COMMIT reaches it, past the request's
      // wait: the outcome is waited for as a held COMMIT is.
      {kCommitted, {PgProxy::Action::HoldWithoutClient, 0, kHold}, "the client lost, the COMMIT reaching the server late"},
  };
  std::vector<Case> cases;
  std::vector<const Loss *> of_case;
  int base = 30000;
  std::string setup;
  for (Op op : {Op::Save, Op::Upload}) {
    const std::vector<std::string> statements = baseline(op, base).statements;
    int commit = 0;
    for (std::size_t i = 0; i < statements.size(); ++i)
      if (is_commit(statements[i])) commit = static_cast<int>(i) + 1;
    ASSERT_NE(commit, 0) << op_name(op) << " sent no COMMIT:" << all_of(statements);
    for (const Loss &l : losses) {
      PgProxy::Plan plan = l.plan;
      plan.statement = commit;
      add_case(cases, setup, op, base + 1 + static_cast<int>(cases.size()), plan, statements);
      of_case.push_back(&l);
    }
    base += 1000;
  }
  kvtest::run_sql(db(), setup + "SELECT 1;");
  run_all(cases);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const Outcome &o = c.outcome;
    SCOPED_TRACE(std::string(op_name(c.op)) + " (id " + std::to_string(c.id) + "), " + of_case[i]->what + ": " +
                 o.describe());
    EXPECT_TRUE(o.trouble.empty());
    EXPECT_TRUE(o.came) << "the COMMIT never came";
    switch (of_case[i]->kind) {
      case kCommitted:
        EXPECT_TRUE(o.success) << "the change was committed";
        EXPECT_EQ(o.state, stored(c.op));
        if (c.plan.action == PgProxy::Action::HoldWithoutClient) {
          EXPECT_GE(o.waited, kHold) << "answered before the COMMIT reached the server";
        }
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
