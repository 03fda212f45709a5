#include "platform/odbc.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/datetime.h"
#include "platform/dynlib.h"
#include "platform/failure.h"
#include "platform/server_wait.h"
#include "platform/text.h"

namespace kv {

namespace {

// The driver manager's functions, resolved from libodbc on the first database operation: a request
// that never connects does not pay for loading it (and libltdl) at start. Each member has the type
// of the header's declaration, so a signature that does not match fails to compile.
struct OdbcApi {
  decltype(&::SQLAllocHandle) SQLAllocHandle;
  decltype(&::SQLConnect) SQLConnect;
  decltype(&::SQLDescribeCol) SQLDescribeCol;
  decltype(&::SQLDisconnect) SQLDisconnect;
  decltype(&::SQLDriverConnect) SQLDriverConnect;
  decltype(&::SQLEndTran) SQLEndTran;
  decltype(&::SQLExecDirect) SQLExecDirect;
  decltype(&::SQLExecute) SQLExecute;
  decltype(&::SQLFetch) SQLFetch;
  decltype(&::SQLFreeHandle) SQLFreeHandle;
  decltype(&::SQLFreeStmt) SQLFreeStmt;
  decltype(&::SQLGetConnectAttr) SQLGetConnectAttr;
  decltype(&::SQLGetData) SQLGetData;
  decltype(&::SQLGetDiagRec) SQLGetDiagRec;
  decltype(&::SQLGetInfo) SQLGetInfo;
  decltype(&::SQLNumResultCols) SQLNumResultCols;
  decltype(&::SQLPrepare) SQLPrepare;
  decltype(&::SQLRowCount) SQLRowCount;
  decltype(&::SQLSetConnectAttr) SQLSetConnectAttr;
  decltype(&::SQLSetEnvAttr) SQLSetEnvAttr;
  decltype(&::SQLSetStmtAttr) SQLSetStmtAttr;
  decltype(&::SQLTables) SQLTables;
};

const OdbcApi &load_odbc() {
  const auto &load = load_api_once<OdbcApi>(
      "libodbc.so.2", "ODBC",
      [](DynamicLibrary &lib, OdbcApi &a) {
        lib.get("SQLAllocHandle", a.SQLAllocHandle)
            .get("SQLConnect", a.SQLConnect)
            .get("SQLDescribeCol", a.SQLDescribeCol)
            .get("SQLDisconnect", a.SQLDisconnect)
            .get("SQLDriverConnect", a.SQLDriverConnect)
            .get("SQLEndTran", a.SQLEndTran)
            .get("SQLExecDirect", a.SQLExecDirect)
            .get("SQLExecute", a.SQLExecute)
            .get("SQLFetch", a.SQLFetch)
            .get("SQLFreeHandle", a.SQLFreeHandle)
            .get("SQLFreeStmt", a.SQLFreeStmt)
            .get("SQLGetConnectAttr", a.SQLGetConnectAttr)
            .get("SQLGetData", a.SQLGetData)
            .get("SQLGetDiagRec", a.SQLGetDiagRec)
            .get("SQLGetInfo", a.SQLGetInfo)
            .get("SQLNumResultCols", a.SQLNumResultCols)
            .get("SQLPrepare", a.SQLPrepare)
            .get("SQLRowCount", a.SQLRowCount)
            .get("SQLSetConnectAttr", a.SQLSetConnectAttr)
            .get("SQLSetEnvAttr", a.SQLSetEnvAttr)
            .get("SQLSetStmtAttr", a.SQLSetStmtAttr)
            .get("SQLTables", a.SQLTables);
      },
      [](OdbcApi &) {});
  if (!load.error.empty()) throw TOdbcError(load.error, "IM003", 0);
  return load.api;
}

// A statement takes several calls: once loaded, the table is reached through a plain pointer.
const OdbcApi &odbc() {
  static const OdbcApi *const api = &load_odbc();
  return *api;
}

// The driver manager's configuration library (libodbcinst, which libodbc itself loads): its lookup
// of the data sources and the folder of the system's files, as the driver manager sees them.
struct OdbcInstApi {
  decltype(&::SQLGetPrivateProfileString) SQLGetPrivateProfileString;
  char *(*odbcinst_system_file_path)(char *buffer);
  char *(*odbcinst_system_file_name)(char *buffer);
};

const OdbcInstApi *odbcinst() {
  const auto &load = load_api_once<OdbcInstApi>(
      "libodbcinst.so.2", "ODBC installer",
      [](DynamicLibrary &lib, OdbcInstApi &a) {
        lib.get("SQLGetPrivateProfileString", a.SQLGetPrivateProfileString)
            .get("odbcinst_system_file_path", a.odbcinst_system_file_path)
            .get("odbcinst_system_file_name", a.odbcinst_system_file_name);
      },
      [](OdbcInstApi &) {});
  return load.error.empty() ? &load.api : nullptr;
}

SQLHENV environment() {
  // One environment for the process, made on first use and kept until it ends.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(odbc().SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
      throw TOdbcError("[ODBC] cannot allocate an environment handle", "HY001", 0);
    odbc().SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// The diagnostic records of a handle as "[SQLSTATE xxxxx] message; ...".
TOdbcError diag_error(SQLSMALLINT type, SQLHANDLE handle, const std::string &what) {
  std::string msg, first_state;
  long first_native = 0;
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = odbc().SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (first_state.empty()) {
      first_state = reinterpret_cast<char *>(state);
      first_native = native;
    }
    if (!msg.empty()) msg += "; ";
    msg += "[SQLSTATE ";
    msg += reinterpret_cast<char *>(state);
    msg += "] ";
    msg += trim(std::string_view(reinterpret_cast<char *>(text), std::strlen(reinterpret_cast<char *>(text))));
  }
  if (msg.empty()) msg = "[ODBC] " + what + " failed";
  return TOdbcError(msg, first_state, first_native);
}

bool valid_identifier(const std::string &s) {
  if (s.empty()) return true;
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (unsigned char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

std::string odbc_data_source_driver(const std::string &dsn) {
  const OdbcInstApi *inst = odbcinst();
  if (!inst) return {};
  char driver[1024] = {0};
  inst->SQLGetPrivateProfileString(dsn.c_str(), "Driver", "", driver, sizeof driver, "odbc.ini");
  return driver;
}

bool is_postgresql_dbms(const std::string &dbms_name) {
  return iequals_ascii(dbms_name.substr(0, 10), "PostgreSQL");
}

bool is_sqlite_dbms(const std::string &dbms_name) { return iequals_ascii(dbms_name.substr(0, 6), "SQLite"); }

bool connection_lost(const std::exception &e) {
  const auto *db = dynamic_cast<const TOdbcError *>(&e);
  if (!db) return false;
  if (db->ConnectionLost) return true;
  const std::string &state = db->SQLState;
  // 57P01-57P03: the server ended the session (an administrator, a shutdown, a server that cannot
  // take connections now).
  return state.rfind("08", 0) == 0 || state == "HYT00" || state == "HYT01" || state == "57P01" || state == "57P02" ||
         state == "57P03";
}

bool current_connection_lost() {
  try {
    throw;
  } catch (const std::exception &e) {
    return connection_lost(e);
  } catch (...) {
    return false;
  }
}

TSqlFailure sql_failure_kind(const std::exception &e) {
  const auto *db = dynamic_cast<const TOdbcError *>(&e);
  if (!db) return TSqlFailure::Other;
  const std::string &state = db->SQLState;
  if (state == "23505") return TSqlFailure::UniqueViolation;
  if (state == "42P01") return TSqlFailure::MissingTable;
  if (state == "42703") return TSqlFailure::MissingColumn;
  if (state == "42P07" || state == "42701" || state == "42710") return TSqlFailure::AlreadyExists;
  if (connection_lost(e)) return TSqlFailure::Other;  // the connection, not the schema
  // SQLite's driver: mostly HY000, and the engine's own words.
  const std::string m = db->what();
  if (m.find("UNIQUE constraint failed") != std::string::npos) return TSqlFailure::UniqueViolation;
  if (m.find("no such table") != std::string::npos) return TSqlFailure::MissingTable;
  if (m.find("no such column") != std::string::npos) return TSqlFailure::MissingColumn;
  if (m.find("already exists") != std::string::npos || m.find("duplicate column name") != std::string::npos)
    return TSqlFailure::AlreadyExists;
  return TSqlFailure::Other;
}

// One session with the database: the connection handle from connecting to disconnecting. Shared by
// the connection that opened it and the statements made on it, so a handle is never used or freed
// after its owner is gone.
struct OdbcSession {
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;  // false once disconnected: the disconnection released its statements
  // The sockets the driver opened for this session (none for a file database such as SQLite's).
  std::vector<int> sockets;
  // Set once a call was cut at its deadline: the connection is dead, and nothing more is sent.
  bool cut = false;
  std::string cut_after;  // the wait the cut call had: "28 s"
  // Set when the login was not tried, the request having given up on its servers.
  bool not_tried = false;
  // A unit is open on the server (autocommit off): a statement then commits nothing by itself.
  bool in_unit = false;
  // The server is PostgreSQL.
  bool postgres = false;
  // The server can tell a transaction's id and later its outcome (PostgreSQL 10 and later, where
  // the login may run txid_current_if_assigned and txid_status).
  bool outcome_known = false;
  // Calls into the driver that failed on this session, whether or not anybody was told: a commit
  // is trusted only when nothing failed since the server last said the unit stood.
  unsigned failures = 0;
  // The connection was found lost (see TOdbcError::ConnectionLost): nothing it would commit now is
  // the server's word.
  bool lost = false;

  OdbcSession() {
    if (!SQL_SUCCEEDED(odbc().SQLAllocHandle(SQL_HANDLE_DBC, environment(), &dbc))) {
      dbc = SQL_NULL_HDBC;
      throw diag_error(SQL_HANDLE_ENV, environment(), "SQLAllocHandle");
    }
    odbc().SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                             reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(server_wait::login_timeout_seconds())), 0);
  }
  ~OdbcSession() {
    if (connected) odbc().SQLDisconnect(dbc);
    odbc().SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  OdbcSession(const OdbcSession &) = delete;
  OdbcSession &operator=(const OdbcSession &) = delete;
};

namespace {

// A call on a session that was cut at a deadline, or after the request gave up on its servers:
// nothing is sent.
TOdbcError cut_error(const OdbcSession &session) {
  TOdbcError e = session.cut
                     ? TOdbcError("[SQLSTATE 08S01] the connection was cut after the database server did not answer "
                                  "within " + session.cut_after,
                                  "08S01", 0)
                     : TOdbcError("[SQLSTATE 08S01] nothing was sent: the request gave up on its database servers, "
                                  "which did not answer within " + server_wait::budget_text(),
                                  "08S01", 0);
  e.ConnectionLost = true;
  return e;
}

// Whether the driver holds the session's connection for dead (a socket that failed, a session the
// server ended). The driver answers from what it knows, without asking the server. A file
// database has no connection to lose.
bool driver_says_dead(const OdbcSession &session) {
  if (session.sockets.empty()) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  return SQL_SUCCEEDED(odbc().SQLGetConnectAttr(session.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

// Whether a statement run outside a unit may commit a change: anything but a plain read or a
// session setting. Cut, such a statement could still be carried out and committed by the server
// (once the lock it waits for is released, say) after the request had answered that it failed.
bool may_commit(const OdbcSession &session, std::string_view sql) {
  // A unit's statements commit nothing by themselves (its COMMIT does), and a file database is
  // never cut, so neither needs the statement read.
  if (session.in_unit || session.sockets.empty()) return false;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i);
      if (i != std::string_view::npos) i += 2;
    } else {
      break;
    }
  }
  if (i >= sql.size()) return false;
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const std::string_view word = sql.substr(i, end - i);
  if (iequals_ascii(word, "SHOW") || iequals_ascii(word, "SET") || iequals_ascii(word, "VALUES")) return false;
  if (!iequals_ascii(word, "SELECT")) return true;
  // SELECT ... INTO makes a table. A word INTO outside quotes is taken as that.
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  char quote = 0;
  for (std::size_t k = end; k < sql.size(); ++k) {
    const char c = sql[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (!word_char(sql[k - 1]) && iequals_ascii(sql.substr(k, 4), "INTO") &&
               (k + 4 >= sql.size() || !word_char(sql[k + 4]))) {
      return true;
    }
  }
  return false;
}

// Whether a call failed; a failure is counted on its session, told to anybody or not.
bool failed(OdbcSession &session, SQLRETURN rc) {
  const bool failure = !SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA;
  if (failure) ++session.failures;
  return failure;
}

// Runs one call into the driver that may wait on the session's server, within its wait (see
// platform/server_wait.h). On a session already cut, or once the request gave up on its servers,
// the call is not made: it throws cut_error().
template <class Fn>
SQLRETURN on_server(OdbcSession &session, Fn &&call, server_wait::Kind kind = server_wait::Kind::Statement) {
  if (session.cut) throw cut_error(session);
  if (session.sockets.empty()) return call();
  if (server_wait::given_up()) throw cut_error(session);
  server_wait::Call wait(kind, session.sockets);
  const SQLRETURN rc = call();
  if (wait.end(failed(session, rc))) {
    session.cut = true;
    session.cut_after = wait.limit_text();
  }
  return rc;
}

// A call that may talk to the server but whose failure nobody is told of (freeing a statement,
// reading names for an error line): within its wait while the request still waits on its servers,
// a moment only once it gave up, and made directly on a connection that was cut (its socket is
// dead: the driver cannot wait on it). Never throws.
template <class Fn>
SQLRETURN quietly(OdbcSession &session, Fn &&call) noexcept {
  if (session.cut || session.sockets.empty()) {
    const SQLRETURN rc = call();
    failed(session, rc);
    return rc;
  }
  std::unique_ptr<server_wait::Call> wait;
  try {
    wait = std::make_unique<server_wait::Call>(
        server_wait::given_up() ? server_wait::Kind::Close : server_wait::Kind::Statement, session.sockets);
  } catch (...) {
    // Without a watchdog the call is still made, unbounded.
  }
  const SQLRETURN rc = call();
  const bool failure = failed(session, rc);
  if (wait && wait->end(failure)) {
    session.cut = true;
    session.cut_after = wait->limit_text();
  }
  return rc;
}

// A driver of a file database (SQLite's, MDBTools'): it has no server to wait on, and its own wait
// (SQLite's busy timeout) is the data source's setting. `driver` is a data source's Driver entry or
// a connection string's DRIVER.
bool file_database_driver(const std::string &driver) {
  const std::string d = upper_ascii(driver);
  return d.find("SQLITE") != std::string::npos || d.find("MDBTOOLS") != std::string::npos;
}

// The value of `key` (upper case) in a connection string "KEY=value;...", "" when it has none.
std::string connection_string_value(const std::string &cs, const std::string &key) {
  std::size_t at = 0;
  while (at < cs.size()) {
    std::size_t end = cs.find(';', at);
    if (end == std::string::npos) end = cs.size();
    const std::string item = cs.substr(at, end - at);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos && upper_ascii(trim(item.substr(0, eq))) == key) return trim(item.substr(eq + 1));
    at = end + 1;
  }
  return {};
}

// The login (SQLConnect, SQLDriverConnect), within its wait; the sockets it opened become the
// session's. A file database's login is made directly: bounding it would take the watchdog's thread,
// and a process with a second thread pays for it in every allocation that follows.
template <class Fn>
SQLRETURN log_in(OdbcSession &session, bool file_database, Fn &&call) {
  if (file_database) return call();
  if (server_wait::given_up()) {
    session.not_tried = true;
    return SQL_ERROR;
  }
  server_wait::Call wait(server_wait::Kind::Login, {});
  const SQLRETURN rc = call();
  if (wait.end(!SQL_SUCCEEDED(rc))) {
    session.cut = true;
    session.cut_after = wait.limit_text();
  }
  if (SQL_SUCCEEDED(rc)) session.sockets = wait.opened();
  return rc;
}

// A failed call's error; when the call was cut at its deadline, that is what it says first.
// A connection that the failure left dead is marked lost, in the error and in the session.
TOdbcError call_error(OdbcSession &session, SQLSMALLINT type, SQLHANDLE handle, const std::string &what) {
  if (session.not_tried) return cut_error(session);
  TOdbcError e = diag_error(type, handle, what);  // read first: the next call on the handle clears them
  if (session.cut) {
    TOdbcError cut("[SQLSTATE HYT00] the database server did not answer within " + session.cut_after +
                       "; the connection was cut (" + e.what() + ")",
                   "HYT00", e.NativeError);
    cut.ConnectionLost = true;
    session.lost = true;
    return cut;
  }
  if (session.connected && (connection_lost(e) || driver_says_dead(session))) e.ConnectionLost = true;
  if (e.ConnectionLost) session.lost = true;
  return e;
}

}  // namespace

// What a connection shares with its queries: the session open now (none while closed). A query
// holds it too, so it may outlive its connection and then finds it closed.
struct OdbcLink {
  std::shared_ptr<OdbcSession> session;
  // The connection object, while it lives: a change that a query makes outside a unit runs in a
  // unit of the connection's own (see TOdbcConnection::own_unit).
  TOdbcConnection *owner = nullptr;
};

void OdbcStatementRelease::operator()(void *stmt) const {
  // psqlODBC may tell the server that a statement it prepared is gone.
  if (stmt && session && session->connected)
    quietly(*session, [&] { return odbc().SQLFreeHandle(SQL_HANDLE_STMT, stmt); });
}

namespace {

OdbcStatement new_statement(const std::shared_ptr<OdbcSession> &session) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(odbc().SQLAllocHandle(SQL_HANDLE_STMT, session->dbc, &st)))
    throw diag_error(SQL_HANDLE_DBC, session->dbc, "SQLAllocHandle");
  return OdbcStatement(st, OdbcStatementRelease{session});
}

TOdbcError not_open() { return TOdbcError("[ODBC] the connection is not open", "08003", 0); }

// "data source KVDEMO, database /srv/kv/demo.db" as the driver reports them (SQLite's database is
// its file), for the error line of a failed statement.
std::string source_of(OdbcSession &session) {
  auto info = [&session](SQLUSMALLINT what) {
    SQLCHAR value[1024] = {0};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(quietly(session, [&] { return odbc().SQLGetInfo(session.dbc, what, value, sizeof value, &len); })))
      return std::string();
    return std::string(reinterpret_cast<char *>(value));
  };
  const std::string dsn = info(SQL_DATA_SOURCE_NAME), database = info(SQL_DATABASE_NAME);
  std::string s = dsn.empty() ? std::string() : "data source " + dsn;
  if (!database.empty()) s += (s.empty() ? "database " : ", database ") + database;
  return s;
}

// A file of the driver manager that exists but that this process cannot read is taken by it as
// empty, and its message then says only "Data source name not found" or "Can't open lib". The
// files: ODBCINI when set, and the system's odbc.ini and driver list where the driver manager looks.
std::string unreadable_files_hint() {
  std::vector<std::string> files;
  if (const char *user_ini = std::getenv("ODBCINI"); user_ini && *user_ini) files.emplace_back(user_ini);
  if (const OdbcInstApi *inst = odbcinst()) {
    char dir[FILENAME_MAX + 1] = {0}, name[FILENAME_MAX + 1] = {0};
    std::string system_dir = inst->odbcinst_system_file_path(dir);
    if (system_dir.empty() || system_dir.back() != '/') system_dir += '/';
    files.push_back(system_dir + "odbc.ini");
    files.push_back(system_dir + inst->odbcinst_system_file_name(name));
  }
  std::string hint;
  for (const std::string &file : files) {
    if (::access(file.c_str(), R_OK) == 0 || errno == ENOENT) continue;
    if (!hint.empty()) hint += "; ";
    hint += file + " cannot be read by this user (uid " + std::to_string(::getuid()) + "): " + std::strerror(errno);
  }
  return hint;
}

}  // namespace

