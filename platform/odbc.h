// One ODBC connection and query component on unixODBC, standing in for the ADO, dbExpress and
// FireDAC components: the three kinds are one class whose options differ by kind.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/dataset.h"
#include "platform/stringlist.h"

namespace kv {

// A failure reported by the driver manager or the driver; the message carries SQLSTATE and text:
// "[SQLSTATE 08001] <driver message>".
class TOdbcError : public std::runtime_error {
 public:
  TOdbcError(const std::string &message, std::string sqlstate, long native)
      : std::runtime_error(message), SQLState(std::move(sqlstate)), NativeError(native) {}
  std::string SQLState;
  long NativeError;
  // The statement that failed, when there was one; for the operator's error line only (see
  // platform/failure.h), never part of what().
  std::string Statement;
  // Where it failed, for the same line: "data source KVDEMO, database /srv/kv/demo.db". For a
  // failed opening by name: which of the driver manager's files exist but cannot be read, if any.
  std::string Source;
  // The connection is gone: lost (the driver says it is dead, or the server ended the session) or
  // cut at the request's wait. Nothing the server said about the statement is known.
  bool ConnectionLost = false;
};

// Whether a failure says nothing of the data, only that its connection was lost or cut, or that the
// request gave up on its servers: an action must then answer its failure, never a value it made up
// for a lookup the server refused.
bool connection_lost(const std::exception &e);
// The same of the exception being handled; only inside a catch block.
bool current_connection_lost();

enum class TOdbcKind { ADO, dbExpress, FireDAC };

enum class TIsolation { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };

// The options that each kind sets where ODBC has an equivalent.
struct TOdbcOptions {
  TIsolation Isolation = TIsolation::Default;
  bool ForwardOnly = true;     // cursor kind of the queries
  bool AutoClose = false;      // queries release their cursor once read to the end
  bool DirectExecute = true;   // SQLExecDirect rather than prepare + execute
  bool ReadOnly = false;       // access mode of the connection
  // The options of a kind as this system sets them (`tesavorin`: the accounting-entry program).
  static TOdbcOptions for_kind(TOdbcKind kind, bool tesavorin = false);
};

struct OdbcSession;
struct OdbcLink;

// Releases a statement handle, unless its session's disconnection already did. It holds the session,
// so the connection handle outlives every statement made on it.
struct OdbcStatementRelease {
  std::shared_ptr<OdbcSession> session;
  void operator()(void *stmt) const;
};
using OdbcStatement = std::unique_ptr<void, OdbcStatementRelease>;

// The driver name of a data source ("SQLite3", "PostgreSQL Unicode") as the driver manager's own
// lookup finds it (SQLGetPrivateProfileString of libodbcinst): the user's data sources, then the
// system's. Empty when it is registered nowhere or the library cannot be loaded. Never throws.
std::string odbc_data_source_driver(const std::string &dsn);

// Whether a DBMS name reported by a driver (SQL_DBMS_NAME) is PostgreSQL's or SQLite's.
bool is_postgresql_dbms(const std::string &dbms_name);
bool is_sqlite_dbms(const std::string &dbms_name);

// What a failed statement says about the schema or the data, as far as it can be told: by the
// SQLSTATE where the engine gives one (PostgreSQL), else by the engine's message (SQLite's driver
// reports most failures as HY000). Anything that is not a database error, or that says something
// else (a lost connection, a lock, a syntax error), is Other.
enum class TSqlFailure { Other, UniqueViolation, MissingTable, MissingColumn, AlreadyExists };
TSqlFailure sql_failure_kind(const std::exception &e);

// Closes every connection of the process that is still open, as Close does: a unit still open is
// rolled back first, never committed. The programs hold their connections until the request ends.
void close_all_connections() noexcept;

class TOdbcConnection {
 public:
  explicit TOdbcConnection(TOdbcKind kind);
  ~TOdbcConnection();
  TOdbcConnection(const TOdbcConnection &) = delete;
  TOdbcConnection &operator=(const TOdbcConnection &) = delete;

  TOdbcKind Kind() const { return kind_; }
  TOdbcOptions Options;

  // The component's name: empty or a valid identifier (letters, digits, "_", no leading digit);
  // otherwise throws std::invalid_argument("Component name \"<n>\" is not a valid identifier").
  const std::string &Name() const { return name_; }
  void SetName(const std::string &name);

