/*
 * Implements DBConn and the layer's module-wide state. Connect copies the caller's parameters,
 * fills in the default user and password, works out the engine kind, and then opens either one of
 * three kv::TOdbcConnection slots or the remote relay. Every later method reaches the database
 * through Component(), which picks a slot by `tipo`. Those methods therefore do nothing until
 * Connect has set `tipo` and created that slot. A failed opening is reported through
 * kv::report_failure and returned as false; an invalid component name is the one error that is
 * thrown to the caller.
 */
#include "dblayer/DBobj.h"

#include <cstdlib>
#include <stdexcept>

#include "dblayer/DBRequest.h"
#include "dblayer/RelayData.h"
#include "platform/datetime.h"
#include "platform/failure.h"
#include "platform/numbers.h"
#include "platform/odbc.h"
#include "platform/program.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace DBobj {

// Raw pointers to connections that this module does not create or delete.
DBConn *BaseDeposito = nullptr;
DBConn *BaseConfig = nullptr;
kv::TStringList LogsQuerys;
TDBParameters DBParameters;

void initialization() { LogsQuerys.Clear(); }

// Marked noexcept, so an exception escaping close_all_connections ends the process.
void finalization() noexcept { kv::close_all_connections(); }

kv::SecretSetting default_password() {
  return kv::secret_setting(kv::Setting::DbDefaultPassword, kv::Setting::DbDefaultPasswordFile);
}

// The log is checked before two entries are added, so it peaks at 502 entries. For example, 501
// entries drop to 500, and the two additions bring it to 502.
void add_log(const kv::TStringList &sql) {
  while (LogsQuerys.Count() > 500) LogsQuerys.Delete(0);
  LogsQuerys.Add(kv::format_datetime("dd/MM/yyyy - hh:nn:ss", kv::now()));
  LogsQuerys.Add(sql.Text());
}

// The check is delegated to a throwaway component, whose SetName throws for a bad name; nothing is
// opened.
void check_component_name(const std::string &name) {
  kv::TOdbcConnection probe(kv::TOdbcKind::FireDAC);
  probe.SetName(name);
}

}  // namespace DBobj

namespace {

// Reports why an ODBC opening failed (inside its catch block): where the password came from, never
// the password itself, even should a driver echo it back.
void report_connect_failure(const std::string &alias, const std::string &user, const std::string &password,
                            const std::string &password_origin) {
  std::string reason = kv::current_failure_reason();
  // The origin is appended before masking, so a password that appears inside the origin text is
  // masked as well.
  if (!password_origin.empty()) reason += "; password from " + password_origin;
  // Each match is overwritten with the 4-character mask, and the search resumes 4 characters on,
  // past the mask. For example, password "ab" turns "ab; ab" into "****; ****".
  if (!password.empty())
    for (auto p = reason.find(password); p != std::string::npos; p = reason.find(password, p + 4))
      reason.replace(p, password.size(), "****");
  kv::report_failure("connecting to the data source " + alias + " as " + user, reason);
}

std::string relay_url() { return kv::setting(kv::Setting::RelayUrl); }

}  // namespace

DBConn::DBConn()
    : tipo(BDFireDac), request_(std::make_unique<TDBRequest>()), Xml(std::make_unique<kv::TXMLDocument>()) {
  // Host is read from the setting only here; connect_relay copies it into the request on each
  // connection.
  Host = relay_url();
}

DBConn::~DBConn() = default;

// Each slot stays null until connect_odbc creates it. Paradox, BDE, undefined and relay kinds
// always yield null, so the methods that go through Component() do nothing for them.
kv::TOdbcConnection *DBConn::Component() const {
  switch (tipo) {
    case BDAdo: return ADB.get();
    case BDSqlConn: return SDB.get();
    case BDFireDac: return FDB.get();
    default: return nullptr;
  }
}

bool DBConn::Connect(const TDBParameters &Parameters, const std::string &dbName) {
  // Working on a copy lets the defaults be filled in without changing the caller's parameters.
  TDBParameters p = Parameters;
  tipo = p.Tipo;
  // The engine kind is looked up for every access kind, relay included; Paradox alone overrides
  // the lookup.
  TipoMotor = Driver_ODBC(p.Alias);
  if (tipo == BDParadox) TipoMotor = "PARADOX";
  Alias = p.Alias;
  Usuario = p.Username;
  if (Usuario.empty()) Usuario = DBobj::default_user();
  // Only an empty password with no recorded fault takes the default, and SetPassword can itself
  // record a fault.
  if (p.Password.empty() && p.PasswordFault.empty()) p.SetPassword(DBobj::default_password());
  Password = p.Password;
  p.Username = Usuario;
  if (!p.PasswordFault.empty()) {
    // As a failed login: the caller learns only that it failed, the operator why.
    if (kv::TOdbcConnection *c = Component()) c->Close();
    // The Access file path is named when one is set, except for dbExpress, matching the target
    // that connect_odbc would have opened.
    kv::report_failure("connecting to the data source " + (p.Path.empty() || tipo == BDSqlConn ? p.Alias : p.Path) +
                           " as " + Usuario,
                       p.PasswordFault);
    return false;
  }
  UniDirectional = p.UniDirectional;
  // For example, alias "kvbench" with no dbName gives the component name "_kvbench".
  const std::string name = dbName.empty() ? "_" + Alias : dbName;
  switch (tipo) {
    case BDAdo:
    case BDSqlConn:
    case BDFireDac: return connect_odbc(p, name);
    case BdWebData: return connect_relay();
    default: return false;
  }
}

