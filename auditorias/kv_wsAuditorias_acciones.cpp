// The JSON actions of the warehouse audit service: load a document's counted lines, save one
// counted line, remove counted lines, and list a device's documents.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auditorias/articulos.h"
#include "auditorias/kv_errores.h"
#include "auditorias/kv_wsAuditorias.h"
#include "db/schema_widths.h"
#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "dblayer/Transaction.h"
#include "platform/failure.h"
#include "platform/numbers.h"
#include "platform/odbc.h"
#include "platform/text.h"
#include "shared/Funciones.h"

using kv_errores::agrego_error_json;
using kv_errores::doy_error;
using kv_errores::error_actual;
using kv_errores::limpio_error;
using objetos_ws::grabo_log;

namespace {

constexpr int kAuditoria = 4;  // operation kind of every action here

// A text value of an answer: cleaned as every answer text is, then escaped for JSON.
std::string texto_json(const std::string &s) { return kv::json_escape(Funciones::EscXmlAscii(s, 0)); }

void seteo_error(int codigo) { error_actual = doy_error(codigo, kAuditoria); }

// The document's state as its header holds it. A failure to read it (a database that stopped
// answering, say) is reported and becomes the action's own error (400), as for its other
// statements; the state is then 0.
int leo_estado(TPagina &pagina, bool ajustar, const char *accion) {
  try {
    return pagina.getCabezalEstado(pagina.codigo, kAuditoria, ajustar);
  } catch (...) {
    kv::report_current_failure(std::string(accion) + ": header");
    seteo_error(400);
    return 0;
  }
}

// For use inside a catch (...) block of a change: reports the failure and sets the action's error.
// A change whose commit lost its connection, and whose outcome the server could not tell, may be
// stored or not: the device is told to load the document again (2), which shows what it holds,
// rather than that the change failed (400), which would have it count the line again.
void seteo_error_de_cambio(const char *accion) {
  kv::report_current_failure(accion);
  int codigo = 400;
  try {
    throw;
  } catch (const kv::TOdbcError &e) {
    if (e.SQLState == "08007") codigo = 2;
  } catch (...) {
  }
  seteo_error(codigo);
}

// The closing of every action: the lines, each followed by CR LF, as "text/html".
void respondo(kv::TWebResponse &Response, const kv::TStringList &respuesta) {
  Response.ContentType = "text/html";
  Response.SetContent(respuesta.Text());
}

// "0.00": two decimals, "." as decimal point, no grouping, however many integer digits there are;
// halves round away from zero, as every amount of the system does.
std::string dos_decimales(double v) { return kv::format_two_decimals(v); }

// Saves on one document take turns: on PostgreSQL the unit first locks the document's header row,
// so the line number read next cannot be taken by a save running beside it. SQLite's unit holds
// the database's write lock from its start, which already does the same.
void espero_documento(TKorQuery *q, int codigo) {
  const kv::TOdbcConnection *c = DBobj::BaseDeposito->Component();
  if (c == nullptr || !c->IsPostgreSQL()) return;
  q->SetActive(false);
  q->SQL().Clear();
  q->SQL().Add("SELECT codigo FROM " + objetos_ws::doy_tabla_cabezal(kAuditoria));
  q->SQL().Add("WHERE codigo = " + std::to_string(codigo) + " FOR UPDATE");
  q->SetActive(true);
  q->SetActive(false);
}

// The total of one article at one location, or infinity when it lies beyond any number: SQLite's
// sum then reads as infinity, PostgreSQL's refuses it as out of range (SQLSTATE 22003).
double leo_total(TKorQuery *q) {
  try {
    q->SetActive(true);
  } catch (const kv::TOdbcError &e) {
    if (e.SQLState != "22003") throw;
    return HUGE_VAL;
  }
  return q->Fields()[0].AsFloat();
}

// ---------------------------------------------------------------------------------------------
// Values longer than their columns.

enum class Origen { Campo, Cookie };

// A request value that an action stores in a text column or compares with one.
struct ValorDeColumna {
  Origen origen;
  std::string_view nombre;
  std::size_t ancho;  // characters
};

// Characters (code points) of a UTF-8 text as the page object reads it: trimmed.
std::size_t caracteres(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= 0x20) --b;
  std::size_t n = 0;
  for (std::size_t i = a; i < b; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// A request whose value is longer than the column it goes to is refused before any work, as a
// request the framework cannot read is: status 400, naming the value and its width. Such a value
// could never be stored or matched, and carrying it through the statements costs many times its
// size in memory and holds the database meanwhile. `method` is where the action reads its fields
// (1 the query string, 2 the body's form fields). True when the request was refused.
bool rechazo_largos(const kv::TWebRequest &Request, kv::TWebResponse &Response, int method,
                    std::initializer_list<ValorDeColumna> valores) {
  for (const ValorDeColumna &v : valores) {
    const kv::TWebFields &lista = v.origen == Origen::Cookie ? Request.CookieFields()
                                  : method == 1              ? Request.QueryFields()
                                                             : Request.ContentFields();
    const int i = lista.IndexOfName(v.nombre);
    if (i < 0 || caracteres(lista.ValueFromIndex(i)) <= v.ancho) continue;
    kv::RequestErrorPage(400,
                         std::string(v.origen == Origen::Cookie ? "Cookie" : "Field") + " \"" +
                             std::string(v.nombre) + "\" holds more than " + std::to_string(v.ancho) +
                             " characters, the width of its column",
                         Response);
    return true;
  }
  return false;
}

// The widths of the tables' definition: a column without one does not build.
using kv::schema::text_width;
constexpr std::size_t kUbicacion = text_width("auditoriaPickeos", "ubicacion");
constexpr std::size_t kCaja = text_width("auditoriaPickeos", "caja");
// The device is stored with its lines and its operations, and compared with the devices' names.
constexpr std::size_t kDispositivo = std::min({text_width("auditoriaPickeos", "dispositivo"),
                                              text_width("KRV00040", "dispositivo"), text_width("KRV00001", "nombre")});
constexpr std::size_t kBarcode = text_width("MERCA061", "barcode");
constexpr std::size_t kClienteNombre = text_width("MERCA061", "cliente");

}  // namespace

// ---------------------------------------------------------------------------------------------
// /cargo: what has been counted so far on one document.

void TWebModule1::WebModule1cargoAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &) {
  if (rechazo_largos(Request, Response, 2,
                     {{Origen::Campo, "caja", kCaja}, {Origen::Cookie, "dispositivo", kDispositivo}}))
    return;
  grabo_log("Procedimiento: CARGO.");
  grabo_log("Verifico datos.");
  limpio_error(error_actual);
  pagina->inicializar(Request, 2, true);

  if (pagina->codigo <= 0) seteo_error(1);
  const std::string dispositivo = pagina->dispositivo();
  if (dispositivo.empty()) seteo_error(401);
  if (!pagina->isConnected()) seteo_error(404);

  auto respuesta = std::make_unique<kv::TStringList>();
  respuesta->Add("{ ");
  respuesta->Add("\"articulos\": [");

  int estado = 0;
  if (error_actual.codigo == 0) estado = leo_estado(*pagina, true, "/cargo");
  if (error_actual.codigo == 0) {
    TKorQuery *q = pagina->cons1;
    const bool solo_cuenta = pagina->ver_todos == "N";
    q->SetActive(false);
    q->SQL().Clear();
    if (solo_cuenta) {
      q->SQL().Add("SELECT COUNT(*) as recordCount");
      q->SQL().Add("FROM (");
    }
    q->SQL().Add("SELECT pi.articulo,pi.ubicacion,sum(pi.cantidad) as cantidad, a.codArtCliA, a.nombreA");
    q->SQL().Add("FROM auditoriaPickeos pi, MERCA061 a");
    q->SQL().Add("WHERE pi.articulo = a.codigo");
    q->SQL().Add("AND pi.codigo = " + std::to_string(pagina->codigo));
    q->SQL().Add("AND pi.estado = " + std::to_string(estado));
    if (!pagina->caja.empty()) q->SQL().Add("AND pi.caja = " + q->StrQuoted(pagina->caja, true, true));
    q->SQL().Add("GROUP BY pi.articulo,a.codArtCliA,a.nombreA,pi.ubicacion");
    if (solo_cuenta)
      q->SQL().Add(") as resultado");
    else
      q->SQL().Add("ORDER BY a.codArtCliA, a.nombreA");

    int cantidad = 0;
    try {
      grabo_log("Ejecutando query para obtener piqueos...");
      q->SetActive(true);
      grabo_log("Query ejecutada correctamente. Armando Json...");
      std::string separador;
      if (solo_cuenta) {
        if (!q->Eof()) cantidad = q->FieldByName("recordCount").AsInteger();
      } else {
        const bool emito = pagina->ver_todos == "S";
        const std::string caja = kv::json_escape(pagina->caja);
        const std::string documento = std::to_string(pagina->codigo);
        while (!q->Eof()) {
          if (emito) {
            const std::string codigoCli = q->FieldByName("codArtCliA").AsString();
            respuesta->Add(separador + "{");
            respuesta->Add("\"codigo\": " + documento);
            respuesta->Add(",\"caja\": \"" + caja + "\"");
            respuesta->Add(",\"codigo\": " + std::to_string(q->FieldByName("articulo").AsInteger()));
            respuesta->Add(",\"codigoCli\": \"" + texto_json(codigoCli) + "\"");
            respuesta->Add(",\"nombre\": \"" + texto_json(codigoCli + " - " + q->FieldByName("nombreA").AsString()) + "\"");
            respuesta->Add(",\"categoria\": \"\"");
            respuesta->Add(",\"ubicacion\": \"" + texto_json(q->FieldByName("ubicacion").AsString()) + "\"");
            respuesta->Add(",\"packing\":0");
            const double total = q->FieldByName("cantidad").AsFloat();
            // A total beyond any number has no JSON form; the listing stops there.
            if (!std::isfinite(total))
              throw std::runtime_error("the total of article " + q->FieldByName("articulo").AsString() +
                                       " is not a finite number");
            respuesta->Add(",\"total\": " + kv::float_to_str(total));
            respuesta->Add("}");
            separador = ',';
            ++cantidad;
          }
          q->Next();
        }
      }
    } catch (...) {
      // The listing is cut short: the device is told, and keeps what was listed so far.
      kv::report_current_failure("/cargo: listing");
      seteo_error(400);
    }
    respuesta->Add("]");
    respuesta->Add(",\"cantidadRegistros\": " + std::to_string(cantidad));
  } else {
    respuesta->Add("]");
  }

  int dispositivo_estado = 0;
  try {
    dispositivo_estado = pagina->getDispositivoUltimaOperacion(pagina->codigo, kAuditoria, estado, dispositivo);
  } catch (...) {
    // The lookup lost its connection (it reported why): the device's state is not known.
    seteo_error(400);
  }
  respuesta->Add(",\"dispositivoEstado\": " + std::to_string(dispositivo_estado));
  kv::TStringList *lista = respuesta.get();
  agrego_error_json(lista, true);
  grabo_log("Fin procedimiento: CARGO.");
  objetos_ws::agrego_log_json(lista);
  respuesta->Add("}");
  respondo(Response, *respuesta);
}