TOdbcOptions TOdbcOptions::for_kind(TOdbcKind kind, bool tesavorin) {
  TOdbcOptions o;
  switch (kind) {
    case TOdbcKind::ADO:
      o.Isolation = TIsolation::ReadUncommitted;
      o.ForwardOnly = true;
      o.DirectExecute = true;
      break;
    case TOdbcKind::dbExpress:
      o.Isolation = TIsolation::ReadCommitted;
      o.ForwardOnly = true;
      o.DirectExecute = false;
      break;
    case TOdbcKind::FireDAC:
      o.ForwardOnly = true;
      o.AutoClose = true;
      // The component's default is to prepare; the warehouse program asks for direct execution.
      o.DirectExecute = !tesavorin;
      o.ReadOnly = false;
      break;
  }
  return o;
}

namespace {

// Every connection object of the process, for close_all_connections.
struct ConnectionList {
  std::mutex mutex;
  std::vector<TOdbcConnection *> list;
};
ConnectionList &all_connections() {
  static ConnectionList *connections = new ConnectionList();  // outlives every connection, static ones included
  return *connections;
}

}  // namespace

void close_all_connections() noexcept {
  ConnectionList &all = all_connections();
  std::vector<TOdbcConnection *> open;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    open = all.list;
  }
  for (TOdbcConnection *c : open) c->Close();
}