bool DBConn::connect_odbc(const TDBParameters &p, const std::string &name) {
  std::unique_ptr<kv::TOdbcConnection> *slot = nullptr;
  kv::TOdbcKind kind = kv::TOdbcKind::FireDAC;
  switch (tipo) {
    case BDAdo: slot = &ADB; kind = kv::TOdbcKind::ADO; break;
    case BDSqlConn: slot = &SDB; kind = kv::TOdbcKind::dbExpress; break;
    default: slot = &FDB; kind = kv::TOdbcKind::FireDAC; break;
  }
  // The component is created once per slot and reused by later Connects; its options are reset on
  // every call.
  if (!*slot) *slot = std::make_unique<kv::TOdbcConnection>(kind);
  kv::TOdbcConnection &c = **slot;
  c.Options = kv::TOdbcOptions::for_kind(kind, kv::is_tesavorin());
  // A name the component refuses is the caller's error and propagates; only the opening is guarded.
  c.SetName(name);
  try {
    // Closing first means a second Connect reopens the database rather than keeping the old
    // session.
    c.Close();
    // The MS Access file wins over the alias for ADO and FireDAC (dbExpress knows only aliases).
    if (tipo != BDSqlConn && !p.Path.empty()) {
      c.OpenConnectionString("DRIVER=MDBTools;DBQ=" + p.Path);
    } else if (tipo == BDAdo && p.Alias.empty()) {
      kv::report_failure("connecting", "no data source named");
      return false;  // an empty connection string: the opening fails
    } else {
      c.OpenDsn(p.Alias, p.Username, p.Password);
    }
    return true;
  } catch (...) {
    // The caller only learns that it failed; the operator learns why.
    report_connect_failure(p.Path.empty() || tipo == BDSqlConn ? p.Alias : p.Path, p.Username, p.Password,
                           p.PasswordOrigin);
    return false;
  }
}

// The request fields are refreshed on every call, so changes to Usuario, Alias, Password or Host
// take effect here.
bool DBConn::connect_relay() {
  request_->UserName = Usuario;
  request_->Alias = Alias;
  request_->Password = Password;
  request_->Host = Host;
  std::string ms;
  request_->CreateRequest(TDBAction::DbConnect, ms);
  const std::string answer = request_->Execute(ms);
  return relay_connect_answer_ok(answer, *Xml);
}

bool DBConn::IsConnected() const noexcept {
  const kv::TOdbcConnection *c = Component();
  return c != nullptr && c->Connected();
}

void DBConn::DeConnect() {
  if (kv::TOdbcConnection *c = Component()) c->Close();
}

void DBConn::GetTableNames(kv::TStringList &l) {
  if (kv::TOdbcConnection *c = Component()) c->GetTableNames(l);
}

void DBConn::BeginTransaction() {
  if (kv::TOdbcConnection *c = Component()) c->BeginTransaction();
}

void DBConn::EndTransaction() {
  if (kv::TOdbcConnection *c = Component()) c->Commit();
}

void DBConn::RollbackTransaction() {
  if (kv::TOdbcConnection *c = Component()) c->Rollback();
}

bool DBConn::InTransaction() const {
  const kv::TOdbcConnection *c = Component();
  return c != nullptr && c->InTransaction();
}

std::string DBConn::Driver_ODBC(const std::string &ODBC) {
  std::string result;
  // Both the name passed in and the driver description are upper-cased, so the table matching
  // ignores case; an unknown data source gives an empty description and an empty result.
  const std::string desc = kv::upper_ascii(kv::odbc_data_source_driver(kv::upper_ascii(ODBC)));
  if (desc.empty()) return result;
  static const std::pair<const char *, const char *> kTable[] = {
      {"ACCESS", "ACCESS"}, {"INTERBASE", "INTERBASE"}, {"ADAPTIVE", "SYBASE"}, {"IB7", "INTERBASE"},
      {"SQL SERVER", "SQLSERVER"}, {"ORACLE", "ORACLE"}, {"MYSQL", "MYSQL"}, {"DBASE", "DBF"}};
  // Matches are substrings, and a later entry overrides an earlier one. For example, "ORACLE
  // ACCESS DRIVER" matches ACCESS and then ORACLE, giving ORACLE.
  for (const auto &[text, kind] : kTable)
    if (desc.find(text) != std::string::npos) result = kind;  // the last match wins
  return result;
}
