// The page's database connections, the document tables by operation kind, and the record of what
// each device last did on a document.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auditorias/objetos_ws.h"
#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/datetime.h"
#include "platform/failure.h"
#include "platform/odbc.h"

using objetos_ws::grabo_log;

namespace objetos_ws {

// Inserts of a reserved number are retried with the next number while the number is taken; past
// this many attempts the reservation is given up.
constexpr int kIntentosReserva = 100;

std::string doy_tabla_cabezal(int tipo) {
  switch (tipo) {
    case 1: return "KRV00002";
    case 2: return "KRV00005";
    case 3: return "KRV00010";
    case 4: return "auditoriaCabezal";
    default: return "";
  }
}

// The line table of an operation kind, "" for a kind without tables.
static std::string doy_tabla_lineas(int tipo) {
  switch (tipo) {
    case 1: return "KRV00003";
    case 2: return "KRV00006";
    case 3: return "KRV00011";
    case 4: return "auditoriaPickeos";
    default: return "";
  }
}

std::string doy_estados_excluidos() { return "-1,-2,-3"; }

// The number after the largest one a query read (its first column; a null or no row reads as 0).
// None when that is the largest integer already: the next one would not fit the column. (SQLite
// can hold numbers beyond the integers; one below the smallest reads as just below it.)
static std::optional<int> siguiente_al_maximo(TKorQuery *query) {
  const long long maximo = query->Eof() ? 0 : query->Fields()[0].AsLargeInt();
  if (maximo >= std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(std::max<long long>(maximo, std::numeric_limits<int>::min() - 1LL) + 1);
}

static const std::string kSinNumeroLuego = "no number left after " + std::to_string(std::numeric_limits<int>::max());

namespace {

// A savepoint around one statement of a unit, so that a failed statement is undone alone and the
// unit stays usable whatever the data source does on an error (psqlODBC's protocol 7.4-0 undoes
// nothing and leaves the whole unit aborted). Outside a unit every statement is its own and needs
// none. Failures of the savepoint statements reach the caller.
class PuntoDeRetorno {
 public:
  explicit PuntoDeRetorno(TKorQuery *query) {
    DBConn *db = query->GetDatabase();
    if (db != nullptr && db->InTransaction()) unidad_ = db->Component();
    if (unidad_ != nullptr) unidad_->Execute("SAVEPOINT reserva_numero");
  }
  // After a failed statement: its effects undone, the unit as before it.
  void deshago() {
    if (unidad_ == nullptr) return;
    unidad_->Execute("ROLLBACK TO SAVEPOINT reserva_numero");
    unidad_->Execute("RELEASE SAVEPOINT reserva_numero");
  }
  // After a statement that worked: its effects kept in the unit.
  void confirmo() {
    if (unidad_ != nullptr) unidad_->Execute("RELEASE SAVEPOINT reserva_numero");
  }

 private:
  kv::TOdbcConnection *unidad_ = nullptr;
};

}  // namespace

// Inserts the row of a number reserved by inserting, from `numero` on: `armo_insert(n)` writes the
// insert of number n into the query's statement lines, and a number that another request took
// meanwhile moves on to the next one. Inside a unit each insert is guarded by a savepoint, so the
// retry holds whatever the data source does on an error. Returns the number inserted. Any other
// failure, the bound of attempts, or no number left after the largest integer stops it with one
// line on standard error under `accion` and ELineaNoReservada (the driver's message, or `agotado`
// when no free number was found). `tras_fallo` runs after every failed insert.
static int reservo_numero(TKorQuery *query, int numero, std::string_view accion, const std::string &agotado,
                          const std::function<void(int)> &armo_insert,
                          const std::function<void()> &tras_fallo = nullptr) {
  for (int intento = 1;; ++intento) {
    armo_insert(numero);
    try {
      PuntoDeRetorno punto(query);
      try {
        query->ExecSQL();
      } catch (const std::exception &e) {
        // Another request took this number meanwhile: the next one is tried. Any other failure,
        // a broken constraint of another kind among them (not null, foreign key, check), would
        // fail again on every number and stops here, with the driver's own message.
        const bool ocupado = kv::sql_failure_kind(e) == kv::TSqlFailure::UniqueViolation;
        if (!ocupado) kv::report_current_failure(accion);
        const std::string motivo = e.what();
        punto.deshago();
        if (tras_fallo) tras_fallo();
        if (!ocupado) throw ELineaNoReservada(motivo);
        if (intento >= kIntentosReserva) {
          kv::report_failure(accion, "no free number after " + std::to_string(intento) + " attempts",
                             query->SQL().Text());
          throw ELineaNoReservada(agotado);
        }
        if (numero == std::numeric_limits<int>::max()) {
          kv::report_failure(accion, kSinNumeroLuego, query->SQL().Text());
          throw ELineaNoReservada(agotado);
        }
        ++numero;
        continue;
      }
      punto.confirmo();
      return numero;
    } catch (const ELineaNoReservada &) {
      throw;
    } catch (const std::exception &e) {
      // A savepoint statement that failed: the unit cannot be trusted to go on.
      kv::report_current_failure(accion);
      throw ELineaNoReservada(e.what());
    }
  }
}

int proximo_orden_pickeo(TKorQuery *query, int codigo, int tipo) {
  const std::string tabla = doy_tabla_lineas(tipo);
  std::optional<int> orden;
  try {
    query->SetActive(false);
    query->SQL().Clear();
    query->SQL().Add("SELECT MAX(orden) FROM " + tabla + " WHERE codigo = " + std::to_string(codigo));
    query->SetActive(true);
    orden = siguiente_al_maximo(query);
    query->SetActive(false);
  } catch (...) {
    kv::report_current_failure("line number reservation");
    throw;
  }
  const std::string agotado =
      "No se pudo reservar un numero de linea del documento " + std::to_string(codigo) + " en " + tabla;
  if (!orden) {
    kv::report_failure("line number reservation", "the document's lines reach the largest number; " + kSinNumeroLuego,
                       query->SQL().Text());
    throw ELineaNoReservada(agotado);
  }
  return reservo_numero(query, *orden, "line number reservation", agotado, [&](int n) {
    query->SQL().Clear();
    query->SQL().Add("INSERT INTO " + tabla + " (codigo, orden)");
    query->SQL().Add(" VALUES (" + std::to_string(codigo) + "," + std::to_string(n) + ")");
  });
}

void actualizo_estado_cabezal(TKorQuery *query, int codigo, int estado, int tipo) {
  try {
    query->SetActive(false);
    query->SQL().Clear();
    query->SQL().Add("UPDATE " + doy_tabla_cabezal(tipo) + " SET");
    query->SQL().Add("estado = " + std::to_string(estado));
    query->SQL().Add("WHERE codigo = " + std::to_string(codigo));
    query->ExecSQL();
  } catch (...) {
    // The new failure does not carry the driver's reason; the operator's line does.
    kv::report_current_failure("header state update");
    throw std::runtime_error("No se pudo actualizar los datos del cabezal del documento");
  }
}

}  // namespace objetos_ws

// ---------------------------------------------------------------------------------------------
// Connections.

namespace {

// The connection name: the alias followed by a number from 0 to 1999, drawn anew each time.
std::string nombre_conexion(const std::string &alias) {
  std::mt19937 gen(static_cast<std::mt19937::result_type>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> dist(0, 1999);
  return alias + std::to_string(dist(gen));
}

}  // namespace

void TPagina::conectarBases() {
  grabo_log("CARGO PARAMETROS DE CONEXION");
  TDBParameters parametros;
  parametros.Username = DBobj::default_user();
  parametros.SetPassword(DBobj::default_password());
  parametros.Tipo = BDFireDac;
  if (accesoADatos() == "ADO") {
    grabo_log("ACCESO A DATOS ADO");
    parametros.Tipo = BDAdo;
  }

  parametros.Alias = dbAlias();
  grabo_log("CONECTANDO CON ALIAS " + parametros.Alias);
  std::string nombre = nombre_conexion(parametros.Alias);
  DBobj::BaseDeposito = new DBConn();
  DBobj::BaseDeposito->Connect(parametros, nombre);
  if (DBobj::BaseDeposito->IsConnected()) {
    grabo_log("CONECTADO");
    cons1 = new TKorQuery(DBobj::BaseDeposito, true);
    cons2 = new TKorQuery(DBobj::BaseDeposito, true);
    grabo_log("CREO KORQUERY");
  } else {
    grabo_log("NO CONECTADO");
  }

  parametros.Alias = dbAliasConfig();
  grabo_log("CONECTANDO CON ALIAS " + parametros.Alias);
  nombre = nombre_conexion(parametros.Alias);
  DBobj::BaseConfig = new DBConn();
  DBobj::BaseConfig->Connect(parametros, nombre);
  if (DBobj::BaseConfig->IsConnected()) {
    grabo_log("CONECTADO");
    consConfig = new TKorQuery(DBobj::BaseConfig, true);
    grabo_log("CREO KORQUERY");
  } else {
    grabo_log("NO CONECTADO");
  }
}

bool TPagina::isConnected() { return DBobj::BaseDeposito != nullptr && DBobj::BaseDeposito->IsConnected(); }

bool TPagina::isConnectedConfig() { return DBobj::BaseConfig != nullptr && DBobj::BaseConfig->IsConnected(); }

// ---------------------------------------------------------------------------------------------
// Document header state and device operations.

int TPagina::getCabezalEstado(int cod, int tipo_oper, bool ajustar) {
  const std::string tabla = objetos_ws::doy_tabla_cabezal(tipo_oper);
  int estado = 0;
  if (!tabla.empty()) {
    if (cons1 == nullptr) throw std::runtime_error("No hay conexion con la base de datos del deposito");
    cons1->SetActive(false);
    cons1->SQL().Clear();
    cons1->SQL().Add("SELECT estado");
    cons1->SQL().Add("FROM " + tabla);
    cons1->SQL().Add("WHERE codigo = " + std::to_string(cod));
    cons1->SetActive(true);
    if (!cons1->Eof()) estado = cons1->FieldByName("estado").AsInteger();
  }
  if (ajustar && estado < 3) return 3;
  return estado;
}

int TPagina::getDispositivoUltimaOperacion(int cod, int tip, int est, const std::string &disNom) {
  // Without a warehouse connection there is no query object: the device counts as one that never
  // worked on the document, as when the query fails.
  if (cons2 == nullptr) return 0;
  try {
    cons2->SetActive(false);
    cons2->SQL().Clear();
    cons2->SQL().Add("SELECT orden,operacion FROM KRV00040");
    cons2->SQL().Add("WHERE codigo = " + std::to_string(cod));
    cons2->SQL().Add("AND tipo = " + std::to_string(tip));
    cons2->SQL().Add("AND estado= " + std::to_string(est));
    cons2->SQL().Add("AND dispositivo = " + cons2->StrQuoted(disNom, true, true));
    cons2->SQL().Add("order by orden desc");
    cons2->SetActive(true);
    if (cons2->Eof()) return 0;
    return cons2->FieldByName("operacion").AsInteger();
  } catch (...) {
    kv::report_current_failure("device operation lookup");
    // A lookup the server refused counts as no operation; one that lost its connection, or whose
    // server did not answer, says nothing of the device: the action fails.
    if (kv::current_connection_lost()) throw;
    return 0;
  }
}

int TPagina::setDispositivoOper(int cod, int tip, int est, int cli, int ope, const std::string &disNom) {
  const int ultima = getDispositivoUltimaOperacion(cod, tip, est, disNom);
  grabo_log("Obtengo ultima operacion del dispositivo");
  if (ope == ultima) return ope;
  grabo_log("Operacion: " + std::to_string(ope) + " <> ultima operacion: " + std::to_string(ultima));
  if (cons1 == nullptr) throw std::runtime_error("No hay conexion con la base de datos del deposito");

  const std::string dispositivo = cons1->StrQuoted(disNom, true, true);
  const std::string donde = "WHERE codigo = " + std::to_string(cod);
  std::optional<int> orden = 1;
  try {
    cons1->SetActive(false);
    cons1->SQL().Clear();
    cons1->SQL().Add("SELECT MAX(orden)");
    cons1->SQL().Add("FROM KRV00040");
    cons1->SQL().Add(donde);
    cons1->SQL().Add("AND tipo = " + std::to_string(tip));
    cons1->SQL().Add("AND estado = " + std::to_string(est));
    cons1->SQL().Add("AND dispositivo = " + dispositivo);
    cons1->SetActive(true);
    orden = objetos_ws::siguiente_al_maximo(cons1);
  } catch (...) {
    kv::report_current_failure("device operation: last number");
    if (kv::current_connection_lost()) throw;
    orden = 1;
  }
  // No number left, any failure other than a taken number, or the bound: the operation stays
  // unrecorded and the previous one in force, as when the recording update fails.
  if (!orden) {
    kv::report_failure("device operation: last number",
                       "the device's operations reach the largest number; " + objetos_ws::kSinNumeroLuego,
                       cons1->SQL().Text());
    return ultima;
  }
  try {
    orden = objetos_ws::reservo_numero(
        cons1, *orden, "device operation: insert", "", [&](int n) {
          cons1->SetActive(false);
          cons1->SQL().Clear();
          cons1->SQL().Add("INSERT INTO KRV00040 (codigo,cliente,tipo,estado,dispositivo,orden)");
          cons1->SQL().Add("values (");
          cons1->SQL().Add(std::to_string(cod) + "," + std::to_string(cli) + "," + std::to_string(tip) + "," +
                           std::to_string(est));
          cons1->SQL().Add("," + dispositivo + "," + std::to_string(n));
          cons1->SQL().Add(")");
        },
        [&] {
          grabo_log("Fallo insert en tabla");
          grabo_log(cons1->SQL().Text());
        });
  } catch (const objetos_ws::ELineaNoReservada &) {
    return ultima;  // reported by the reservation
  }

  grabo_log("Seteo orden para la operacion");
  try {
    cons1->SetActive(false);
    cons1->SQL().Clear();
    cons1->SQL().Add("update KRV00040 set");
    cons1->SQL().Add("operacion = " + std::to_string(ope));
    cons1->SQL().Add(",fecha = " + cons1->StrQuoted(kv::format_datetime("yyyyMMdd", kv::now()), true, true));
    cons1->SQL().Add(",hora = " + cons1->StrQuoted(kv::format_datetime("hh:nn:ss", kv::now()), true, true));
    cons1->SQL().Add(donde);
    cons1->SQL().Add("AND tipo = " + std::to_string(tip));
    cons1->SQL().Add("AND estado = " + std::to_string(est));
    cons1->SQL().Add("AND dispositivo = " + dispositivo);
    cons1->SQL().Add("AND orden = " + std::to_string(*orden));
    cons1->ExecSQL();
  } catch (...) {
    kv::report_current_failure("device operation: update");
    if (kv::current_connection_lost()) throw;
    return ultima;
  }
  return ope;
}