// ---------------------------------------------------------------------------------------------
// /salvo_linea: one counted line.

void TWebModule1::WebModule1salvo_lineaAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &) {
  if (rechazo_largos(Request, Response, 2,
                     {{Origen::Campo, "ubicacion", kUbicacion},
                      {Origen::Campo, "caja", kCaja},
                      {Origen::Campo, "articulo", kBarcode},
                      {Origen::Campo, "clienteNombre", kClienteNombre},
                      {Origen::Cookie, "dispositivo", kDispositivo}}))
    return;
  grabo_log("Procedimiento: SALVO.");
  limpio_error(error_actual);
  grabo_log("Verifico datos.");
  pagina->inicializar(Request, 2, true);

  if (pagina->codigo < 1) seteo_error(1);
  const std::string dispositivo = pagina->dispositivo();
  if (dispositivo.empty()) seteo_error(401);
  // A quantity too large for a number (1e400 reads as infinity) is no quantity either: it could
  // not be written into the statement as a number.
  if (pagina->cantidad < 1 || !std::isfinite(pagina->cantidad)) seteo_error(7);

  int estado_leido = 0;
  int estado = 0;
  articulos::__articulo articulo;
  // The writes of one save stand or fall together: a save answered with an error, or one that
  // fails on the way, leaves nothing behind (the unit rolls back unless it reached its commit).
  // The unit begins before the document's state is read: once the save holds the document, no
  // other program changes the header's state until the save ends, so the line and the header
  // follow the state that stands when the save writes.
  std::optional<TScopedTransaction> unidad;
  if (error_actual.codigo == 0) {
    if (!pagina->isConnected()) {
      seteo_error(404);
    } else {
      pagina->cons1->SetActive(false);
      pagina->cons2->SetActive(false);
      try {
        unidad.emplace(*DBobj::BaseDeposito, "/salvo_linea");
        espero_documento(pagina->cons1, pagina->codigo);
      } catch (...) {
        // Typically a database still busy past its timeout: an answer the device understands.
        kv::report_current_failure("/salvo_linea: begin");
        seteo_error(400);
      }
    }
  }
  if (error_actual.codigo == 0) estado_leido = leo_estado(*pagina, false, "/salvo_linea");
  if (error_actual.codigo == 0) {
    estado = estado_leido < 3 ? 3 : estado_leido;
    try {
      articulos::busco_articulo(pagina->cons1, pagina->articuloCodigo, kAuditoria, pagina->clienteNombre,
                                pagina->articuloBarcode, articulo, error_actual);
    } catch (...) {
      kv::report_current_failure("/salvo_linea: article");
      seteo_error(400);
    }
  }

  double total = 0;
  double totalLineas = 0;
  if (error_actual.codigo == 0) grabo_log("Salvo datos en base de datos.");
  int orden = 0;
  if (error_actual.codigo == 0) {
    try {
      orden = objetos_ws::proximo_orden_pickeo(pagina->cons1, pagina->codigo, kAuditoria);
    } catch (...) {
      // No line number left, or a failure in reading the current maximum (a database that stopped
      // answering): the save's own error, as for the header's state. The reservation has reported
      // why, with its statement.
      seteo_error(400);
    }
  }
  if (error_actual.codigo == 0) {
    TKorQuery *q1 = pagina->cons1;
    TKorQuery *q2 = pagina->cons2;
    q1->SetActive(false);
    q1->SQL().Clear();
    q1->SQL().Add("UPDATE auditoriaPickeos SET");
    q1->SQL().Add("estado = " + std::to_string(estado) + ",");
    q1->SQL().Add("articulo = " + std::to_string(articulo.codigo) + ",");
    q1->SQL().Add("caja = " + q1->StrQuoted(pagina->caja, true, true) + ",");
    q1->SQL().Add("cantidad = " + dos_decimales(pagina->cantidad) + ",");
    q1->SQL().Add("dispositivo = " + q1->StrQuoted(dispositivo, true, true));
    q1->SQL().Add(",ubicacion = " + q1->StrQuoted(pagina->ubicacion, true, true));
    q1->SQL().Add("WHERE codigo = " + std::to_string(pagina->codigo));
    q1->SQL().Add("AND orden = " + std::to_string(orden));
    try {
      q1->ExecSQL();
      if (estado != estado_leido) {
        grabo_log("Estado del cabezal cambio. Salvo en base de datos.");
        objetos_ws::actualizo_estado_cabezal(q2, pagina->codigo, estado, kAuditoria);
      }
      grabo_log("Salvo estado dispositivo en base de datos.");
      pagina->setDispositivoOper(pagina->codigo, kAuditoria, estado, pagina->clienteCodigo, 1, dispositivo);

      grabo_log("Cargo total piqueado por articulo y ubicacion");
      q1->SetActive(false);
      q1->SQL().Clear();
      q1->SQL().Add("select sum(cantidad) from auditoriaPickeos");
      q1->SQL().Add("where codigo = " + std::to_string(pagina->codigo));
      q1->SQL().Add("and estado   = " + std::to_string(estado));
      q1->SQL().Add("and articulo = " + std::to_string(articulo.codigo));
      q1->SQL().Add("and ubicacion = " + q1->StrQuoted(pagina->ubicacion, true, true));
      total = leo_total(q1);
      if (!std::isfinite(total)) {
        // No total could be answered or listed again: the quantity is refused, nothing is kept.
        seteo_error(7);
      } else {
        grabo_log("Cargo cantidad de articulos piqueados del documento");
        q1->SetActive(false);
        q1->SQL().Clear();
        q1->SQL().Add("select count(*) as totalLineas from (");
        q1->SQL().Add("select articulo, ubicacion from auditoriaPickeos");
        q1->SQL().Add("where codigo = " + std::to_string(pagina->codigo));
        q1->SQL().Add("and estado   = " + std::to_string(estado));
        q1->SQL().Add("group by articulo, ubicacion");
        q1->SQL().Add(") as resultado");
        q1->SetActive(true);
        totalLineas = q1->Fields()[0].AsFloat();
        q1->SetActive(false);
        unidad->commit();
      }
    } catch (...) {
      seteo_error_de_cambio("/salvo_linea");
    }
  }
  unidad.reset();  // a unit that did not reach its commit is undone before the answer

  auto respuesta = std::make_unique<kv::TStringList>();
  respuesta->Add("{");
  const bool sin_error = error_actual.codigo == 0;
  if (sin_error) {
    respuesta->Add("\"articulo\": {");
    respuesta->Add("\"codigo\": " + std::to_string(articulo.codigo));
    respuesta->Add(",\"nombre\": \"" + texto_json(articulo.codArtCliA + " - " + articulo.descripcion) + "\"");
    respuesta->Add(",\"categoria\": \"" + texto_json(articulo.categoria_nombre) + "\"");
    respuesta->Add(",\"ubicacion\": \"" + texto_json(pagina->ubicacion) + "\"");
    respuesta->Add(",\"packing\": 0");
    respuesta->Add(",\"cantidadPiqueada\": " + dos_decimales(pagina->cantidad));
    respuesta->Add(",\"total\": " + dos_decimales(total));
    respuesta->Add(",\"totalLineas\": " + dos_decimales(totalLineas));
    respuesta->Add("}");
    respuesta->Add(",\"dispositivoEstado\": 1");
    respuesta->Add(",\"documentoEstado\": " + std::to_string(estado));
  }
  kv::TStringList *lista = respuesta.get();
  agrego_error_json(lista, sin_error);
  respuesta->Add("}");
  respondo(Response, *respuesta);
}

