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
};

enum class TOdbcKind { ADO, dbExpress, FireDAC };

enum class TIsolation { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };

// The options that each kind sets where ODBC has an equivalent.
struct TOdbcOptions {
  TIsolation Isolation = TIsolation::Default;
  int RowsPerFetch = 1;        // block size hint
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

// An ODBC data source as unixODBC finds it: the user's data sources first (ODBCINI, else
// ~/.odbc.ini), then the system's (ODBCSYSINI/odbc.ini, else /etc/odbc.ini); names compared
// ignoring case. Driver is empty when the data source is registered nowhere.
struct TOdbcDataSource {
  std::string Driver;  // the driver name as registered ("SQLite3", "PostgreSQL Unicode")
  std::vector<std::pair<std::string, std::string>> Attributes;  // the other keys, in file order
};
TOdbcDataSource odbc_data_source(const std::string &dsn);
// The data source's driver name; empty when it is registered nowhere.
std::string odbc_data_source_driver(const std::string &dsn);
// A connection string that reaches the data source without the driver manager and the driver
// reading its files again for every setting: "DRIVER=<library>;<attributes>;UID=..;PWD=..;".
// Empty when the data source or its driver's library cannot be found.
std::string odbc_connection_string(const std::string &dsn, const std::string &user, const std::string &password);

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

  // Opens by data-source name (SQLConnect). Throws TOdbcError.
  void OpenDsn(const std::string &dsn, const std::string &user, const std::string &password);
  // Opens by a connection string (SQLDriverConnect), e.g. "DRIVER=MDBTools;DBQ=/x.mdb".
  void OpenConnectionString(const std::string &connection_string);
  void Close();
  bool Connected() const;

  // The DBMS name the driver reports ("SQLite", "PostgreSQL", ...), empty when closed.
  const std::string &DbmsName() const { return dbms_; }
  bool IsSQLite() const;
  bool IsPostgreSQL() const;

  // Transactions. Begin turns autocommit off (SQLite: runs BEGIN IMMEDIATE so that the write lock
  // is taken at once); Commit/Rollback end the unit with SQLEndTran and turn autocommit back on.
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
  int RowsPerFetch = 1;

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
  void describe();
  bool fetch_row();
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
  std::vector<unsigned short> wbuf_;
  int recno_ = 0;
  bool cursor_open_ = false;
};

}  // namespace kv