TOdbcConnection::TOdbcConnection(TOdbcKind kind)
    : Options(TOdbcOptions::for_kind(kind)), kind_(kind), link_(std::make_shared<OdbcLink>()) {
  link_->owner = this;
  ConnectionList &all = all_connections();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.list.push_back(this);
}

TOdbcConnection::~TOdbcConnection() {
  Close();
  link_->owner = nullptr;
  ConnectionList &all = all_connections();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.list.erase(std::remove(all.list.begin(), all.list.end(), this), all.list.end());
}

void TOdbcConnection::SetName(const std::string &name) {
  if (!valid_identifier(name))
    throw std::invalid_argument("Component name \"" + name + "\" is not a valid identifier");
  name_ = name;
}

void TOdbcConnection::OpenDsn(const std::string &dsn, const std::string &user, const std::string &password) {
  // Only the name goes to the driver manager: its own lookup of its files (the user's and the
  // system's data sources, the driver list) decides which database is reached, and the login goes
  // as arguments, which its trace never shows.
  Close();
  auto session = std::make_shared<OdbcSession>();
  SQLRETURN rc = log_in(*session, file_database_driver(odbc_data_source_driver(dsn)), [&] {
    return odbc().SQLConnect(session->dbc, (SQLCHAR *)dsn.c_str(), SQL_NTS, (SQLCHAR *)user.c_str(), SQL_NTS,
                             (SQLCHAR *)password.c_str(), SQL_NTS);
  });
  if (!SQL_SUCCEEDED(rc)) {
    TOdbcError e = call_error(*session, SQL_HANDLE_DBC, session->dbc, "SQLConnect");
    e.Source = unreadable_files_hint();  // the caller names the data source it asked for
    throw e;
  }
  login_ = Login{dsn, user, password, {}};
  after_open(std::move(session));
}