// ---------------------------------------------------------------------------------------------
// /borro_linea: the lines of one article at one location that this device counted.

void TWebModule1::WebModule1borro_lineaAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &) {
  if (rechazo_largos(Request, Response, 2,
                     {{Origen::Campo, "ubicacion", kUbicacion}, {Origen::Cookie, "dispositivo", kDispositivo}}))
    return;
  limpio_error(error_actual);
  pagina->inicializar(Request, 2, true);

  if (pagina->codigo <= 0) seteo_error(1);
  const std::string dispositivo = pagina->dispositivo();
  if (dispositivo.empty()) seteo_error(401);
  if (pagina->articuloCodigo <= 0) seteo_error(4);
  if (error_actual.codigo == 0 && !pagina->isConnected()) seteo_error(404);

  int estado = 0;
  if (error_actual.codigo == 0) estado = leo_estado(*pagina, true, "/borro_linea");
  if (error_actual.codigo == 0) {
    TKorQuery *q = pagina->cons1;
    q->SetActive(false);
    q->SQL().Clear();
    q->SQL().Add("DELETE FROM auditoriaPickeos");
    q->SQL().Add("WHERE codigo = " + std::to_string(pagina->codigo));
    q->SQL().Add("AND estado = " + std::to_string(estado));
    q->SQL().Add("AND ubicacion = " + q->StrQuoted(pagina->ubicacion, true, true));
    q->SQL().Add("AND articulo = " + std::to_string(pagina->articuloCodigo));
    q->SQL().Add("AND dispositivo = " + q->StrQuoted(dispositivo, true, true));
    try {
      q->ExecSQL();
    } catch (...) {
      // The device must not believe lines were removed when the statement failed.
      seteo_error_de_cambio("/borro_linea");
    }
  }

  auto respuesta = std::make_unique<kv::TStringList>();
  respuesta->Add("{");
  kv::TStringList *lista = respuesta.get();
  agrego_error_json(lista, false);
  respuesta->Add("}");
  respondo(Response, *respuesta);
}

