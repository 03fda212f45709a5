#include "support/dbfixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/scratch.h"

namespace kvtest {

namespace {

std::mutex g_mu;

struct CmdResult {
  int status;
  std::string out;
};

CmdResult run_cmd(const std::string &cmd) {
  CmdResult r{-1, {}};
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

std::string scratch() {
  static std::string dir = make_scratch_dir("dbfixture");
  return dir;
}

std::string load_script() { return std::string(KV_SOURCE_DIR) + "/db/load.sh"; }

std::string pg_user() {
  const char *u = std::getenv("KV_DB_USER");
  return u && *u ? u : "sysdba";
}

// The PostgreSQL cluster of the test run, as support/pg_test_cluster.sh describes it in the build
// folder. Never the caller's PGHOST or PGPORT, which may name a cluster of the machine: at first use
// they are set to the test cluster's, so that every command the tests run (db/load.sh, psql, the
// programs lighttpd starts) goes there, and PGHOSTADDR and PGSERVICE, which would win over them,
// are removed.
struct Cluster {
  std::string host, port, socket_dir, folder;
  std::string why;  // why there is none, when there is none
};

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses: the
// state first, the parent's pid second, the start time twentieth. Empty when there is no such process.
std::vector<std::string> proc_stat_fields(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream rest(stat.substr(paren + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::map<std::string, std::string> read_state(const std::string &path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string state_file_of(long pid) {
  return std::string(KV_BINARY_DIR) + "/pg-test-cluster." + std::to_string(pid) + ".state";
}

// The cluster belongs to the ctest run (the start script's parent) and is named after it: the
// state file of the nearest ancestor of this process that has one, as long as that process is the
// one that wrote it (same start time), not a later one of the same pid. Two ctest runs in one
// build folder each find their own.
std::map<std::string, std::string> cluster_state() {
  for (long pid = getppid(); pid > 1;) {
    const std::vector<std::string> fields = proc_stat_fields(pid);
    if (fields.size() < 20) break;
    std::map<std::string, std::string> values = read_state(state_file_of(pid));
    if (!values.empty() && values["owner_start"] == fields[19]) return values;
    pid = std::atol(fields[1].c_str());
  }
  return {};
}

const Cluster &cluster() {
  static const Cluster c = [] {
    Cluster r;
    std::map<std::string, std::string> state = cluster_state();
    r.host = state["host"];
    r.port = state["port"];
    r.socket_dir = state["socket_dir"];
    r.folder = state["folder"];
    if (r.host.empty() || r.port.empty() || r.socket_dir.empty() || r.folder.empty()) {
      r = Cluster{};
      r.why = "no PostgreSQL test cluster: no complete " + state_file_of(getppid()) +
              " or one of another ancestor of this process (the test pg_test_cluster_start did not run in "
              "this ctest run, or could not make a cluster; see its output)";
      return r;
    }
    setenv("PGHOST", r.host.c_str(), 1);
    setenv("PGPORT", r.port.c_str(), 1);
    unsetenv("PGHOSTADDR");
    unsetenv("PGSERVICE");
    return r;
  }();
  return c;
}

std::string pg_host() { return cluster().host; }
std::string pg_port() { return cluster().port; }

// A command run as the postgres system user on the test cluster, over its socket in the cluster's
// own folder: postgres gets in there by its system name (peer), where over TCP it would need a
// password.
std::string as_postgres(const std::string &program) {
  return "runuser -u postgres -- env -u PGHOST -u PGHOSTADDR -u PGSERVICE " + program + " -h '" +
         cluster().socket_dir + "' -U postgres -p '" + pg_port() + "'";
}

std::string write_temp(const std::string &text) {
  static std::atomic<int> n{0};
  std::string path = scratch() + "sql-" + std::to_string(++n) + ".sql";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// psql as postgres running `sql` (from a file that postgres may read) in `database`.
std::string admin_psql(const std::string &database, const std::string &sql) {
  std::string file = write_temp(sql);
  chmod(file.c_str(), 0644);
  return as_postgres("psql") + " -X -q -v ON_ERROR_STOP=1 -d '" + database + "' -f '" + file + "'";
}

// Sections of the process's data-source file, by alias.
std::map<std::string, std::string> &sections() {
  static std::map<std::string, std::string> s;
  return s;
}

void rewrite_process_ini() {
  std::string text;
  for (auto &[alias, sec] : sections()) text += sec + "\n";
  const std::string path = process_odbc_ini();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

const std::vector<std::string> &db_backends() {
  static const std::vector<std::string> b{"sqlite", "postgres"};
  return b;
}

TDBParameters TestDatabase::params(TDBAccess kind) const {
  TDBParameters p;
  p.Alias = alias;
  p.Username = user;
  p.Password = password;
  p.Tipo = kind;
  return p;
}

std::string TestDatabase::connection_string() const {
  return "DSN=" + alias + ";UID=" + user + ";PWD=" + password;
}

bool postgres_available(std::string *why) {
  static int cached = -1;
  static std::string reason;
  std::lock_guard<std::mutex> lock(g_mu);
  if (cached < 0) {
    const Cluster &c = cluster();
    if (!c.why.empty()) {
      reason = c.why;
    } else if (run_cmd("pg_isready -q -h '" + c.socket_dir + "' -p '" + c.port + "'").status != 0) {
      // Its own socket: a server that answers there is the test cluster and no other.
      reason = "the PostgreSQL test cluster (port " + c.port + ", " + c.folder + ") does not answer";
    }
    cached = reason.empty() ? 1 : 0;
  }
  if (why) *why = reason;
  return cached == 1;
}

void ensure_postgres_role(const std::string &role, const std::string &password) {
  if (!postgres_available()) throw std::runtime_error("PostgreSQL is not reachable");
  std::string pw;
  for (char c : password) pw += c == '\'' ? std::string("''") : std::string(1, c);
  std::string sql = "SELECT format('CREATE ROLE %I LOGIN CREATEDB PASSWORD %L', '" + role + "', '" + pw +
                    "') WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + role + "') \\gexec\n" +
                    "ALTER ROLE \"" + role + "\" LOGIN PASSWORD '" + pw + "';\n";
  // Test processes run in parallel and each makes sure of the same roles: one at a time, under a
  // lock shared by every process, or two of them both see the role missing and both create it. Roles
  // belong to one cluster, so the lock is in the cluster's folder.
  const std::string lock = cluster().folder + "/roles.lock";
  CmdResult r = run_cmd("flock " + lock + " " + admin_psql("postgres", sql));
  if (r.status != 0) throw std::runtime_error("cannot create the role " + role + ": " + r.out);
}

void run_as_postgres(const std::string &sql, const std::string &database) {
  if (!postgres_available()) throw std::runtime_error("PostgreSQL is not reachable");
  CmdResult r = run_cmd(admin_psql(database, sql));
  if (r.status != 0) throw std::runtime_error("SQL as postgres failed: " + r.out);
}

std::string process_odbc_ini() { return scratch() + "odbc.ini"; }

std::string odbc_ini_section(const TestDatabase &db) {
  std::string s = "[" + db.alias + "]\n";
  if (db.backend == "sqlite") {
    // A generous busy timeout: the concurrency tests queue 50 writers on the one write lock, and
    // under the sanitizers on a small machine the queue can take longer than a server's usual 10 s.
    s += "Driver=SQLite3\nDatabase=" + db.database + "\nTimeout=60000\n";
  } else {
    s += "Driver=PostgreSQL Unicode\nServername=" + pg_host() + "\nPort=" + pg_port() + "\nDatabase=" + db.database +
         "\nUsername=" + db.user + "\nPassword=" + db.password + "\n";
  }
  return s;
}

std::string write_odbc_ini(const std::string &path, const std::vector<TestDatabase> &dbs) {
  std::string text;
  for (const auto &d : dbs) text += odbc_ini_section(d) + "\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

void add_raw_data_source(const std::string &path, const std::string &alias, const std::string &driver,
                         const std::string &extra_lines) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string sec = "[" + alias + "]\nDriver=" + driver + "\n" + extra_lines;
  if (!sec.empty() && sec.back() != '\n') sec += '\n';
  if (path == process_odbc_ini()) {
    sections()[alias] = sec;
    rewrite_process_ini();
  } else {
    std::ofstream(path, std::ios::binary | std::ios::app) << sec << "\n";
  }
}

TestDatabase create_test_database(const std::string &backend, bool with_demo, const std::string &tag) {
  static std::atomic<int> counter{0};
  TestDatabase db;
  db.backend = backend;
  std::string t;
  // ODBC data-source names are limited to 32 characters.
  for (char c : tag.substr(0, 12)) t += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  db.alias = "kvt_" + t + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  db.user = pg_user();
  db.password = DBobj::default_password().value;
  const std::string demo = with_demo ? " --demo" : "";
  if (backend == "sqlite") {
    db.database = scratch() + db.alias + ".db";
    CmdResult r = run_cmd("bash '" + load_script() + "' sqlite '" + db.database + "'" + demo);
    if (r.status != 0) throw std::runtime_error("cannot make the SQLite database: " + r.out);
  } else if (backend == "postgres") {
    std::string why;
    if (!postgres_available(&why)) throw std::runtime_error(why);
    db.database = db.alias;
    std::string pw;  // in single quotes for the shell
    for (char c : db.password) pw += c == '\'' ? std::string("'\\''") : std::string(1, c);
    CmdResult r = run_cmd("KV_DB_USER='" + db.user + "' KV_DB_DEFAULT_PASSWORD='" + pw + "' bash '" + load_script() +
                          "' postgres " + db.database + demo);
    if (r.status != 0) throw std::runtime_error("cannot make the PostgreSQL database: " + r.out);
  } else {
    throw std::runtime_error("unknown backend " + backend);
  }
  db.odbcini = process_odbc_ini();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    sections()[db.alias] = odbc_ini_section(db);
    rewrite_process_ini();
  }
  setenv("ODBCINI", db.odbcini.c_str(), 1);
  return db;
}

void drop_test_database(const TestDatabase &db) {
  if (db.backend == "sqlite") {
    std::error_code ec;
    std::filesystem::remove(db.database, ec);
  } else if (db.backend == "postgres" && !db.database.empty()) {
    run_cmd(as_postgres("dropdb") + " --if-exists --force " + db.database);
  }
}

static std::string psql_cmd(const TestDatabase &db) {
  return "PGPASSWORD='" + db.password + "' psql -X -q -A -t -v ON_ERROR_STOP=1 -h '" + pg_host() + "' -p '" +
         pg_port() + "' -U " + db.user +
         " -d " + db.database;
}

void run_sql_file(const TestDatabase &db, const std::string &file) {
  CmdResult r = db.backend == "sqlite" ? run_cmd("sqlite3 -bail '" + db.database + "' < '" + file + "'")
                                       : run_cmd(psql_cmd(db) + " -f '" + file + "'");
  if (r.status != 0) throw std::runtime_error("SQL failed: " + r.out);
}

void run_sql(const TestDatabase &db, const std::string &sql) { run_sql_file(db, write_temp(sql)); }

std::string query_value(const TestDatabase &db, const std::string &sql) {
  std::string file = write_temp(sql);
  CmdResult r = db.backend == "sqlite" ? run_cmd("sqlite3 -bail '" + db.database + "' < '" + file + "'")
                                       : run_cmd(psql_cmd(db) + " -f '" + file + "'");
  if (r.status != 0) throw std::runtime_error("SQL failed: " + r.out);
  std::string v = r.out.substr(0, r.out.find('\n'));
  auto bar = v.find('|');
  return bar == std::string::npos ? v : v.substr(0, bar);
}

void reject_changes(const TestDatabase &db, const std::string &table, const std::string &event) {
  if (db.backend == "postgres") {
    run_sql(db, "CREATE FUNCTION rechazo_" + event +
                    "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'rechazado'; END $$ LANGUAGE plpgsql;");
    run_sql(db, "CREATE TRIGGER t_" + event + " BEFORE " + event + " ON " + table +
                    " FOR EACH ROW EXECUTE FUNCTION rechazo_" + event + "();");
  } else {
    run_sql(db, "CREATE TRIGGER t_" + event + " BEFORE " + event + " ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'rechazado'); END;");
  }
}

void DbBackendTest::SetUp() {
  if (GetParam() == "postgres") {
    std::string why;
    if (!postgres_available(&why)) {
      const char *ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  db_ = create_test_database(GetParam(), with_demo(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
  made_ = true;
}

void DbBackendTest::TearDown() {
  if (made_) drop_test_database(db_);
}

std::string backend_test_name(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

void lose_connection(const TestDatabase &db, DBConn &conn) {
  if (db.backend == "postgres")
    run_sql(db, "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() and "
                "pid <> pg_backend_pid();");
  else
    conn.DeConnect();
}

}  // namespace kvtest