void TOdbcConnection::OpenConnectionString(const std::string &cs) {
  Close();
  auto session = std::make_shared<OdbcSession>();
  SQLCHAR out[1024];
  SQLSMALLINT outlen = 0;
  std::string driver = connection_string_value(cs, "DRIVER");
  if (driver.empty()) driver = odbc_data_source_driver(connection_string_value(cs, "DSN"));
  SQLRETURN rc = log_in(*session, file_database_driver(driver), [&] {
    return odbc().SQLDriverConnect(session->dbc, nullptr, (SQLCHAR *)cs.c_str(), SQL_NTS, out, sizeof out, &outlen,
                                   SQL_DRIVER_NOPROMPT);
  });
  if (!SQL_SUCCEEDED(rc)) throw call_error(*session, SQL_HANDLE_DBC, session->dbc, "SQLDriverConnect");
  login_ = Login{{}, {}, {}, cs};
  after_open(std::move(session));
}

void TOdbcConnection::after_open(std::shared_ptr<OdbcSession> session) {
  session->connected = true;
  link_->session = std::move(session);
  OdbcSession &s = *link_->session;
  const SQLHDBC dbc = s.dbc;
  in_tx_ = false;
  sqlite_tx_ = false;
  SQLCHAR name[256] = {0};
  SQLSMALLINT len = 0;
  if (SQL_SUCCEEDED(quietly(s, [&] { return odbc().SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &len); })))
    dbms_ = reinterpret_cast<char *>(name);
  else
    dbms_.clear();
  s.postgres = IsPostgreSQL();
  // Options the engine may not support are set on a best-effort basis.
  SQLULEN iso = 0;
  switch (Options.Isolation) {
    case TIsolation::Default: break;
    case TIsolation::ReadUncommitted: iso = SQL_TXN_READ_UNCOMMITTED; break;
    case TIsolation::ReadCommitted: iso = SQL_TXN_READ_COMMITTED; break;
    case TIsolation::RepeatableRead: iso = SQL_TXN_REPEATABLE_READ; break;
    case TIsolation::Serializable: iso = SQL_TXN_SERIALIZABLE; break;
  }
  try {
    // A driver may send these to the server (psqlODBC sets the session's isolation level there).
    if (iso != 0 && !IsSQLite())
      on_server(s, [&] {
        return odbc().SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(iso), 0);
      });
    if (Options.ReadOnly)
      on_server(s, [&] {
        return odbc().SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY),
                                        0);
      });
    // A login that returned just as it was cut leaves a dead connection.
    if (s.cut) throw cut_error(s);
  } catch (...) {
    Close();
    throw;
  }
  if (IsPostgreSQL()) {
    // Literals are written by doubling quotes only, which is sound only while a backslash is an
    // ordinary character. A database or role may default to escapes; the session's own setting
    // overrides those defaults for as long as the session lives. A connection that cannot be made
    // safe is not used.
    // In the same round trip, where the server has it (PostgreSQL 14 and later): the session looks
    // at its client every second while a statement runs. A statement cut at the request's wait
    // otherwise keeps its server process, and whatever it waits for (another session's lock), until
    // the server next writes to the vanished client: a long-held lock would pile up such processes
    // until no login is left.
    // And whether the server can tell what became of a commit whose connection is lost: the ids of
    // transactions and their outcome came with PostgreSQL 10, and the login must be allowed to ask.
    try {
      TOdbcQuery q(this);
      q.DirectExecute = true;  // nothing prepared, nothing to free on the server
      q.SQL.Add(
          "SELECT set_config('standard_conforming_strings', 'on', false), "
          "CASE WHEN current_setting('server_version_num')::integer >= 140000 "
          "THEN set_config('client_connection_check_interval', '1000', false) END, "
          "CASE WHEN current_setting('server_version_num')::integer < 100000 THEN 0 "
          "WHEN has_function_privilege('pg_catalog.txid_current_if_assigned()', 'EXECUTE') "
          "AND has_function_privilege('pg_catalog.txid_status(bigint)', 'EXECUTE') THEN 1 ELSE 0 END");
      q.Open();
      s.outcome_known = q.Fields()[2].AsString() == "1";
      q.Close();
      if (s.cut) throw cut_error(s);
    } catch (...) {
      Close();
      throw;
    }
  }
}

void TOdbcConnection::Close() noexcept {
  if (!link_->session) return;
  // Once the connection is dead, or the request gave up on its servers, nothing is sent: the unit
  // ends with the session, and the server rolls it back.
  if (in_tx_ && !link_->session->cut && !(server_wait::given_up() && !link_->session->sockets.empty())) {
    try {
      Rollback();  // a unit that cannot be rolled back closes the connection itself
    } catch (...) {
      // Nothing of the unit is kept: it was never committed, and the disconnection ends it.
      report_current_failure("closing the connection: rollback");
    }
  }
  disconnect();
}