// ---------------------------------------------------------------------------------------------
// /cargoDocumentos: the audit documents assigned to the device.

void TWebModule1::WebModule1cargoDocumentosAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &) {
  if (rechazo_largos(Request, Response, 1, {{Origen::Cookie, "dispositivo", kDispositivo}})) return;
  limpio_error(error_actual);
  pagina->inicializar(Request, 1, true);

  const std::string dispositivo = pagina->dispositivo();
  if (dispositivo.empty()) seteo_error(401);
  if (!pagina->isConnected()) seteo_error(404);

  auto respuesta = std::make_unique<kv::TStringList>();
  respuesta->Add("{ ");
  respuesta->Add("\"documentos\": [");

  if (error_actual.codigo == 0) {
    TKorQuery *q = pagina->cons1;
    q->SetActive(false);
    q->SQL().Clear();
    q->SQL().Add("SELECT a.*");
    q->SQL().Add(",(SELECT nombre FROM TRZ00004 WHERE COD = a.cliente) as clienteNombre");
    q->SQL().Add("FROM auditoriaCabezal a");
    q->SQL().Add("WHERE a.estado NOT IN (" + objetos_ws::doy_estados_excluidos() + ")");
    q->SQL().Add("AND a.codigo IN (");
    q->SQL().Add("SELECT da.codigo FROM KRV00009 da,KRV00001 d");
    q->SQL().Add("WHERE d.codigo = da.dispositivo");
    q->SQL().Add("AND d.nombre = " + q->StrQuoted(dispositivo, true, true));
    q->SQL().Add("AND da.tipo_operativa = " + std::to_string(kAuditoria));
    q->SQL().Add(")");
    q->SQL().Add("ORDER BY a.fecha, a.numero");
    try {
      q->SetActive(true);
      std::string separador;
      while (!q->Eof()) {
        respuesta->Add(separador + "{");
        respuesta->Add("\"codigo\": " + std::to_string(q->FieldByName("codigo").AsInteger()));
        respuesta->Add(",\"clienteCodigo\": " + std::to_string(q->FieldByName("cliente").AsInteger()));
        respuesta->Add(",\"cliente\": \"" + texto_json(q->FieldByName("clienteNombre").AsString()) + "\"");
        respuesta->Add(",\"clienteCategoria\": false");
        respuesta->Add(",\"documento\": \"" + texto_json(q->FieldByName("numero").AsString()) + "\"");
        respuesta->Add(",\"destinatario\": \"\"");
        respuesta->Add(",\"observacion\": \"\"");
        respuesta->Add(",\"estado\": " + std::to_string(q->FieldByName("estado").AsInteger()));
        respuesta->Add("}");
        separador = ',';
        q->Next();
      }
    } catch (...) {
      kv::report_current_failure("/cargoDocumentos");
      seteo_error(400);
    }
  }

  respuesta->Add("]");
  kv::TStringList *lista = respuesta.get();
  agrego_error_json(lista, true);
  respuesta->Add("}");
  respondo(Response, *respuesta);
}
