// Which database a data-source name reaches is unixODBC's own decision: the layer reaches the one
// that `isql` reaches under the same user and environment, in the cases where a reading of the ini
// files of one's own would differ. Also what the driver manager's trace and the error lines show.
//
// Each case runs in processes of its own started with the case's environment (isql, and this test
// program for the layer's side), some as `nobody`, so that the user's passwd home, file permissions
// and the environment are the case's own and never the machine's. A process of its own, as a web
// server starts the programs: the driver manager's library keeps the system folder it saw first,
// and a sanitizer build loads the drivers, which read it, before any test runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/failure.h"
#include "platform/odbc.h"
#include "support/scratch.h"

namespace {

constexpr uid_t kNobody = 65534;
const char *const kDsn = "KVWHICH";

TDBParameters which_params() {
  TDBParameters p;
  p.Alias = kDsn;
  p.Tipo = BDFireDac;
  return p;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The layer's side of a case, run in this program started anew with KV_TEST_LAYER_SIDE set to the
// action: "reach" writes the name of the database reached on descriptor 3 (standard output carries
// the test framework's lines), "connect" only connects, "write" tries to write and reports the
// failure as the programs do. The exit status is 0 when it did so.
const char *const kSideVariable = "KV_TEST_LAYER_SIDE";

int layer_side(const std::string &action) {
  DBConn c;
  TDBParameters p = which_params();
  if (action == "connect") {
    p.Username = "someone";
    p.Password = "pa;ss}w{ord;TAIL-OF-IT";
  }
  if (!c.Connect(p)) return 1;
  TKorQuery q(&c);
  if (action == "write") {
    q.SQL().Add("insert into which values ('x')");
    try {
      q.ExecSQL();
    } catch (const std::exception &e) {
      kv::report_failure("storing", e);
    }
  } else if (action == "reach") {
    q.SQL().Add("select name from which");
    q.SetActive(true);
    const std::string name = q.Fields()[0].AsString();
    if (::write(3, name.data(), name.size()) != static_cast<ssize_t>(name.size())) return 2;
  }
  return 0;
}

class LayerSide : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *action = std::getenv(kSideVariable);
    if (!action) return;
    int rc = 97;
    try {
      rc = layer_side(action);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
};

[[maybe_unused]] ::testing::Environment *const kLayerSide = ::testing::AddGlobalTestEnvironment(new LayerSide);

// Starts this program anew for the layer's side; returns only when it cannot.
int exec_layer_side(const char *action) {
  ::setenv(kSideVariable, action, 1);
  ::dup2(1, 3);
  ::dup2(::open("/dev/null", O_WRONLY), 1);
  ::execl("/proc/self/exe", "odbc_datasource_test", "--gtest_filter=OdbcDataSource.*", static_cast<char *>(nullptr));
  return 98;
}

class OdbcDataSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = kvtest::make_scratch_dir("odbc_datasource");
    ::chmod(dir_.c_str(), 0755);
    // The system folder of the driver manager: the machine's driver list, the case's data sources.
    std::ofstream(dir_ + "odbcinst.ini") << slurp("/etc/odbcinst.ini");
    // One database per place a lookup could end up in, each telling its own name.
    for (const char *name : {"user", "system", "home", "first", "second", "odd{1};x}"})
      make_database(dir_ + name + ".db", name);
  }

  static void make_database(const std::string &path, const std::string &name) {
    const std::string cmd = "sqlite3 '" + path + "' \"create table which(name text); insert into which values('" +
                            name + "');\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  struct Env {
    std::string odbcini;  // "" leaves ODBCINI unset
    std::string home;     // HOME
    bool as_nobody = false;
  };

  // Runs `body` (which starts a program) in a child process with the case's environment and user;
  // returns what it wrote on its standard output and, in `err`, on its standard error.
  static std::string in_child(const Env &env, const std::function<int()> &body, std::string *err = nullptr) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      ::setenv("ODBCSYSINI", dir_.c_str(), 1);
      ::unsetenv("ODBCINSTINI");
      if (env.odbcini.empty())
        ::unsetenv("ODBCINI");
      else
        ::setenv("ODBCINI", env.odbcini.c_str(), 1);
      ::setenv("HOME", env.home.c_str(), 1);
      if (env.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(99);
      ::_exit(body());
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    std::string out, errors;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<size_t>(n));
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (err) *err = errors;
    return out;
  }

  // The name of the database that the layer reaches through the data source; "" when it reaches none.
  static std::string reached_by_layer(const Env &env, std::string *err) {
    return in_child(env, [] { return exec_layer_side("reach"); }, err);
  }

  // The same as the driver manager's own tool reaches it.
  static std::string reached_by_isql(const Env &env) {
    std::string out = in_child(env, [] {
      FILE *in = std::tmpfile();
      std::fputs("select name from which\n", in);
      std::rewind(in);
      ::dup2(::fileno(in), 0);
      ::execlp("isql", "isql", "-b", "-d|", kDsn, static_cast<char *>(nullptr));
      return 98;
    });
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  static std::string write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + name, std::ios::binary | std::ios::trunc) << text;
    ::chmod((dir_ + name).c_str(), 0644);
    return dir_ + name;
  }
  static std::string section(const std::string &lines) { return "[" + std::string(kDsn) + "]\n" + lines; }
  static std::string db(const std::string &name) { return "Database=" + dir_ + name + ".db\n"; }

  static std::string dir_;
};

std::string OdbcDataSource::dir_;