void TOdbcConnection::disconnect() noexcept {
  in_tx_ = false;
  sqlite_tx_ = false;
  dbms_.clear();
  // Disconnecting releases the session's statements; the queries that hold them see it closed.
  std::shared_ptr<OdbcSession> session = std::move(link_->session);
  if (!session) return;
  // The driver may still talk to the server (its goodbye, which ends the session there at once),
  // even after the request gave up: a server that does not take it holds the disconnection a
  // moment only. A session that was cut has a dead socket, on which the driver only frees what it
  // holds. Nothing here throws.
  session->in_unit = false;
  if (session->cut || session->sockets.empty()) {
    odbc().SQLDisconnect(session->dbc);
  } else {
    std::unique_ptr<server_wait::Call> wait;
    try {
      wait = std::make_unique<server_wait::Call>(server_wait::Kind::Close, session->sockets);
    } catch (...) {
      // Without a watchdog the goodbye is still sent, unbounded.
    }
    odbc().SQLDisconnect(session->dbc);
    if (wait) wait->end(false);
  }
  session->connected = false;
}

bool TOdbcConnection::Connected() const { return link_->session != nullptr; }

// A change made outside a unit commits as it runs: cut while it waits (behind a lock, say), the
// server could still carry it out after the request had answered that it failed, and a connection
// lost as it commits leaves its outcome unknown. Where the server can say what became of a
// transaction (PostgreSQL), such a change runs in a unit of its own instead: while it waits it is
// cut like any statement of a unit, and its commit is the unit's (see end_tran). Elsewhere it runs
// as it is and is never cut.
template <class Fn>
long long TOdbcConnection::own_unit(Fn &&run) {
  BeginTransaction();
  long long rows = -1;
  try {
    rows = run();
  } catch (...) {
    if (in_tx_ && link_->session) {
      // A connection that was cut, or a request that gave up, sends nothing more: the unit ends
      // with the session, and the server rolls it back.
      if (link_->session->cut || server_wait::given_up()) {
        disconnect();
      } else {
        try {
          Rollback();
        } catch (...) {
          report_current_failure("rollback of a change that failed");
        }
      }
    }
    throw;
  }
  Commit();
  return rows;
}

long long TOdbcConnection::Execute(const std::string &sql) {
  if (!link_->session) throw not_open();
  OdbcSession &s = *link_->session;
  const bool change = may_commit(s, sql);
  if (change && s.postgres) return own_unit([&] { return Execute(sql); });
  OdbcStatement st = new_statement(link_->session);
  SQLRETURN rc = on_server(
      s, [&] { return odbc().SQLExecDirect(st.get(), (SQLCHAR *)sql.c_str(), SQL_NTS); },
      change ? server_wait::Kind::MayCommit : server_wait::Kind::Statement);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    TOdbcError e = call_error(s, SQL_HANDLE_STMT, st.get(), "SQLExecDirect");
    e.Statement = sql;
    e.Source = source_of(*link_->session);
    throw e;
  }
  SQLLEN n = -1;
  quietly(s, [&] { return odbc().SQLRowCount(st.get(), &n); });
  return n;
}

void TOdbcConnection::BeginTransaction() {
  if (!link_->session) throw not_open();
  if (in_tx_) return;
  if (IsSQLite()) {
    // The SQLite driver would begin a deferred transaction, which takes the write lock only at the
    // first write: two read-then-write units could then block each other. Take it now instead.
    Execute("BEGIN IMMEDIATE");
    sqlite_tx_ = true;
  } else {
    OdbcSession &s = *link_->session;
    SQLRETURN rc = on_server(s, [&] {
      return odbc().SQLSetConnectAttr(s.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                      SQL_IS_UINTEGER);
    });
    if (!SQL_SUCCEEDED(rc)) throw call_error(s, SQL_HANDLE_DBC, s.dbc, "SQLSetConnectAttr");
    s.in_unit = true;
  }
  in_tx_ = true;
}

void TOdbcConnection::Commit() { end_unit(true); }

void TOdbcConnection::Rollback() { end_unit(false); }

void TOdbcConnection::end_tran(bool commit) {
  if (sqlite_tx_) {
    Execute(commit ? "COMMIT" : "ROLLBACK");
    return;
  }
  OdbcSession &s = *link_->session;
  std::string txid;
  if (commit) {
    // A commit counts only when the server answered it. A driver that lost its connection may
    // report a commit as done without sending it (psqlODBC then takes the unit as already ended),
    // so a unit whose connection was found lost is not committed. Where the server can say what
    // became of a transaction, the unit's is noted first, so that the server can be asked
    // afterwards if the connection is lost during the commit; reading it is also the server's word
    // that the unit still stands. Nothing may fail between that word and the COMMIT: a call that
    // failed there, even one whose failure is otherwise ignored (freeing the statement that read
    // the id), may have lost the connection. A unit that wrote nothing has no id, and nothing to lose.
    if (s.postgres && s.outcome_known) {
      const unsigned failed_before = s.failures;
      txid = assigned_transaction();
      if (s.failures != failed_before) s.lost = true;
    }
    if (!s.lost && driver_says_dead(s)) s.lost = true;
    if (s.lost) {
      TOdbcError e("[SQLSTATE 08S01] the connection failed before the commit" +
                       (txid.empty() ? std::string() : " of transaction " + txid) + "; nothing was committed",
                   "08S01", 0);
      e.ConnectionLost = true;
      throw e;
    }
  }
  const SQLRETURN rc = on_server(
      s, [&] { return odbc().SQLEndTran(SQL_HANDLE_DBC, s.dbc, commit ? SQL_COMMIT : SQL_ROLLBACK); },
      commit ? server_wait::Kind::MayCommit : server_wait::Kind::Statement);
  if (SQL_SUCCEEDED(rc)) return;
  TOdbcError e = call_error(s, SQL_HANDLE_DBC, s.dbc, "SQLEndTran");
  e.Source = source_of(s);
  // Only a lost connection leaves the outcome unknown. A commit that the server refused (a
  // serialization failure, a deferred constraint or trigger) was rolled back, and says so; so was
  // a lost unit that wrote nothing, which had nothing to lose.
  const bool asks = s.postgres && s.outcome_known;
  if (!e.ConnectionLost || (asks && txid.empty())) throw e;
  disconnect();
  std::string why = "the server cannot tell what became of a transaction";
  if (asks) {
    switch (commit_outcome(txid, &why)) {
      case Outcome::Committed:
        report_failure("commit", "the connection was lost during the commit of transaction " + txid + " (" +
                                     e.what() + "); the server says it committed, and so does the answer");
        return;
      case Outcome::Aborted:
        throw e;
      case Outcome::Unknown:
        break;
    }
  }
  TOdbcError unknown("[SQLSTATE 08007] the connection was lost during the commit" +
                         (txid.empty() ? std::string() : " of transaction " + txid) +
                         ", and whether it committed is unknown (" + why + "): " + e.what(),
                     "08007", e.NativeError);
  unknown.Source = e.Source;
  unknown.ConnectionLost = true;
  throw unknown;
}

