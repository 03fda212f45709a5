// The page's database connections, the document tables by operation kind, and the record of what
// each device last did on a document.
#include <chrono>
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

// Inside a catch block: whether the failure is the insert of a key that another request took
// meanwhile. Any other failure would fail again on every number, so it is not worth a retry.
static bool clave_ocupada() {
  try {
    throw;
  } catch (const kv::TOdbcError &e) {
    if (e.SQLState.rfind("23", 0) == 0) return true;  // integrity constraint violation
    // The SQLite driver gives every failure the general state; its native code tells a
    // constraint (19, or 1555 and 2067 extended for a primary or unique key) and its text which.
    return (e.NativeError == 19 || e.NativeError == 1555 || e.NativeError == 2067) &&
           std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos;
  } catch (...) {
    return false;
  }
}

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

int proximo_orden_pickeo(TKorQuery *query, int codigo, int tipo) {
  const std::string tabla = doy_tabla_lineas(tipo);
  int orden = 0;
  try {
    query->SetActive(false);
    query->SQL().Clear();
    query->SQL().Add("SELECT MAX(orden) FROM " + tabla + " WHERE codigo = " + std::to_string(codigo));
    query->SetActive(true);
    orden = (query->Eof() ? 0 : query->Fields()[0].AsInteger()) + 1;
    query->SetActive(false);
  } catch (...) {
    kv::report_current_failure("line number reservation");
    throw;
  }
  for (int intento = 1;; ++intento, ++orden) {
    query->SQL().Clear();
    query->SQL().Add("INSERT INTO " + tabla + " (codigo, orden)");
    query->SQL().Add(" VALUES (" + std::to_string(codigo) + "," + std::to_string(orden) + ")");
    try {
      query->ExecSQL();
      return orden;
    } catch (const std::exception &e) {
      // Another request took this number meanwhile: the next one is tried. Any other failure
      // reaches the caller with the driver's own message.
      if (!clave_ocupada()) {
        kv::report_current_failure("line number reservation");
        throw ELineaNoReservada(e.what());
      }
      if (intento >= kIntentosReserva) {
        kv::report_failure("line number reservation", "no free number after " + std::to_string(intento) + " attempts",
                           query->SQL().Text());
        throw ELineaNoReservada("No se pudo reservar un numero de linea del documento " +
                                 std::to_string(codigo) + " en " + tabla);
      }
    }
  }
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
  parametros.Password = DBobj::default_password();
  parametros.PasswordOrigin = DBobj::default_password_origin();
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
  int orden = 1;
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
    orden = (cons1->Eof() ? 0 : cons1->Fields()[0].AsInteger()) + 1;
  } catch (...) {
    kv::report_current_failure("device operation: last number");
    orden = 1;
  }

  for (int intento = 1;; ++intento, ++orden) {
    cons1->SetActive(false);
    cons1->SQL().Clear();
    cons1->SQL().Add("INSERT INTO KRV00040 (codigo,cliente,tipo,estado,dispositivo,orden)");
    cons1->SQL().Add("values (");
    cons1->SQL().Add(std::to_string(cod) + "," + std::to_string(cli) + "," + std::to_string(tip) + "," +
                     std::to_string(est));
    cons1->SQL().Add("," + dispositivo + "," + std::to_string(orden));
    cons1->SQL().Add(")");
    try {
      cons1->ExecSQL();
      break;
    } catch (...) {
      grabo_log("Fallo insert en tabla");
      grabo_log(cons1->SQL().Text());
      // Only a number taken meanwhile moves on to the next. Any other failure, or the bound,
      // leaves the operation unrecorded and the previous one in force, as when the recording
      // update fails.
      if (!objetos_ws::clave_ocupada()) {
        kv::report_current_failure("device operation: insert");
        return ultima;
      }
      if (intento >= objetos_ws::kIntentosReserva) {
        kv::report_failure("device operation: insert",
                           "no free number after " + std::to_string(intento) + " attempts", cons1->SQL().Text());
        return ultima;
      }
    }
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
    cons1->SQL().Add("AND orden = " + std::to_string(orden));
    cons1->ExecSQL();
  } catch (...) {
    kv::report_current_failure("device operation: update");
    return ultima;
  }
  return ope;
}
