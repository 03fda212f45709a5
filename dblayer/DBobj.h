// The database connection of the layer and the layer's process-wide objects.
//
// One DBConn opens one database through one access kind. The ADO, dbExpress and FireDAC kinds all
// reach the database through the one ODBC component of the platform (kv::TOdbcConnection), whose
// options differ by kind; BdWebData goes through the remote relay (TDBRequest).
#pragma once
#include <memory>
#include <string>

#include "platform/settings.h"
#include "platform/stringlist.h"

namespace kv {
class TOdbcConnection;
class TXMLDocument;
}
class TDBRequest;

enum TDBAccess { BDAdo, BDSqlConn, BDFireDac, BDParadox, BDBDE, BDUnDefined, BdWebData };

struct TDBParameters {
  std::string Alias;     // ODBC data-source name (for the relay: the database name on its side)
  std::string Username;
  std::string Password;
  // Where Password came from ("KV_TESAVORIN_PASSWORD", "the built-in default of ..."), for the
  // error line of a failed login, which never shows the password itself. An empty Password is
  // replaced by the administrator's (DBobj::default_password) together with its origin.
  std::string PasswordOrigin;
  // Why no password could be read (a password file that fails its checks, see kv::secret_setting).
  // Connect then fails as a failed login does, and reports this; no server is asked.
  std::string PasswordFault;
  void SetPassword(const kv::SecretSetting &s) {
    Password = s.value;
    PasswordOrigin = s.origin;
    PasswordFault = s.fault;
  }
  TDBAccess Tipo = BDAdo;
  std::string Server;    // carried for callers; the layer does not read it
  std::string Path;      // MS Access file: replaces the alias for the ADO and FireDAC kinds
  bool UniDirectional = false;
};

class DBConn {
 public:
  // Create: makes the relay request object (and with it an HTTPS client), kind BDFireDac, the
  // built-in relay URL. No database component yet.
  DBConn();
  ~DBConn();
  DBConn(const DBConn &) = delete;
  DBConn &operator=(const DBConn &) = delete;

  // Opens the database. `dbName` names the connection component ("_" + alias when empty); a name
  // that is not a valid identifier throws std::invalid_argument
  // ("Component name \"<name>\" is not a valid identifier"). A failed opening returns false, never
  // throws (the relay branch lets its parse errors through).
  bool Connect(const TDBParameters &Parameters, const std::string &dbName = "");
  // True when the component of the kind in force exists and is connected. Never throws.
  bool IsConnected() const noexcept;
  // Closes the component of the kind in force.
  void DeConnect();
  // Fills `l` with the user tables (and views) of the open database; other kinds leave it alone.
  void GetTableNames(kv::TStringList &l);

  // A unit of work on the component of the kind in force (any ODBC kind). Begin turns autocommit
  // off; on SQLite it takes the write lock at once (BEGIN IMMEDIATE), so two read-then-write units
  // wait for each other instead of deadlocking. EndTransaction commits, RollbackTransaction undoes;
  // both turn autocommit back on. Failures throw kv::TOdbcError. Relay and other kinds: nothing.
  void BeginTransaction();
  void EndTransaction();
  void RollbackTransaction();
  bool InTransaction() const;

  // The dbExpress component (may be null).
  kv::TOdbcConnection *SqlDatabase() const { return SDB.get(); }

  // Read-only properties.
  const std::string &_usuario() const { return Usuario; }
  kv::TOdbcConnection *ADODB() const { return ADB.get(); }
  kv::TOdbcConnection *SQLDB() const { return SDB.get(); }
  kv::TOdbcConnection *FDCDB() const { return FDB.get(); }
  // The component of the kind in force (null for the relay and the kinds without a component).
  kv::TOdbcConnection *Component() const;

  std::string Usuario;
  std::string Password;
  std::string Alias;
  std::string TipoMotor;
  int version = 0;
  TDBAccess tipo = BDFireDac;
  bool UniDirectional = false;
  std::string Host;
  TDBRequest *Request() const { return request_.get(); }

  // The engine kind name of an ODBC data source, from its driver name as unixODBC reports it
  // (user data sources first, then system ones; unixODBC keeps one list of each, whatever the
  // process's word size). Public for the tests.
  static std::string Driver_ODBC(const std::string &ODBC);

 private:
  bool connect_odbc(const TDBParameters &p, const std::string &name);
  bool connect_relay();

  std::unique_ptr<kv::TOdbcConnection> SDB;
  std::unique_ptr<kv::TOdbcConnection> FDB;
  std::unique_ptr<kv::TOdbcConnection> ADB;
  std::unique_ptr<TDBRequest> request_;
  std::unique_ptr<kv::TXMLDocument> Xml;  // parses the relay's answer to CONNECT
};

namespace DBobj {

// The warehouse service's connections (set and read by its page connections).
extern DBConn *BaseDeposito;
extern DBConn *BaseConfig;
// The in-memory SQL log (at most 502 entries).
extern kv::TStringList LogsQuerys;
// Parameters kept in the module for callers that keep theirs here.
extern TDBParameters DBParameters;

// Tesavorin's FireDAC connections and queries differ (component defaults for the update, item and
// direct-execution options, unidirectional queries): the layer asks
// kv::is_tesavorin() (platform/program.h), which each program's main sets before start-up.

// Module start-up: an empty SQL log.
void initialization();
// Module end, once the request is answered: every connection still open is closed (a unit still
// open is rolled back first, never committed), so that the server or pooler sees each one end.
void finalization() noexcept;

// The administrator password: the file that KV_DB_DEFAULT_PASSWORD_FILE names, else
// KV_DB_DEFAULT_PASSWORD, default "plumvine4" (see kv::secret_setting).
kv::SecretSetting default_password();
// The user name used when none is given.
inline const char *default_user() { return "sysdba"; }

// Records a statement in the SQL log: oldest entries dropped while more than 500, then a
// "dd/MM/yyyy - hh:nn:ss" entry and the statement's whole text (lines each ended by CR LF).
void add_log(const kv::TStringList &sql);

// Throws std::invalid_argument when `name` is not a valid component name (letters, digits and "_",
// not starting with a digit; the empty name is allowed).
void check_component_name(const std::string &name);

}  // namespace DBobj