std::string TOdbcConnection::assigned_transaction() {
  TOdbcQuery q(this);
  // Run directly: a plan prepared on the server would have to be freed there, one more message
  // between the id and the COMMIT.
  q.DirectExecute = true;
  q.SQL.Add("SELECT txid_current_if_assigned()");
  q.Open();
  const std::string txid = q.Fields()[0].IsNull() ? std::string() : q.Fields()[0].AsString();
  q.Close();
  for (char c : txid)
    if (c < '0' || c > '9') throw TOdbcError("[ODBC] the server gave no transaction id: " + txid, "HY000", 0);
  return txid;
}

TOdbcConnection::Outcome TOdbcConnection::commit_outcome(const std::string &txid, std::string *why) {
  // The server is asked on a new connection, again and again while what is left of the request's
  // wait lasts: a pooler or server that restarts, or that refuses connections for a moment, answers
  // within seconds. A commit still in progress (waiting on a synchronous standby) is waited for as
  // long as it lasts, as a commit whose connection stands is: the server ends it one way or the
  // other, and an answer given before then could only say that the outcome is unknown.
  using clock = std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::milliseconds(250);
  const auto until = clock::now() + server_wait::left();
  for (;;) {
    try {
      if (server_wait::given_up()) throw std::runtime_error("the request gave up on its database servers");
      TOdbcConnection probe(kind_);
      if (login_.connection_string.empty())
        probe.OpenDsn(login_.dsn, login_.user, login_.password);
      else
        probe.OpenConnectionString(login_.connection_string);
      TOdbcQuery q(&probe);
      q.DirectExecute = true;
      q.SQL.Add("SELECT txid_status(" + txid + ")");
      for (;;) {
        q.Open();
        const std::string status = q.Fields()[0].IsNull() ? std::string() : q.Fields()[0].AsString();
        q.Close();
        if (status == "committed") return Outcome::Committed;
        if (status == "aborted") return Outcome::Aborted;
        if (status != "in progress") {
          *why = "the server no longer knows the transaction";
          return Outcome::Unknown;
        }
        std::this_thread::sleep_for(kPause);
      }
    } catch (const std::exception &x) {
      *why = std::string("the server could not be asked: ") + x.what();
    }
    if (server_wait::given_up() || clock::now() + kPause >= until) return Outcome::Unknown;
    std::this_thread::sleep_for(kPause);
  }
}

void TOdbcConnection::end_unit(bool commit) {
  if (!in_tx_) return;
  if (!link_->session) throw not_open();
  try {
    end_tran(commit);
  } catch (...) {
    if (!link_->session) {
      // The connection was lost during the commit and is closed: nothing is left to undo.
      in_tx_ = false;
      sqlite_tx_ = false;
      throw;
    }
    // The unit is still open and holds its locks (SQLite keeps it after a COMMIT that found the
    // database busy). A failed commit is undone; a unit that cannot be undone ends with its
    // connection, since turning autocommit on would commit it on some drivers (psqlODBC).
    bool undone = false;
    if (commit) {
      try {
        end_tran(false);
        undone = true;
      } catch (...) {
        report_current_failure("rollback after a failed commit");
      }
    }
    if (undone)
      leave_unit();
    else
      disconnect();
    throw;  // the failure of what the caller asked for
  }
  if (link_->session) {
    leave_unit();
  } else {
    // Committed, as the server said after the connection was lost during the commit.
    in_tx_ = false;
    sqlite_tx_ = false;
  }
}

void TOdbcConnection::leave_unit() noexcept {
  in_tx_ = false;
  const bool sqlite = sqlite_tx_;
  sqlite_tx_ = false;
  if (sqlite) return;  // SQLite's units run with the driver's autocommit left on
  OdbcSession &s = *link_->session;
  s.in_unit = false;
  TOdbcError e = cut_error(s);
  try {
    if (SQL_SUCCEEDED(on_server(s, [&] {
          return odbc().SQLSetConnectAttr(s.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                          SQL_IS_UINTEGER);
        })))
      return;
    e = call_error(s, SQL_HANDLE_DBC, s.dbc, "SQLSetConnectAttr");
  } catch (const TOdbcError &cut) {
    e = cut;
  }
  // Every later statement would otherwise open a unit that nothing commits.
  e.Source = source_of(s);
  report_failure("turning autocommit back on; the connection is closed", e);
  disconnect();
}

// The catalog functions list every object the user can see; only the server knows whose they are.
// Tables (plain, partitioned, foreign), views and materialized views of the current user.
static const char *const kOwnObjects =
    "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind IN ('r', 'p', 'f', 'v', 'm') AND c.relowner = "
    "(SELECT oid FROM pg_catalog.pg_roles WHERE rolname = current_user) "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%' "
    "ORDER BY 1, 2";

void TOdbcConnection::GetTableNames(TStringList &list) {
  if (!link_->session) throw not_open();
  const bool fire_dac = kind_ == TOdbcKind::FireDAC;
  OdbcSession &s = *link_->session;
  OdbcStatement stmt = new_statement(link_->session);
  SQLHSTMT st = stmt.get();
  SQLRETURN rc;
  if (fire_dac && IsPostgreSQL()) {
    rc = on_server(s, [&] { return odbc().SQLExecDirect(st, (SQLCHAR *)kOwnObjects, SQL_NTS); });
  } else {
    // Where objects have no owners (SQLite), all of the database's are the user's own.
    const char *types = fire_dac ? "TABLE,VIEW,SYNONYM" : "TABLE,VIEW";
    rc = on_server(s, [&] { return odbc().SQLTables(st, nullptr, 0, nullptr, 0, nullptr, 0, (SQLCHAR *)types, SQL_NTS); });
  }
  if (!SQL_SUCCEEDED(rc)) {
    TOdbcError e = call_error(s, SQL_HANDLE_STMT, st, "GetTableNames");
    if (fire_dac && IsPostgreSQL()) e.Statement = kOwnObjects;
    e.Source = source_of(s);
    throw e;
  }
  const SQLUSMALLINT schema_col = fire_dac && IsPostgreSQL() ? 1 : 2;
  const SQLUSMALLINT name_col = fire_dac && IsPostgreSQL() ? 2 : 3;
  list.Clear();
  auto text = [st, &s](SQLUSMALLINT col) {
    char buf[512];
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(quietly(s, [&] { return odbc().SQLGetData(st, col, SQL_C_CHAR, buf, sizeof buf, &ind); })) ||
        ind == SQL_NULL_DATA)
      return std::string();
    return std::string(buf);
  };
  while (SQL_SUCCEEDED(on_server(s, [&] { return odbc().SQLFetch(st); }))) {
    std::string n = text(name_col);
    if (n.empty() || lower_ascii(n).rfind("sqlite_", 0) == 0) continue;  // SQLite's own tables
    // FireDAC's names are qualified by their schema, where the engine has schemas.
    if (fire_dac) {
      const std::string schema = text(schema_col);
      if (!schema.empty()) n = schema + "." + n;
    }
    list.Add(n);
  }
}