  // Opens by data-source name (SQLConnect): the driver manager's own lookup decides which database
  // is reached; a non-empty user or password wins over the data source's. Throws TOdbcError.
  void OpenDsn(const std::string &dsn, const std::string &user, const std::string &password);
  // Opens by a connection string (SQLDriverConnect), e.g. "DRIVER=MDBTools;DBQ=/x.mdb".
  void OpenConnectionString(const std::string &connection_string);
  // Ends a unit still open (rolled back; a failure is reported on standard error) and disconnects.
  void Close() noexcept;
  bool Connected() const;

  // The DBMS name the driver reports ("SQLite", "PostgreSQL", ...), empty when closed.
  const std::string &DbmsName() const { return dbms_; }
  bool IsSQLite() const { return is_sqlite_dbms(dbms_); }
  bool IsPostgreSQL() const { return is_postgresql_dbms(dbms_); }

  // Transactions. Begin turns autocommit off (SQLite: runs BEGIN IMMEDIATE so that the write lock
  // is taken at once); Commit/Rollback end the unit (SQLEndTran; SQLite: COMMIT or ROLLBACK) and
  // turn autocommit back on. A failed Commit throws with the unit rolled back. A unit that cannot
  // be rolled back is ended by closing the connection, never by turning autocommit on (psqlODBC
  // would commit it); Rollback then throws with the connection closed.
  void BeginTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return in_tx_; }

  // Table and view names of the open database, without system tables. FireDAC kind: the user's own
  // tables, views and synonyms, qualified by their schema where the engine has schemas
  // ("public.merca061" on PostgreSQL); the other kinds: every visible one, by its bare name.
  void GetTableNames(TStringList &list);

  // Runs one statement without a result set; returns the rows affected (-1 when unknown).
  long long Execute(const std::string &sql);


 private:
  friend class TOdbcQuery;
  void after_open(std::shared_ptr<OdbcSession> session);
  // Ends the unit: commits or rolls back as asked (end_tran throws with the unit still open), then
  // leaves it (autocommit back on; the connection is closed when that fails).
  void end_unit(bool commit);
  void end_tran(bool commit);
  void leave_unit() noexcept;
  // Disconnects as it stands, without ending a unit first.
  void disconnect() noexcept;
  // Runs `run`, a change made outside a unit, in a unit of its own (see own_unit in odbc.cpp).
  template <class Fn>
  long long own_unit(Fn &&run);
  // What became of transaction `txid` (digits), asked of the server on a new connection.
  enum class Outcome { Committed, Aborted, Unknown };
  Outcome commit_outcome(const std::string &txid, std::string *why);
  // The id of the open unit's transaction on PostgreSQL, when it has one (it wrote something);
  // empty otherwise.
  std::string assigned_transaction();
  // How the connection was opened, so that a second one can ask what became of a commit.
  struct Login {
    std::string dsn, user, password, connection_string;
  };
  Login login_;
  TOdbcKind kind_;
  std::string name_;
  std::string dbms_;
  std::shared_ptr<OdbcLink> link_;  // shared with the queries made on this connection
  bool in_tx_ = false;
  bool sqlite_tx_ = false;
};

// A query on a connection: statement lines, open (executes and reads forward), fields of the
// current row, Next, Eof; or ExecSQL for a statement without rows. The query shares its connection's
// handles, so it may be destroyed after the connection (it then finds the connection closed).
class TOdbcQuery : public TDataSet {
 public:
  explicit TOdbcQuery(TOdbcConnection *connection);
  ~TOdbcQuery() override;

  TStringList SQL;
  bool ForwardOnly = true;
  bool AutoClose = false;
  bool DirectExecute = true;

  void Open() override;
  void Close() override;
  void Next() override;
  // Re-executes the statement and reads its first row (the cursor is forward-only).
  void First() override;
  // Reads to the end; the fields hold the last row and Eof is true.
  void Last() override;
  // Runs the statement lines; the result set, if any, is discarded. Returns rows affected.
  long long ExecSQL();
  // Rows read so far (the record number of the current row).
  int RecNo() const { return recno_; }

 private:
  void execute_statement();
  long long exec_now();
  // Describes the result's columns; false when the statement has no result set.
  bool describe();
  bool fetch_row();
  short read_row(const char **what);
  void release_cursor();
  void check(short rc, const char *what);

  bool statement_usable() const;

  std::shared_ptr<OdbcLink> link_;
  OdbcStatement stmt_;
  struct Column;
  std::vector<Column> cols_;
  struct Shape;  // a column's name, field type and size as the last statement described them
  std::vector<Shape> shape_;
  std::string buf_;
  int recno_ = 0;
  bool cursor_open_ = false;
};

}  // namespace kv