TEST_F(OdbcDataSource, ReachesTheDatabaseTheDriverManagerReaches) {
  if (std::system("command -v isql >/dev/null 2>&1") != 0) GTEST_SKIP() << "isql (unixodbc) is not installed";
  const bool root = ::geteuid() == 0;
  const std::string home = dir_ + "home/";
  ::mkdir(home.c_str(), 0755);
  struct Case {
    const char *what;
    std::string user_ini, system_ini;  // data-source files ("" for none)
    std::string home_ini;              // $HOME/.odbc.ini
    bool odbcini_set;                  // ODBCINI names the user file
    bool as_nobody;                    // needs a user other than root (and its passwd home)
    std::string expected;
  };
  const std::string sqlite = "Driver=SQLite3\n";
  const std::vector<Case> cases = {
      {"the user's data source wins over the system's", section(sqlite + db("user")),
       section(sqlite + db("system")), "", true, false, "user"},
      {"HOME is not the passwd home: the passwd home counts", "", section(sqlite + db("system")),
       section(sqlite + db("home")), false, true, "system"},
      {"ODBCINI names a file the user cannot write: it is ignored", section(sqlite + db("user")),
       section(sqlite + db("system")), "", true, true, "system"},
      {"a user section without a driver", section(db("user")), section(sqlite + db("system")), "", true, false,
       "user"},
      {"a key given twice", section(sqlite + db("first") + db("second")), "", "", true, false, "first"},
      {"a database path holding braces and a semicolon", section(sqlite + db("odd{1};x}")), "", "", true, false,
       "odd{1};x}"},
      {"registered nowhere", "[OTHER]\n" + sqlite + db("user"), "", "", true, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody && !root) {
      std::printf("[  SKIPPED ] %s: needs root to run as nobody\n", c.what);
      continue;
    }
    Env env;
    env.odbcini = c.odbcini_set ? write("user.ini", c.user_ini) : "";
    env.home = home;
    env.as_nobody = c.as_nobody;
    write("odbc.ini", c.system_ini);
    write("home/.odbc.ini", c.home_ini);
    const std::string by_isql = reached_by_isql(env);
    EXPECT_EQ(by_isql, c.expected) << "the case does not show what it means to";
    std::string err;
    EXPECT_EQ(reached_by_layer(env, &err), by_isql) << err;
  }
}

// The login goes to the driver manager as SQLConnect's arguments: its trace shows no part of the
// password, however it is written.
TEST_F(OdbcDataSource, TraceShowsNoPartOfThePassword) {
  // The driver manager cuts the trace file's name at 64 characters: a short folder of its own.
  char folder[] = "/tmp/kvtrace-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string trace = std::string(folder) + "/trace.log";
  std::ofstream(dir_ + "odbcinst.ini", std::ios::app) << "\n[ODBC]\nTrace=Yes\nTraceFile=" << trace << "\n";
  Env env;
  env.odbcini = write("user.ini", section("Driver=SQLite3\n" + db("user")));
  env.home = dir_;
  std::string err;
  in_child(env, [] { return exec_layer_side("connect"); }, &err);
  std::ofstream(dir_ + "odbcinst.ini", std::ios::trunc) << slurp("/etc/odbcinst.ini");
  EXPECT_EQ(err, "");
  const std::string log = slurp(trace);
  EXPECT_NE(log.find("Connect.c]"), std::string::npos) << "no trace was written";
  EXPECT_NE(log.find("someone"), std::string::npos);
  for (const char *part : {"TAIL", "w{ord", "ss}", "pa;"}) EXPECT_EQ(log.find(part), std::string::npos) << part;
  std::remove(trace.c_str());
  ::rmdir(folder);
}

// The errors an operator must act on name the file: a system data-source file the user cannot read
// (the driver manager only says the name was not found), and a database the user cannot write.
TEST_F(OdbcDataSource, ErrorLinesNameTheFileToActOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  Env env;
  env.home = dir_ + "nobody/";  // the programs' settings store lives there
  ::mkdir(env.home.c_str(), 0755);
  ASSERT_EQ(::chown(env.home.c_str(), kNobody, kNobody), 0);
  env.as_nobody = true;

  const std::string system_ini = write("odbc.ini", section("Driver=SQLite3\n" + db("system")));
  ::chmod(system_ini.c_str(), 0600);
  // The line also says where the administrator's password came from, never what it is.
  std::string err;
  in_child(env, [] {
    ::unsetenv("KV_DB_DEFAULT_PASSWORD");
    return exec_layer_side("reach");
  }, &err);
  EXPECT_NE(err.find(": connecting to the data source KVWHICH as sysdba: "), std::string::npos) << err;
  EXPECT_NE(err.find("Data source name not found"), std::string::npos) << err;
  EXPECT_NE(err.find(system_ini + " cannot be read by this user (uid 65534)"), std::string::npos) << err;
  EXPECT_NE(err.find("; password from the built-in default of KV_DB_DEFAULT_PASSWORD"), std::string::npos) << err;
  EXPECT_EQ(err.find("plumvine4"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  in_child(env, [] {
    ::setenv("KV_DB_DEFAULT_PASSWORD", "Given;Secret", 1);
    return exec_layer_side("reach");
  }, &err);
  EXPECT_NE(err.find("; password from KV_DB_DEFAULT_PASSWORD"), std::string::npos) << err;
  EXPECT_EQ(err.find("Secret"), std::string::npos) << err;

  ::chmod(system_ini.c_str(), 0644);  // the database file stays root's, so nobody cannot write it
  in_child(env, [] { return exec_layer_side("write"); }, &err);
  EXPECT_NE(err.find(": storing: [SQLSTATE "), std::string::npos) << err;
  EXPECT_NE(err.find("; data source KVWHICH, database " + dir_ + "system.db; statement: insert into which"),
            std::string::npos)
      << err;
}

}  // namespace