// ---------------------------------------------------------------------------------------------

struct TOdbcQuery::Column {
  SQLSMALLINT c_type;  // how the value is fetched
};

struct TOdbcQuery::Shape {
  std::string name;
  TFieldType type = TFieldType::ftString;
  int size = 0;
};

TOdbcQuery::TOdbcQuery(TOdbcConnection *connection) {
  if (connection) {
    link_ = connection->link_;
    ForwardOnly = connection->Options.ForwardOnly;
    AutoClose = connection->Options.AutoClose;
    DirectExecute = connection->Options.DirectExecute;
  }
  buf_.resize(4096);
}

TOdbcQuery::~TOdbcQuery() = default;

bool TOdbcQuery::statement_usable() const { return stmt_ && stmt_.get_deleter().session->connected; }

void TOdbcQuery::check(short rc, const char *what) {
  if (SQL_SUCCEEDED(rc)) return;
  OdbcSession &s = *stmt_.get_deleter().session;
  TOdbcError e = call_error(s, SQL_HANDLE_STMT, stmt_.get(), what);
  e.Statement = SQL.Text();
  e.Source = source_of(s);
  throw e;
}


namespace {

// The statement as the driver receives it: every line ended by CR LF. A statement of one line, the
// usual case, is handed over from the list's own buffer, its line end added for the call and taken
// off after: running a statement then copies no text, which for a statement carrying a long value
// would double what it holds. The text is passed as NUL-terminated (SQL_NTS) because a driver
// given a length may make its own terminated copy first (SQLite's does); a NUL inside the text
// ends it either way.
class StatementText {
 public:
  explicit StatementText(TStringList &sql) {
    std::vector<std::string> &lines = sql.lines();
    if (lines.size() == 1) {
      lines.front().append("\r\n");
      line_ = &lines.front();
    } else {
      own_ = sql.Text();
    }
  }
  ~StatementText() {
    if (line_) line_->resize(line_->size() - 2);
  }
  StatementText(const StatementText &) = delete;
  StatementText &operator=(const StatementText &) = delete;
  const std::string &text() const { return line_ ? *line_ : own_; }

 private:
  std::string *line_ = nullptr;
  std::string own_;
};

}  // namespace

void TOdbcQuery::execute_statement() {
  if (!link_ || !link_->session) throw not_open();
  // A statement made on an earlier session of the connection went with that session.
  if (stmt_ && stmt_.get_deleter().session != link_->session) {
    stmt_.reset();
    cursor_open_ = false;
  }
  if (!stmt_) {
    stmt_ = new_statement(link_->session);
    if (ForwardOnly)
      quietly(*link_->session, [&] {
        return odbc().SQLSetStmtAttr(stmt_.get(), SQL_ATTR_CURSOR_TYPE,
                                     reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
      });
  } else {
    release_cursor();
  }
  OdbcSession &s = *link_->session;
  const StatementText statement(SQL);
  SQLCHAR *text = (SQLCHAR *)statement.text().c_str();
  const server_wait::Kind kind = may_commit(s, statement.text()) ? server_wait::Kind::MayCommit : server_wait::Kind::Statement;
  SQLRETURN rc;
  if (DirectExecute) {
    rc = on_server(s, [&] { return odbc().SQLExecDirect(stmt_.get(), text, SQL_NTS); }, kind);
  } else {
    rc = on_server(
        s,
        [&] {
          SQLRETURN r = odbc().SQLPrepare(stmt_.get(), text, SQL_NTS);
          return SQL_SUCCEEDED(r) ? odbc().SQLExecute(stmt_.get()) : r;
        },
        kind);
  }
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    TOdbcError e = call_error(s, SQL_HANDLE_STMT, stmt_.get(), "SQLExecDirect");
    e.Statement = statement.text();
    e.Source = source_of(s);
    quietly(s, [&] { return odbc().SQLFreeStmt(stmt_.get(), SQL_CLOSE); });
    throw e;
  }
  cursor_open_ = true;
}

static TFieldType map_type(SQLSMALLINT t, SQLSMALLINT &c_type) {
  switch (t) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR: case SQL_GUID:
      c_type = SQL_C_CHAR; return TFieldType::ftString;
    case SQL_LONGVARCHAR: case SQL_WLONGVARCHAR:
      c_type = SQL_C_CHAR; return TFieldType::ftMemo;
    case SQL_TINYINT: case SQL_SMALLINT:
      c_type = SQL_C_SBIGINT; return TFieldType::ftSmallint;
    case SQL_INTEGER:
      c_type = SQL_C_SBIGINT; return TFieldType::ftInteger;
    case SQL_BIGINT:
      c_type = SQL_C_SBIGINT; return TFieldType::ftLargeint;
    case SQL_BIT:
      c_type = SQL_C_SBIGINT; return TFieldType::ftBoolean;
    case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE:
      c_type = SQL_C_DOUBLE; return TFieldType::ftFloat;
    case SQL_NUMERIC: case SQL_DECIMAL:
      c_type = SQL_C_CHAR; return TFieldType::ftBCD;
    case SQL_TYPE_DATE: case SQL_DATE:
      c_type = SQL_C_TYPE_TIMESTAMP; return TFieldType::ftDate;
    case SQL_TYPE_TIME: case SQL_TIME:
      c_type = SQL_C_TYPE_TIMESTAMP; return TFieldType::ftTime;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP:
      c_type = SQL_C_TYPE_TIMESTAMP; return TFieldType::ftDateTime;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
      c_type = SQL_C_BINARY; return TFieldType::ftBlob;
    default:
      c_type = SQL_C_CHAR; return TFieldType::ftString;
  }
}

bool TOdbcQuery::describe() {
  SQLSMALLINT n = 0;
  const char *what = "SQLNumResultCols";
  // Describing may talk to the server: psqlODBC looks up a column's table in the server's catalog
  // (once per table and connection). The columns are described within one wait.
  const SQLRETURN rc = on_server(*stmt_.get_deleter().session, [&] {
    SQLRETURN r = odbc().SQLNumResultCols(stmt_.get(), &n);
    if (!SQL_SUCCEEDED(r) || n == 0) return r;
    // The same shape as the last statement keeps the field objects. The lists of the columns keep
    // their room, names included, from one execution to the next.
    if (shape_.size() < static_cast<std::size_t>(n)) shape_.resize(n);
    cols_.resize(n);
    what = "SQLDescribeCol";
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT namelen = 0, type = 0, dec = 0, nullable = 0;
      SQLULEN size = 0;
      r = odbc().SQLDescribeCol(stmt_.get(), i, name, sizeof name, &namelen, &type, &size, &dec, &nullable);
      if (!SQL_SUCCEEDED(r)) return r;
      Column &c = cols_[i - 1];
      Shape &sh = shape_[i - 1];
      sh.type = map_type(type, c.c_type);
      sh.size = (sh.type == TFieldType::ftString || sh.type == TFieldType::ftMemo)
                    ? static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size)
                    : 0;
      sh.name.assign(reinterpret_cast<char *>(name));
    }
    return r;
  });
  check(rc, what);
  if (n == 0) return false;
  bool same = fields_.Count() == n;
  for (int i = 0; same && i < n; ++i) same = fields_[i].FieldName == shape_[i].name && fields_[i].DataType == shape_[i].type;
  if (!same) {
    fields_.Clear();
    field_defs_.Clear();
    for (int i = 0; i < n; ++i) {
      fields_.Add(shape_[i].name, shape_[i].type, shape_[i].size);
      field_defs_.Add(shape_[i].name, shape_[i].type, shape_[i].size);
    }
  }
  return true;
}

bool TOdbcQuery::fetch_row() {
  if (!statement_usable()) throw not_open();  // the cursor went with its session
  const char *what = "SQLFetch";
  // A row and its values within one wait: a driver may fetch from the server as the values are
  // read (a cursor read in pieces, a large object).
  const SQLRETURN rc = on_server(*stmt_.get_deleter().session, [&] { return read_row(&what); });
  if (rc == SQL_NO_DATA && std::strcmp(what, "SQLFetch") == 0) return false;
  check(rc, what);
  ++recno_;
  return true;
}

// Fetches the next row into the fields. Returns the first call's result that is not a success
// (SQL_NO_DATA from SQLFetch at the end), naming that call in `*what`; the caller checks it.
SQLRETURN TOdbcQuery::read_row(const char **what) {
  SQLRETURN rc = odbc().SQLFetch(stmt_.get());
  if (!SQL_SUCCEEDED(rc)) return rc;
  *what = "SQLGetData";
  const int n = static_cast<int>(cols_.size());
  for (int i = 0; i < n; ++i) {
    const Column &c = cols_[i];
    TField &f = fields_[i];
    SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN ind = 0;
    switch (c.c_type) {
      case SQL_C_SBIGINT: {
        SQLBIGINT v = 0;
        if (!SQL_SUCCEEDED(rc = odbc().SQLGetData(stmt_.get(), col, SQL_C_SBIGINT, &v, sizeof v, &ind))) return rc;
        if (ind == SQL_NULL_DATA) f.SetNull(); else f.SetInteger(v);
        break;
      }
      case SQL_C_DOUBLE: {
        double v = 0;
        if (!SQL_SUCCEEDED(rc = odbc().SQLGetData(stmt_.get(), col, SQL_C_DOUBLE, &v, sizeof v, &ind))) return rc;
        if (ind == SQL_NULL_DATA) f.SetNull(); else f.SetFloat(v);
        break;
      }
      case SQL_C_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!SQL_SUCCEEDED(rc = odbc().SQLGetData(stmt_.get(), col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind)))
          return rc;
        if (ind == SQL_NULL_DATA) {
          f.SetNull();
        } else {
          TDateTime d = 0;
          if (ts.year != 0 && is_valid_date(ts.year, ts.month, ts.day)) d = encode_date(ts.year, ts.month, ts.day);
          if (ts.hour < 24 && ts.minute < 60 && ts.second < 60) {
            double t = encode_time(ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction / 1000000));
            d = d >= 0 ? d + t : d - t;
          }
          f.SetDateTime(d);
        }
        break;
      }
      default: {  // text and binary, read in pieces when longer than the buffer
        SQLSMALLINT ct = c.c_type;
        const SQLLEN term = ct == SQL_C_CHAR ? 1 : 0;
        SQLRETURN r = odbc().SQLGetData(stmt_.get(), col, ct, buf_.data(), static_cast<SQLLEN>(buf_.size()), &ind);
        if (!SQL_SUCCEEDED(r)) return r;
        if (ind == SQL_NULL_DATA) {
          f.SetNull();
          break;
        }
        // A warning that is not a truncation (the value fitted) also ends the value here.
        if (r == SQL_SUCCESS || (ind != SQL_NO_TOTAL && ind + term <= static_cast<SQLLEN>(buf_.size()))) {
          f.AssignString(std::string_view(buf_.data(), static_cast<size_t>(ind)));
          break;
        }
        std::string whole(buf_.data(), buf_.size() - term);
        for (;;) {
          r = odbc().SQLGetData(stmt_.get(), col, ct, buf_.data(), static_cast<SQLLEN>(buf_.size()), &ind);
          if (r == SQL_NO_DATA) break;
          if (!SQL_SUCCEEDED(r)) return r;
          if (r == SQL_SUCCESS || (ind != SQL_NO_TOTAL && ind + term <= static_cast<SQLLEN>(buf_.size()))) {
            whole.append(buf_.data(), static_cast<size_t>(ind));
            break;
          }
          whole.append(buf_.data(), buf_.size() - term);
        }
        f.SetString(std::move(whole));
      }
    }
  }
  return SQL_SUCCESS;
}

void TOdbcQuery::release_cursor() {
  // psqlODBC closes a cursor that it reads in pieces on the server.
  if (cursor_open_ && statement_usable())
    quietly(*stmt_.get_deleter().session, [&] { return odbc().SQLFreeStmt(stmt_.get(), SQL_CLOSE); });
  cursor_open_ = false;
}

void TOdbcQuery::Open() {
  if (active_) return;
  execute_statement();
  bool rows = false;
  try {
    rows = describe();
    if (rows) {
      recno_ = 0;
      active_ = true;
      eof_ = !fetch_row();
      if (eof_ && AutoClose) release_cursor();
    }
  } catch (...) {
    active_ = false;
    eof_ = true;
    release_cursor();
    throw;
  }
  if (!rows) {
    release_cursor();
    throw std::runtime_error("Cannot open a command that does not return a result set; use ExecSQL for it");
  }
}

void TOdbcQuery::Close() {
  release_cursor();
  active_ = false;
  eof_ = true;
}

void TOdbcQuery::Next() {
  if (!active_ || eof_) return;
  if (!fetch_row()) {
    eof_ = true;
    if (AutoClose) release_cursor();
  }
}

void TOdbcQuery::First() {
  if (!active_) return;
  if (recno_ <= 1 && !eof_) return;
  active_ = false;
  Open();
}

void TOdbcQuery::Last() {
  if (!active_) return;
  while (!eof_) {
    if (!fetch_row()) eof_ = true;
  }
  if (AutoClose) release_cursor();
}

long long TOdbcQuery::ExecSQL() {
  if (active_) Close();
  // A change outside a unit runs in a unit of the connection's own where that makes its commit's
  // outcome knowable (see TOdbcConnection::own_unit).
  if (link_ && link_->owner && link_->session && link_->session->postgres && !link_->owner->InTransaction()) {
    bool change = false;
    {
      const StatementText statement(SQL);
      change = may_commit(*link_->session, statement.text());
    }
    if (change) return link_->owner->own_unit([this] { return exec_now(); });
  }
  return exec_now();
}

long long TOdbcQuery::exec_now() {
  execute_statement();
  SQLLEN n = -1;
  quietly(*stmt_.get_deleter().session, [&] { return odbc().SQLRowCount(stmt_.get(), &n); });
  release_cursor();
  return n;
}

}  // namespace kv
