// The JSON actions of the warehouse audit service through lighttpd, on SQLite and PostgreSQL:
// answers byte for byte, the order of their checks, what they leave in the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/text.h"
#include "support/cgi_run.h"
#include "support/dbfixture.h"
#include "support/lighttpd.h"
#include "support/scratch.h"

using kvtest::HttpResponse;
using kvtest::query_value;
using kvtest::run_sql;

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;
using Cookies = std::map<std::string, std::string>;

// Answer lines joined as the service sends them: every line followed by CR LF.
std::string lineas(std::initializer_list<std::string> ls) {
  // Every line gets its CR LF, the last one too, so an answer built here ends in "}\r\n"; an empty
  // list gives an empty string.
  std::string out;
  for (const auto &l : ls) out += l + "\r\n";
  return out;
}

// The error members of the catalogue entry, with or without the leading comma.
std::vector<std::string> miembros_error(int codigo, const std::string &detalle, bool detener,
                                        const std::string &redireccionar, bool con_coma) {
  // Four members in the order codigo, detalle, detener, redireccionar; only the first takes the
  // optional comma. For example, (7, "Cantidad incorrecta. ", true, "", false) gives "\"codigo\":
  // 7", ",\"detalle\": \"Cantidad incorrecta. \"", ",\"detener\": true" and ",\"redireccionar\":
  // \"\"". The leading comma is left off when the error members open the object, as in solo_error,
  // and kept when they follow other members.
  return {std::string(con_coma ? "," : "") + "\"codigo\": " + std::to_string(codigo),
          ",\"detalle\": \"" + detalle + "\"", std::string(",\"detener\": ") + (detener ? "true" : "false"),
          ",\"redireccionar\": \"" + redireccionar + "\""};
}

// Joins lines the same way as lineas, each followed by CR LF, but takes a vector so that answers
// can be built up step by step with push_back.
std::string unir(const std::vector<std::string> &ls) {
  std::string out;
  for (const auto &l : ls) out += l + "\r\n";
  return out;
}

// The answer of /salvo_linea or /borro_linea that carries only an error.
std::string solo_error(int codigo, const std::string &detalle, const std::string &redireccionar = "") {
  // The error members open the object here, so they take no leading comma, and detener is always
  // true. The success answer of /borro_linea, with detener false, is spelled out in full by its
  // tests instead.
  std::vector<std::string> ls{"{"};
  for (auto &l : miembros_error(codigo, detalle, true, redireccionar, false)) ls.push_back(l);
  ls.push_back("}");
  return unir(ls);
}

// Both catalogue texts end in a blank, and the answers are compared byte for byte, so the blank is
// part of the expected text.
std::string error_400() { return "Error al ejecutar la consulta SQL. "; }
std::string error_404() { return "No se pudo conectar a la base de datos. "; }

// The numeric strings are the numbers exactly as the answer prints them (two decimals in a save
// answer), pasted unchanged into the expected JSON.
struct SaveAnswer {
  int articulo;
  std::string nombre, ubicacion, cantidad, total, totalLineas;
  int estado;
};

// Besides the fields of `a`, the article object always carries an empty categoria, packing 0 and
// dispositivoEstado 1, and the answer ends with the success error members (codigo 0, detener
// false).
std::string salvo_ok(const SaveAnswer &a) {
  std::vector<std::string> ls{"{",
                              "\"articulo\": {",
                              "\"codigo\": " + std::to_string(a.articulo),
                              ",\"nombre\": \"" + a.nombre + "\"",
                              ",\"categoria\": \"\"",
                              ",\"ubicacion\": \"" + a.ubicacion + "\"",
                              ",\"packing\": 0",
                              ",\"cantidadPiqueada\": " + a.cantidad,
                              ",\"total\": " + a.total,
                              ",\"totalLineas\": " + a.totalLineas,
                              "}",
                              ",\"dispositivoEstado\": 1",
                              ",\"documentoEstado\": " + std::to_string(a.estado)};
  // The success members follow other members, so they take the leading comma.
  for (auto &l : miembros_error(0, "", false, "", true)) ls.push_back(l);
  ls.push_back("}");
  return unir(ls);
}

// The answer of /cargo up to its log member.
std::string antes_del_log(const std::string &body) {
  // The log member carries times that change from run to run, so answers are compared only up to
  // it; a body without that member comes back whole.
  auto p = body.find(",\"log\": [\r\n");
  return p == std::string::npos ? body : body.substr(0, p);
}

// The log lines of the last request, without their times.
std::vector<std::string> mensajes_log(const std::string &file) {
  // Keeps what follows the first " - " of each line, so "time - CONECTADO" gives "CONECTADO". A
  // line without that separator is kept whole, and a trailing blank after the separator survives,
  // as in "CONECTANDO CON ALIAS ".
  std::vector<std::string> out;
  for (const auto &l : kv::read_text_lines(file)) {
    auto p = l.find(" - ");
    out.push_back(p == std::string::npos ? l : l.substr(p + 3));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

class AccionesTest : public kvtest::DbBackendTest {
 protected:
  // One web server for the whole suite, reached through the name "auditorias-acciones"; log_file
  // is the log.txt in its folder.
  static kvtest::Lighttpd &server() { return kvtest::auditorias_server("auditorias-acciones"); }
  static std::string log_file() { return server().dir() + "log.txt"; }

  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    // When the database fixture skipped or failed, no server is touched and no SQL is run.
    if (IsSkipped() || HasFatalFailure()) return;
    // Written after the database exists: the data-source file then holds its alias.
    server();
    // Both the warehouse alias and the configuration alias point at the test database; the 404
    // test later points them elsewhere one at a time.
    site_cfg(db().alias, db().alias);
    // Seeds clients 27 and 28, devices P1, P2 and O'Hara with codes 1 to 3, and articles where
    // barcode 7790001 belongs to two clients and 7790002 to two Acme articles. It also seeds
    // headers 310 to 314 in states 0, 4, -1, 3 and -3, and KRV00009 rows that tie each header to a
    // device code with a tipo_operativa; 310 for device 2 is tipo 1.
    run_sql(db(),
            "INSERT INTO TRZ00004 (COD, nombre) VALUES (27, 'Acme'), (28, 'Beta & Co');"
            "INSERT INTO KRV00001 (codigo, nombre) VALUES (1, 'P1'), (2, 'P2'), (3, 'O''Hara');"
            "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
            "(100, 'AB-1', 'Tornillo', '7790001', 'Acme'),"
            "(101, 'AB-2', 'Tuerca', '7790002', 'Acme'),"
            "(102, 'AB-3', 'Arandela', '7790002', 'Acme'),"
            "(103, 'ZZ-1', 'Clavo', '7790001', 'Otro');"
            "INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES "
            "(310, 27, 'R-0042', '20240105', 0),"
            "(311, 27, 'R-0043', '20240103', 4),"
            "(312, 28, 'R-0050', '20240101', -1),"
            "(313, 99, 'R-0051', '20240105', 3),"
            "(314, 27, 'R-0052', '20240105', -3);"
            "INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES "
            "(310, 1, 4), (311, 1, 4), (312, 1, 4), (313, 1, 4), (314, 1, 4), (310, 2, 1), (311, 3, 4);");
  }

  void site_cfg(const std::string &deposito, const std::string &config) {
    // The site file names the warehouse database first and the configuration database second, with
    // CR LF line ends.
    server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + deposito + "\r\nDBALIAS=" + config + "\r\n");
  }

  HttpResponse post(const std::string &path, const Form &form, const std::string &dispositivo = "P1") {
    Cookies c;
    // An empty device sends no cookie at all, which the service answers with the 401 "Cookie
    // invalida" error.
    if (!dispositivo.empty()) c["dispositivo"] = dispositivo;
    return kvtest::http_post_form(server().Url("auditorias", path), form, c);
  }
  HttpResponse salvo(int codigo, int articulo, const std::string &ubicacion, const std::string &cantidad,
                     const std::string &dispositivo = "P1", const std::string &caja = "C1",
                     const std::string &barcode = "", const std::string &clienteNombre = "") {
    // The client is always 27. Passing articulo 0 together with a barcode makes the service look
    // the article up by barcode, filtered by clienteNombre.
    return post("/salvo_linea", {{"codigo", std::to_string(codigo)},
                                 {"cliente", "27"},
                                 {"clienteNombre", clienteNombre},
                                 {"articuloCodigo", std::to_string(articulo)},
                                 {"articulo", barcode},
                                 {"ubicacion", ubicacion},
                                 {"caja", caja},
                                 {"cantidad", cantidad}},
                dispositivo);
  }
  std::string value(const std::string &sql) { return query_value(db(), sql); }
  // The argument is everything after FROM, so a WHERE clause can ride along, as in
  // count("auditoriaPickeos WHERE codigo = 400").
  int count(const std::string &from_where) { return std::stoi(value("SELECT COUNT(*) FROM " + from_where)); }
  // Makes every `event` on `table` fail.
  void reject(const std::string &table, const std::string &event) { kvtest::reject_changes(db(), table, event); }
  static void expect_json_answer(const HttpResponse &r) {
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    // JSON answers still come with the text/html content type, so the header is checked as the
    // service sends it.
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
  }
  // One request run straight on the service's copy in the web server's folder, as the web server
  // runs it (CGI environment, the body on standard input), keeping what it writes to standard
  // output and standard error apart.
  using CgiRun = kvtest::CgiRun;
  static CgiRun run_cgi(const std::string &path, const std::string &body, const std::string &dispositivo) {
    const std::string dir = server().dir();
    // The same log file as the web server, and the same ODBC data sources, so a direct run and a
    // run through lighttpd read the same site file and database. HOME and the registry folder stay
    // inside the server's folder.
    return kvtest::run_cgi(server().cgi_dir() + "auditorias", dir,
                           {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "PATH_INFO=" + path,
                            "SCRIPT_NAME=/cgi-bin/auditorias", "QUERY_STRING=",
                            "CONTENT_TYPE=application/x-www-form-urlencoded",
                            "CONTENT_LENGTH=" + std::to_string(body.size()),
                            "HTTP_COOKIE=dispositivo=" + dispositivo, "ODBCINI=" + kvtest::process_odbc_ini(),
                            "KV_LOG_FILE=" + log_file(), "KV_REGISTRY_DIR=" + dir + "registry", "HOME=" + dir,
                            "PATH=/usr/bin:/bin"},
                           body);
  }
  // The SQL text that a database function gives for a carriage return and line feed.
  std::string crlf_sql() const { return is_postgres() ? "chr(13) || chr(10)" : "char(13) || char(10)"; }
};

// ---------------------------------------------------------------------------------------------
// /salvo_linea

TEST_P(AccionesTest, SalvoLineaSavesRaisesTheHeaderAndRecordsTheDevice) {
  // First save on header 310, which is in state 0. The location "a-01" comes back upper-cased, the
  // quantity 2.5 is printed as "2.50", and totalLineas 1.00 counts the distinct (article,
  // location) pairs of the document.
  HttpResponse r = salvo(310, 100, "a-01", "2.5");
  expect_json_answer(r);
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "2.50", "2.50", "1.00", 3}));
  // The header rises from 0 to 3, and the line takes the same state 3.
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "3");
  EXPECT_EQ(value("SELECT orden FROM auditoriaPickeos WHERE codigo = 310"), "1");
  EXPECT_EQ(value("SELECT estado || '#' || articulo || '#' || caja || '#' || dispositivo || '#' || ubicacion "
                  "FROM auditoriaPickeos WHERE codigo = 310"),
            "3#100#C1#P1#A-01");
  EXPECT_DOUBLE_EQ(std::stod(value("SELECT cantidad FROM auditoriaPickeos WHERE codigo = 310")), 2.5);
  // One device-operation row: tipo 4 is the tipo_operativa of (310, device 1) in KRV00009, and
  // both orden and operacion start at 1.
  EXPECT_EQ(value("SELECT codigo || '#' || cliente || '#' || tipo || '#' || estado || '#' || dispositivo || '#' || "
                  "orden || '#' || operacion FROM KRV00040"),
            "310#27#4#3#P1#1#1");
  // Two connections are opened in turn, one per alias, and the messages appear in exactly this
  // order.
  EXPECT_EQ(mensajes_log(log_file()),
            (std::vector<std::string>{"ARCHIVO DE CONFIGURACION CARGADO CORRECTO", "Procedimiento: SALVO.",
                                      "Verifico datos.", "CARGO PARAMETROS DE CONEXION",
                                      "CONECTANDO CON ALIAS " + db().alias, "CONECTADO", "CREO KORQUERY",
                                      "CONECTANDO CON ALIAS " + db().alias, "CONECTADO", "CREO KORQUERY",
                                      "Salvo datos en base de datos.",
                                      "Estado del cabezal cambio. Salvo en base de datos.",
                                      "Salvo estado dispositivo en base de datos.",
                                      "Obtengo ultima operacion del dispositivo",
                                      "Operacion: 1 <> ultima operacion: 0", "Seteo orden para la operacion",
                                      "Cargo total piqueado por articulo y ubicacion",
                                      "Cargo cantidad de articulos piqueados del documento"}));

  // Same device again: the next line number, the total grows, no new device-operation row.
  r = salvo(310, 100, "A-01", "1");
  // Total for article 100 at A-01: 2.5 + 1 = 3.5; the device already has its operation row, so
  // KRV00040 keeps one row.
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "1.00", "3.50", "1.00", 3}));
  EXPECT_EQ(value("SELECT MAX(orden) FROM auditoriaPickeos WHERE codigo = 310"), "2");
  EXPECT_EQ(count("KRV00040"), 1);

  // Another device, same article and location: its total counts both devices' lines.
  r = salvo(310, 100, "A-01", "4", "P2", "C9");
  // P2's total counts every device's lines at that place: 3.5 + 4 = 7.5. P2 gets its own operation
  // row, and its orden starts again at 1.
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "4.00", "7.50", "1.00", 3}));
  EXPECT_EQ(count("KRV00040"), 2);
  EXPECT_EQ(value("SELECT orden FROM KRV00040 WHERE dispositivo = 'P2'"), "1");

  // Another location: a second distinct (article, location) pair.
  r = salvo(310, 101, "B-02", "1");
  // The new pair (101, B-02) raises totalLineas to 2.00. Four saves gave four distinct line
  // numbers.
  EXPECT_EQ(r.body, salvo_ok({101, "AB-2 - Tuerca", "B-02", "1.00", "1.00", "2.00", 3}));
  EXPECT_EQ(value("SELECT COUNT(DISTINCT orden) FROM auditoriaPickeos WHERE codigo = 310"), "4");
}

TEST_P(AccionesTest, SalvoLineaKeepsAHeaderAboveThree) {
  // Header 311 is in state 4: the header is not lowered, and the line and the device row take
  // state 4 as well.
  HttpResponse r = salvo(311, 100, "A-01", "3");
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "3.00", "3.00", "1.00", 4}));
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 311"), "4");
  EXPECT_EQ(value("SELECT estado FROM auditoriaPickeos WHERE codigo = 311"), "4");
  EXPECT_EQ(value("SELECT estado FROM KRV00040"), "4");
  auto log = mensajes_log(log_file());
  // The header-change message is absent because the header kept its state.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Estado del cabezal cambio. Salvo en base de datos."), 0);

  // No header row at all: the line is saved at state 3; the header update changes nothing.
  r = salvo(400, 100, "A-01", "1");
  // Without a header row, documentoEstado still reads 3.
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "1.00", "1.00", "1.00", 3}));
  EXPECT_EQ(count("auditoriaCabezal WHERE codigo = 400"), 0);
}

TEST_P(AccionesTest, SalvoLineaByBarcode) {
  // One match for the named client.
  HttpResponse r = salvo(310, 0, "A-01", "1", "P1", "C1", "7790001", "Otro");
  // Barcode 7790001 belongs to Acme's 100 and Otro's 103; the client name "Otro" leaves only 103.
  EXPECT_EQ(r.body, salvo_ok({103, "ZZ-1 - Clavo", "A-01", "1.00", "1.00", "1.00", 3}));
  // None.
  r = salvo(310, 0, "A-01", "1", "P1", "C1", "0000000", "Acme");
  EXPECT_EQ(r.body, solo_error(4, "No existe el articulo. "));
  // Several: the device is sent to choose.
  r = salvo(310, 0, "A-01", "1", "P1", "C1", "7790002", "Acme");
  // Barcode 7790002 matches Acme's 101 and 102, so the answer is error 15 with a redirection to
  // "seleccionarArticulo".
  EXPECT_EQ(r.body, solo_error(15, "Codigo de barras asociado a mas de un articulo, seleccione el que desea utilizar. ",
                               "seleccionarArticulo"));
  // Only the first save of this test wrote a line.
  EXPECT_EQ(count("auditoriaPickeos"), 1);  // no line reserved for the failed lookups
}

// The count of a barcode lookup sees the barcode exactly as the lookup does: a line break in it is
// no blank, so "X<CR><LF>Y" neither matches "X Y" nor finds two articles where one is stored.
TEST_P(AccionesTest, SalvoLineaByABarcodeWithALineBreak) {
  // The stored barcode holds a blank where the request holds CR LF, so the lookup finds nothing.
  run_sql(db(), "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                "(106, 'LB-1', 'Salto', 'X Y', 'Acme');");
  HttpResponse r = salvo(310, 0, "A-01", "1", "P1", "C1", "X\r\nY", "Acme");
  expect_json_answer(r);
  EXPECT_EQ(r.body, solo_error(4, "No existe el articulo. "));
  EXPECT_EQ(count("auditoriaPickeos"), 0);
  EXPECT_EQ(count("KRV00040"), 0);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");

  // Now a barcode with a real CR LF is stored through the backend's character function, and the
  // same request finds exactly that article, with no "several articles" error.
  run_sql(db(), "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                "(107, 'LB-2', 'Dos lineas', 'X' || " + crlf_sql() + " || 'Y', 'Acme');");
  r = salvo(310, 0, "A-01", "1", "P1", "C1", "X\r\nY", "Acme");
  EXPECT_EQ(r.body, salvo_ok({107, "LB-2 - Dos lineas", "A-01", "1.00", "1.00", "1.00", 3}));
  EXPECT_EQ(value("SELECT articulo FROM auditoriaPickeos WHERE codigo = 310"), "107");
}

TEST_P(AccionesTest, SalvoLineaChecksInOrder) {
  struct Caso {
    int codigo, articulo;
    std::string cantidad, dispositivo;
    int error;
    std::string detalle, redireccionar;
  } casos[] = {
      {0, 100, "0", "", 7, "Cantidad incorrecta. ", ""},  // the last failing check stands
      {0, 100, "2", "P1", 1, "Codigo incorrecto. ", ""},
      {310, 100, "2", "", 401, "Cookie invalida. Registre el equipo nuevamente. ", "registro.html"},
      {0, 100, "2", "", 401, "Cookie invalida. Registre el equipo nuevamente. ", "registro.html"},
      {310, 100, "0.5", "P1", 7, "Cantidad incorrecta. ", ""},
      {310, 100, "1e400", "P1", 7, "Cantidad incorrecta. ", ""},  // beyond any number: not a quantity
      {310, 999, "2", "P1", 4, "No existe el articulo. ", ""},
  };
  // Each case fails at least one check. With codigo 0, no cookie and quantity 0 the answer is 7,
  // so the checks all run and the last failing one decides: codigo 0 with no cookie gives 401, not
  // 1. The quantities 0, 0.5 and 1e400 are refused here, while the first test accepts 2.5.
  for (const Caso &c : casos) {
    HttpResponse r = salvo(c.codigo, c.articulo, "A-01", c.cantidad, c.dispositivo);
    expect_json_answer(r);
    EXPECT_EQ(r.body, solo_error(c.error, c.detalle, c.redireccionar)) << c.codigo << " " << c.cantidad;
  }
  // Failed checks leave no line, no device row and no header change.
  EXPECT_EQ(count("auditoriaPickeos"), 0);
  EXPECT_EQ(count("KRV00040"), 0);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");
  // A request without any form field runs the whole frame and reports its own failures.
  HttpResponse r = kvtest::http_get(server().Url("auditorias", "/salvo_linea"));
  EXPECT_EQ(r.body, solo_error(7, "Cantidad incorrecta. "));
}

TEST_P(AccionesTest, QuotesAndJsonCharactersInValues) {
  // The location carries a quote, a double quote and a backslash. The answer upper-cases it and
  // escapes the double quote and the backslash for JSON, while the single quotes in device, box
  // and location reach SQL intact.
  HttpResponse r = salvo(310, 100, "a'\"b\\c", "1", "O'Hara", "C'1");
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A'\\\"B\\\\C", "1.00", "1.00", "1.00", 3}));
  EXPECT_EQ(value("SELECT caja || '#' || dispositivo || '#' || ubicacion FROM auditoriaPickeos"),
            "C'1#O'Hara#A'\"B\\C");
  EXPECT_EQ(value("SELECT dispositivo FROM KRV00040"), "O'Hara");

  // The lines of that device are listed by box, with the box repeated as received.
  r = post("/cargo", {{"codigo", "310"}, {"caja", "C'1"}, {"todos", "S"}}, "O'Hara");
  std::string body = r.body;
  // The box filter "C'1" is echoed, and the location appears escaped as in the save answer.
  EXPECT_NE(body.find(",\"caja\": \"C'1\"\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find(",\"ubicacion\": \"A'\\\"B\\\\C\"\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find(",\"cantidadRegistros\": 1\r\n,\"dispositivoEstado\": 1\r\n"), std::string::npos) << body;

  // Removed by the same device with the same location.
  r = post("/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", "a'\"b\\c"}}, "O'Hara");
  EXPECT_EQ(r.body, lineas({"{", "\"codigo\": 0", ",\"detalle\": \"\"", ",\"detener\": false",
                            ",\"redireccionar\": \"\"", "}"}));
  EXPECT_EQ(count("auditoriaPickeos"), 0);
}

// A quantity with more digits than any buffer guess: written and answered whole, with two decimals.
TEST_P(AccionesTest, SalvoLineaWritesAHugeQuantityWhole) {
  // The quantity is printed in full, without an exponent: 301 digits, then ".00".
  HttpResponse r = salvo(310, 100, "A-01", "1e300");
  expect_json_answer(r);
  const std::string clave = ",\"cantidadPiqueada\": ";
  auto p = r.body.find(clave);
  ASSERT_NE(p, std::string::npos) << r.body;
  std::string numero = r.body.substr(p + clave.size(), r.body.find("\r\n", p) - p - clave.size());
  EXPECT_EQ(numero.size(), 301u + 3u) << numero;  // 1e300 has 301 integer digits, then ".00"
  EXPECT_EQ(numero.substr(numero.size() - 3), ".00");
  EXPECT_DOUBLE_EQ(std::stod(numero), 1e300);
  // On the first save the total equals the quantity, so the same digits appear again as total.
  EXPECT_NE(r.body.find(",\"total\": " + numero + "\r\n"), std::string::npos) << r.body;
  EXPECT_DOUBLE_EQ(std::stod(value("SELECT cantidad FROM auditoriaPickeos WHERE codigo = 310")), 1e300);
}

// A total beyond any number has no JSON form: the save that would make it is refused as a wrong
// quantity and leaves nothing, and a listing never prints one.
TEST_P(AccionesTest, TotalsStayFinite) {
  // A first 1e308 is accepted. The second would bring the (310, 100, A-01) total past the largest
  // double, so it is refused with error 7 and adds neither a line nor a device row.
  HttpResponse r = salvo(310, 100, "A-01", "1e308");
  expect_json_answer(r);
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;
  r = salvo(310, 100, "A-01", "1e308");
  expect_json_answer(r);
  EXPECT_EQ(r.body, solo_error(7, "Cantidad incorrecta. "));
  EXPECT_EQ(count("auditoriaPickeos"), 1);
  EXPECT_EQ(count("KRV00040"), 1);
  // Another location of the same document is a total of its own.
  r = salvo(310, 100, "B-02", "1e308");
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;

  r = post("/cargo", {{"codigo", "310"}, {"todos", "S"}});
  // The listing prints its total in exponent form, 1E308, unlike the fixed digits of the save
  // answer.
  EXPECT_NE(r.body.find(",\"total\": 1E308\r\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;

  // Lines already written whose sum lies beyond any number (SQLite sums to infinity, PostgreSQL
  // refuses): the listing is an error, never a number that JSON cannot hold.
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) "
                "VALUES (313, 1, 3, 100, 'C1', 1e308, 'P1', 'A-01'), (313, 2, 3, 100, 'C1', 1e308, 'P1', 'A-01');");
  r = post("/cargo", {{"codigo", "313"}, {"todos", "S"}});
  expect_json_answer(r);
  // Upper-casing catches every spelling of an infinity or a NaN, such as "inf", "Infinity" or
  // "nan".
  const std::string hasta_el_log = kv::upper_ascii(antes_del_log(r.body));
  EXPECT_EQ(hasta_el_log.find("INF"), std::string::npos) << r.body;
  EXPECT_EQ(hasta_el_log.find("NAN"), std::string::npos) << r.body;
  // Instead of printing such a total, the listing answers error 400.
  EXPECT_NE(r.body.find(",\"codigo\": 400\r\n"), std::string::npos) << r.body;
}

// The writes of one save stand or fall together.
TEST_P(AccionesTest, SalvoLineaUndoesEveryWriteOfAFailedSave) {
  // Every UPDATE of the header fails, and that update comes after the line was reserved and
  // filled.
  reject("auditoriaCabezal", "UPDATE");  // the line is reserved and filled, then the header fails
  HttpResponse r = salvo(310, 100, "A-01", "2");
  expect_json_answer(r);
  EXPECT_EQ(r.body, solo_error(400, error_400()));
  // The reserved and filled line is gone, and there is no device row either, so the writes were
  // rolled back together.
  EXPECT_EQ(count("auditoriaPickeos"), 0);
  EXPECT_EQ(count("KRV00040"), 0);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");

  // With the header already at state 3 the same document saves normally afterwards.
  r = salvo(313, 100, "A-01", "2");
  EXPECT_EQ(r.body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "2.00", "2.00", "1.00", 3}));
  EXPECT_EQ(value("SELECT orden FROM auditoriaPickeos WHERE codigo = 313"), "1");
}

TEST_P(AccionesTest, SalvoLineaUndoesTheReservedLineWhenItsUpdateFails) {
  // Without the box column the line's update fails right after its number was reserved; the
  // reservation is undone as well.
  run_sql(db(), "ALTER TABLE auditoriaPickeos DROP COLUMN caja;");
  HttpResponse r = salvo(310, 100, "A-01", "2");
  EXPECT_EQ(r.body, solo_error(400, error_400()));
  EXPECT_EQ(count("auditoriaPickeos"), 0);
  EXPECT_EQ(count("KRV00040"), 0);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");
}

// A line number that cannot be reserved is a failed save like any other: the device gets the JSON
// error, the operator the reason and the statement on standard error, and nothing is kept.
TEST_P(AccionesTest, SalvoLineaWhoseLineNumberCannotBeReservedSavesNothing) {
  // rompo breaks the table before the save; arreglo restores it so that the counts below can read
  // auditoriaPickeos again.
  struct Caso {
    std::function<void()> rompo, arreglo;
    std::string statement, reason;
  } casos[] = {
      // The maximum cannot be read: the save's error, as for a failed header read.
      {[&] { run_sql(db(), "ALTER TABLE auditoriaPickeos RENAME TO pickeos_fuera;"); },
       [&] { run_sql(db(), "ALTER TABLE pickeos_fuera RENAME TO auditoriaPickeos;"); },
       "; statement: SELECT MAX(orden) FROM auditoriaPickeos WHERE codigo = 310",
       is_postgres() ? "SQLSTATE 42P01" : "no such table"},
      // The insert fails for another reason than a taken number: not retried, the save's error.
      {[&] { reject("auditoriaPickeos", "INSERT"); }, [] {},
       "; statement: INSERT INTO auditoriaPickeos (codigo, orden)   VALUES (310,1)", "rechazado"},
  };
  // Each case is run twice: once through lighttpd for the answer, and once straight through
  // run_cgi to read standard error.
  for (const Caso &c : casos) {
    c.rompo();
    HttpResponse r = salvo(310, 100, "A-01", "2");
    expect_json_answer(r);
    EXPECT_EQ(r.body, solo_error(400, error_400())) << c.statement;
    const CgiRun run =
        run_cgi("/salvo_linea", "codigo=310&cliente=27&articuloCodigo=100&ubicacion=A-01&cantidad=2", "P1");
    // The body follows the blank line that ends the CGI headers.
    EXPECT_NE(run.out.find("\r\n\r\n" + solo_error(400, error_400())), std::string::npos) << run.out;
    const std::string linea = "auditorias: line number reservation: [";
    const std::size_t en = run.err.find(linea);
    ASSERT_NE(en, std::string::npos) << run.err;
    // The reservation failure appears exactly once on standard error.
    EXPECT_EQ(run.err.find(linea, en + 1), std::string::npos) << "reported once: " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.statement), std::string::npos) << run.err;
    // Restored before counting, since the first case renamed the very table that is counted.
    c.arreglo();
    EXPECT_EQ(count("auditoriaPickeos"), 0);
    EXPECT_EQ(count("KRV00040"), 0);
    EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");
  }
}

// A document whose lines reach the largest integer has no line number left: the save's error
// answer and a line on standard error, never a number that wraps around; nothing is written.
TEST_P(AccionesTest, SalvoLineaOnADocumentWhoseLinesReachTheLargestInteger) {
  // 2147483647 is the largest 32-bit signed integer, so "MAX(orden) + 1" has no room left on
  // document 310.
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) "
                "VALUES (310, 2147483647, 3, 100, 'C1', 1, 'P1', 'A-01');");
  HttpResponse r = salvo(310, 100, "A-01", "2");
  expect_json_answer(r);
  EXPECT_EQ(r.body, solo_error(400, error_400()));
  const CgiRun run = run_cgi("/salvo_linea", "codigo=310&cliente=27&articuloCodigo=100&ubicacion=A-01&cantidad=2", "P1");
  EXPECT_NE(run.out.find("\r\n\r\n" + solo_error(400, error_400())), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("auditorias: line number reservation: the document's lines reach the largest number; "
                         "no number left after 2147483647; statement: SELECT MAX(orden) FROM auditoriaPickeos "
                         "WHERE codigo = 310"),
            std::string::npos)
      << run.err;
  // Only the seeded line remains, and neither a device row nor a header change was written.
  EXPECT_EQ(count("auditoriaPickeos"), 1);
  EXPECT_EQ(count("KRV00040"), 0);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");
}

// ---------------------------------------------------------------------------------------------
// /cargo

class CargoTest : public AccionesTest {
 protected:
  // Raises 310 to state 3 and gives it four lines: P1's 101 at B-02 (1), P1's 100 at A-01 (2.5),
  // P2's 100 at A-01 (10), and P1's 100 at A-01 in state 4 (7). It also adds one line on 311 and
  // two operation rows for P1, the second with operacion 5.
  void SetUp() override {
    AccionesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run_sql(db(),
            "UPDATE auditoriaCabezal SET estado = 3 WHERE codigo = 310;"
            "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) VALUES "
            "(310, 1, 3, 101, 'C2', 1, 'P1', 'B-02'),"
            "(310, 2, 3, 100, 'C1', 2.5, 'P1', 'A-01'),"
            "(310, 3, 3, 100, 'C1', 10, 'P2', 'A-01'),"
            "(310, 4, 4, 100, 'C1', 7, 'P1', 'A-01'),"
            "(311, 1, 4, 100, 'C1', 5, 'P1', 'A-01');"
            "INSERT INTO KRV00040 (codigo, cliente, tipo, estado, dispositivo, orden, operacion, fecha, hora) VALUES "
            "(310, 27, 4, 3, 'P1', 1, 1, '20240105', '10:00:00'),"
            "(310, 27, 4, 3, 'P1', 2, 5, '20240105', '10:01:00');");
  }
  static std::vector<std::string> objeto(int doc, const std::string &caja, int art, const std::string &cli,
                                         const std::string &nombre, const std::string &ubic,
                                         const std::string &total, bool primero) {
    // "codigo" appears twice on purpose, first the document and then the article. "packing" has no
    // blank after its colon, and the name is "client code - name".
    return {primero ? "{" : ",{", "\"codigo\": " + std::to_string(doc), ",\"caja\": \"" + caja + "\"",
            ",\"codigo\": " + std::to_string(art), ",\"codigoCli\": \"" + cli + "\"",
            ",\"nombre\": \"" + cli + " - " + nombre + "\"", ",\"categoria\": \"\"",
            ",\"ubicacion\": \"" + ubic + "\"", ",\"packing\":0", ",\"total\": " + total, "}"};
  }
};

TEST_P(CargoTest, ListsGroupsByArticleAndLocation) {
  // Article 100 at A-01 sums only the state-3 lines: 2.5 + 10 = 12.5. P2's line counts, P1's
  // state-4 line of 7 does not. The box is empty without a filter, and dispositivoEstado 5 is the
  // operacion of P1's second seeded row.
  HttpResponse r = post("/cargo", {{"codigo", "310"}, {"todos", "S"}});
  expect_json_answer(r);
  std::vector<std::string> ls{"{ ", "\"articulos\": ["};
  for (auto &l : objeto(310, "", 100, "AB-1", "Tornillo", "A-01", "12.5", true)) ls.push_back(l);
  for (auto &l : objeto(310, "", 101, "AB-2", "Tuerca", "B-02", "1", false)) ls.push_back(l);
  ls.push_back("]");
  ls.push_back(",\"cantidadRegistros\": 2");
  ls.push_back(",\"dispositivoEstado\": 5");
  for (auto &l : miembros_error(0, "", false, "", true)) ls.push_back(l);
  EXPECT_EQ(antes_del_log(r.body), unir(ls));

  // The log member closes the answer and ends with the closing log line.
  std::string log = r.body.substr(antes_del_log(r.body).size());
  EXPECT_NE(log.find(" - CONECTADO\"\r\n"), std::string::npos) << log;
  // Located from the end: the log is the last member, and the closing log line is followed only by
  // "]" and "}".
  auto fin = log.find(" - Fin procedimiento: CARGO.\"\r\n]\r\n}\r\n");
  EXPECT_NE(fin, std::string::npos) << log;
  EXPECT_EQ(fin + std::string(" - Fin procedimiento: CARGO.\"\r\n]\r\n}\r\n").size(), log.size());
  EXPECT_EQ(mensajes_log(log_file()).back(), "Fin procedimiento: CARGO.");
}

TEST_P(CargoTest, CountsFiltersByBoxAndIgnoresOtherModes) {
  const std::string cola = ",\"dispositivoEstado\": 5\r\n";
  HttpResponse r = post("/cargo", {{"codigo", "310"}, {"todos", "N"}});
  std::vector<std::string> ls{"{ ", "\"articulos\": [", "]", ",\"cantidadRegistros\": 2", ",\"dispositivoEstado\": 5"};
  for (auto &l : miembros_error(0, "", false, "", true)) ls.push_back(l);
  EXPECT_EQ(antes_del_log(r.body), unir(ls));

  // The box filter keeps only C1: article 100 at A-01 with 12.5, and a count of 1.
  r = post("/cargo", {{"codigo", "310"}, {"todos", "S"}, {"caja", "C1"}});
  EXPECT_NE(r.body.find(",\"caja\": \"C1\""), std::string::npos);
  EXPECT_EQ(r.body.find("B-02"), std::string::npos);
  EXPECT_NE(r.body.find(",\"total\": 12.5\r\n}\r\n]\r\n,\"cantidadRegistros\": 1\r\n" + cola), std::string::npos)
      << r.body;

  // Only an upper-case "S" or "N" means anything: "s", an empty value and "X" give an empty list
  // and a count of 0.
  for (const char *todos : {"s", "", "X"}) {
    r = post("/cargo", {{"codigo", "310"}, {"todos", todos}});
    EXPECT_NE(r.body.find("\"articulos\": [\r\n]\r\n,\"cantidadRegistros\": 0\r\n" + cola), std::string::npos)
        << todos << r.body;
  }
  // A header below state 3 reads the lines of state 3; with no line there, the count is 0.
  r = post("/cargo", {{"codigo", "312"}, {"todos", "N"}});
  // Header 312 is in state -1 and P1 has no operation row on it, so dispositivoEstado is 0.
  EXPECT_NE(r.body.find("]\r\n,\"cantidadRegistros\": 0\r\n,\"dispositivoEstado\": 0\r\n"), std::string::npos)
      << r.body;
}

TEST_P(CargoTest, ChecksInOrder) {
  struct Caso {
    std::string codigo, dispositivo;
    int error;
    std::string detalle, redireccionar;
  } casos[] = {
      {"0", "P1", 1, "Codigo incorrecto. ", ""},
      {"310", "", 401, "Cookie invalida. Registre el equipo nuevamente. ", "registro.html"},
      {"-4", "", 401, "Cookie invalida. Registre el equipo nuevamente. ", "registro.html"},
  };
  // A failed check drops cantidadRegistros from the answer, sets dispositivoEstado to 0 and ends
  // with detener true. Codigo "-4" with no cookie gives 401, so the cookie error wins over the
  // codigo error here as well.
  for (const Caso &c : casos) {
    HttpResponse r = post("/cargo", {{"codigo", c.codigo}, {"todos", "S"}}, c.dispositivo);
    expect_json_answer(r);
    std::vector<std::string> ls{"{ ", "\"articulos\": [", "]", ",\"dispositivoEstado\": 0"};
    for (auto &l : miembros_error(c.error, c.detalle, true, c.redireccionar, true)) ls.push_back(l);
    EXPECT_EQ(antes_del_log(r.body), unir(ls)) << c.codigo;
  }
}

TEST_P(CargoTest, AFailedListingIsReportedNotPresentedAsComplete) {
  // Renaming the article name column breaks the listing's query, while the header and device reads
  // still work.
  run_sql(db(), "ALTER TABLE MERCA061 RENAME COLUMN nombreA TO nombre_fuera;");
  HttpResponse r = post("/cargo", {{"codigo", "310"}, {"todos", "S"}});
  expect_json_answer(r);
  // A count of 0, with the device state still read as 5, and error 400 in place of success.
  std::vector<std::string> ls{"{ ", "\"articulos\": [", "]", ",\"cantidadRegistros\": 0", ",\"dispositivoEstado\": 5"};
  for (auto &l : miembros_error(400, error_400(), true, "", true)) ls.push_back(l);
  EXPECT_EQ(antes_del_log(r.body), unir(ls));
  auto log = mensajes_log(log_file());
  // The log shows the JSON was never built from the failed query.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Query ejecutada correctamente. Armando Json..."), 0);
}

// ---------------------------------------------------------------------------------------------
// /borro_linea

TEST_P(CargoTest, BorroLineaRemovesOnlyThisDevicesLinesAtTheCurrentState) {
  const std::string ok = lineas({"{", "\"codigo\": 0", ",\"detalle\": \"\"", ",\"detener\": false",
                                 ",\"redireccionar\": \"\"", "}"});
  // Only P1's state-3 line of 100 at A-01 (orden 2) goes, found with the lower-case "a-01". P2's
  // orden 3 and P1's state-4 orden 4 remain, so two lines of article 100 are left.
  HttpResponse r = post("/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", "a-01"}});
  expect_json_answer(r);
  EXPECT_EQ(r.body, ok);
  // P1's state-3 line of article 100 at A-01 is gone; P2's line and P1's state-4 line stay.
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 310 AND articulo = 100"), "2");
  EXPECT_EQ(count("auditoriaPickeos WHERE codigo = 310 AND orden = 2"), 0);
  // Nothing matches: still a success.
  r = post("/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", "Z-99"}});
  EXPECT_EQ(r.body, ok);
  // Five seeded lines minus the one removed.
  EXPECT_EQ(count("auditoriaPickeos"), 4);
}

TEST_P(CargoTest, BorroLineaChecksInOrderAndReportsAFailedDelete) {
  struct Caso {
    std::string codigo, articulo, dispositivo;
    int error;
    std::string detalle, redireccionar;
  } casos[] = {
      {"0", "0", "", 4, "No existe el articulo. ", ""},
      {"0", "100", "", 401, "Cookie invalida. Registre el equipo nuevamente. ", "registro.html"},
      {"0", "100", "P1", 1, "Codigo incorrecto. ", ""},
  };
  // Codigo 0, article 0 and no cookie give 4, so the article check comes last. Article 100 with no
  // cookie gives 401, and with the cookie the codigo error 1 shows.
  for (const Caso &c : casos) {
    HttpResponse r = post("/borro_linea", {{"codigo", c.codigo}, {"articuloCodigo", c.articulo}, {"ubicacion", "A-01"}},
                          c.dispositivo);
    EXPECT_EQ(r.body, solo_error(c.error, c.detalle, c.redireccionar));
  }
  EXPECT_EQ(count("auditoriaPickeos"), 5);

  // With DELETE rejected, the answer is error 400 and all five lines stay.
  reject("auditoriaPickeos", "DELETE");
  HttpResponse r = post("/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", "A-01"}});
  expect_json_answer(r);
  EXPECT_EQ(r.body, solo_error(400, error_400()));
  EXPECT_EQ(count("auditoriaPickeos"), 5);
}

// A statement that fails where the answer is only an error code leaves one line with its reason
// and statement on standard error (the web server's error log); the answer carries the catalogue's
// error alone.
TEST_P(CargoTest, FailedStatementsLeaveTheirReasonOnStandardError) {
  // Both statements name the renamed column, so the delete and the save's update both fail.
  run_sql(db(), "ALTER TABLE auditoriaPickeos RENAME COLUMN dispositivo TO dispositivo_fuera;");
  struct Caso {
    std::string path, body, statement;
  } casos[] = {
      {"/borro_linea", "codigo=310&articuloCodigo=100&ubicacion=A-01",
       "; statement: DELETE FROM auditoriaPickeos  WHERE codigo = 310  AND estado = 3"},
      {"/salvo_linea", "codigo=310&cliente=27&articuloCodigo=100&ubicacion=A-01&caja=C1&cantidad=1",
       "; statement: UPDATE auditoriaPickeos SET  estado = 3,  articulo = 100,"},
  };
  for (const Caso &c : casos) {
    const CgiRun run = run_cgi(c.path, c.body, "P1");
    EXPECT_NE(run.out.find("\r\n\r\n" + solo_error(400, error_400())), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("auditorias: " + c.path + ": ["), std::string::npos) << run.err;
    // The driver's message names the missing column.
    EXPECT_NE(run.err.find("dispositivo"), std::string::npos) << run.err;  // the driver's message
    EXPECT_NE(run.err.find(c.statement), std::string::npos) << run.err;
    // A single line on standard error per failed request.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(count("auditoriaPickeos"), 5);
}

// ---------------------------------------------------------------------------------------------
// /cargoDocumentos

std::vector<std::string> documento(int codigo, int cliente, const std::string &nombre, const std::string &numero,
                                   int estado, bool primero) {
  // The member order of one document object in /cargoDocumentos. clienteCategoria is false, and
  // destinatario and observacion are empty in every expected object.
  return {primero ? "{" : ",{", "\"codigo\": " + std::to_string(codigo),
          ",\"clienteCodigo\": " + std::to_string(cliente), ",\"cliente\": \"" + nombre + "\"",
          ",\"clienteCategoria\": false", ",\"documento\": \"" + numero + "\"", ",\"destinatario\": \"\"",
          ",\"observacion\": \"\"", ",\"estado\": " + std::to_string(estado), "}"};
}

TEST_P(AccionesTest, CargoDocumentosListsTheDevicesAuditsByDateAndNumber) {
  // Listed by date, then number: 311 of 20240103 first, then 310 and 313 of 20240105, with R-0042
  // before R-0051. Client 99 has no TRZ00004 row, so 313 comes with an empty client name.
  HttpResponse r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"), {{"dispositivo", "P1"}});
  expect_json_answer(r);
  // 312 and 314 are in excluded states; 313's client has no row; 310 for P2 is another kind.
  std::vector<std::string> ls{"{ ", "\"documentos\": ["};
  for (auto &l : documento(311, 27, "Acme", "R-0043", 4, true)) ls.push_back(l);
  for (auto &l : documento(310, 27, "Acme", "R-0042", 0, false)) ls.push_back(l);
  for (auto &l : documento(313, 99, "", "R-0051", 3, false)) ls.push_back(l);
  ls.push_back("]");
  for (auto &l : miembros_error(0, "", false, "", true)) ls.push_back(l);
  ls.push_back("}");
  EXPECT_EQ(r.body, unir(ls));

  // O'Hara has device code 3, and only header 311 is tied to code 3 in KRV00009.
  r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"), {{"dispositivo", "O'Hara"}});
  ls = {"{ ", "\"documentos\": ["};
  for (auto &l : documento(311, 27, "Acme", "R-0043", 4, true)) ls.push_back(l);
  ls.push_back("]");
  for (auto &l : miembros_error(0, "", false, "", true)) ls.push_back(l);
  ls.push_back("}");
  EXPECT_EQ(r.body, unir(ls));

  // A client name with an ampersand is cleaned as every answer text.
  run_sql(db(), "UPDATE auditoriaCabezal SET estado = 3 WHERE codigo = 312;");
  r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"), {{"dispositivo", "P1"}});
  EXPECT_NE(r.body.find(",\"cliente\": \"Beta &amp; Co\""), std::string::npos) << r.body;

  // P2's only KRV00009 row is 310 with tipo 1, so its list is empty.
  r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"), {{"dispositivo", "P2"}});
  EXPECT_EQ(r.body, lineas({"{ ", "\"documentos\": [", "]", ",\"codigo\": 0", ",\"detalle\": \"\"",
                            ",\"detener\": false", ",\"redireccionar\": \"\"", "}"}));
}

TEST_P(AccionesTest, CargoDocumentosErrors) {
  // Without the cookie the list is empty and the answer is the 401 error.
  HttpResponse r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"));
  std::vector<std::string> ls{"{ ", "\"documentos\": [", "]"};
  for (auto &l : miembros_error(401, "Cookie invalida. Registre el equipo nuevamente. ", true, "registro.html", true))
    ls.push_back(l);
  ls.push_back("}");
  EXPECT_EQ(r.body, unir(ls));

  // Without the client table the list query fails: error 400, no redirection.
  run_sql(db(), "DROP TABLE TRZ00004;");
  r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"), {{"dispositivo", "P1"}});
  ls = {"{ ", "\"documentos\": [", "]"};
  for (auto &l : miembros_error(400, error_400(), true, "", true)) ls.push_back(l);
  ls.push_back("}");
  EXPECT_EQ(r.body, unir(ls));
}

// ---------------------------------------------------------------------------------------------
// The warehouse database unreachable, and no configuration at all.

TEST_P(AccionesTest, EveryActionAnswers404WithoutTheWarehouseDatabase) {
  // A data source that does not exist, and one whose server does not answer.
  kvtest::add_raw_data_source(kvtest::process_odbc_ini(), "caida_" + std::to_string(getpid()),
                              is_postgres() ? "PostgreSQL Unicode" : "SQLite3",
                              is_postgres() ? "Servername=127.0.0.1\nPort=1\nDatabase=nada\n"
                                            : "Database=/nonexistent/dir/nada.db\n");
  // Tried with an alias that does not exist and with one whose server does not answer; the
  // configuration alias stays valid.
  for (const std::string &alias : {std::string("noexiste"), "caida_" + std::to_string(getpid())}) {
    site_cfg(alias, db().alias);
    // Every 404 answer redirects to "desglose/index.html".
    const std::vector<std::string> e404 = miembros_error(404, error_404(), true, "desglose/index.html", true);
    // /cargo is compared only up to its log member, so its expected answer is not closed with "}"
    // (fin false).
    auto con = [&](std::vector<std::string> ls, bool fin = true) {
      for (auto &l : e404) ls.push_back(l);
      if (fin) ls.push_back("}");
      return unir(ls);
    };
    HttpResponse r = salvo(310, 100, "A-01", "1");
    expect_json_answer(r);
    EXPECT_EQ(r.body, solo_error(404, error_404(), "desglose/index.html")) << alias;
    r = post("/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}});
    EXPECT_EQ(r.body, solo_error(404, error_404(), "desglose/index.html"));
    r = kvtest::http_get(server().Url("auditorias", "/cargoDocumentos"), {{"dispositivo", "P1"}});
    EXPECT_EQ(r.body, con({"{ ", "\"documentos\": [", "]"}));
    r = post("/cargo", {{"codigo", "310"}, {"todos", "S"}});
    EXPECT_EQ(antes_del_log(r.body), con({"{ ", "\"articulos\": [", "]", ",\"dispositivoEstado\": 0"}, false));
    auto log = mensajes_log(log_file());
    // Each action leaves "NO CONECTADO" in the log.
    EXPECT_NE(std::find(log.begin(), log.end(), "NO CONECTADO"), log.end());
  }
  EXPECT_EQ(count("auditoriaPickeos"), 0);
  // The configuration database down changes nothing.
  site_cfg(db().alias, "noexiste");
  // A save needs only the warehouse database, so it succeeds with the configuration alias broken.
  EXPECT_EQ(salvo(310, 100, "A-01", "1").body, salvo_ok({100, "AB-1 - Tornillo", "A-01", "1.00", "1.00", "1.00", 3}));
}

TEST_P(AccionesTest, EveryActionFailsWithStatus500WithoutSiteCfg) {
  server().RemoveCgiFile("site.cfg");
  // Without site.cfg every path answers HTTP 500 instead of a JSON error.
  for (const char *path : {"/salvo_linea", "/cargo", "/borro_linea", "/cargoDocumentos"}) {
    HttpResponse r = post(path, {{"codigo", "310"}});
    EXPECT_EQ(r.status, 500) << path << r.body;
  }
  auto log = mensajes_log(log_file());
  EXPECT_EQ(log.front(), "NO SE PUDO CARGAR EL ARCHIVO DE CONFIGURACION");
  // The connection is tried with an empty alias, so the last log line ends in that blank.
  EXPECT_EQ(log.back(), "CONECTANDO CON ALIAS ");
}

// ---------------------------------------------------------------------------------------------
// Twenty devices saving on one document at the same moment.

TEST_P(AccionesTest, ConcurrentSavesEachGetTheirOwnLine) {
  constexpr int kDevices = 20;
  std::vector<HttpResponse> answers(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i)
    threads.emplace_back([&, i] { answers[i] = salvo(310, 100, "A-01", "1", "D" + std::to_string(i), "C1"); });
  for (auto &t : threads) t.join();

  int ok = 0;
  double max_total = 0;
  for (int i = 0; i < kDevices; ++i) {
    const HttpResponse &r = answers[i];
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    if (r.body.find(",\"codigo\": 0\r\n") == std::string::npos) {
      ADD_FAILURE() << "device " << i << " answered " << r.body;
      continue;
    }
    ++ok;
    auto p = r.body.find(",\"total\": ");
    // 10 is the length of ",\"total\": ", so stod reads the number that follows it.
    double total = std::stod(r.body.substr(p + 10));
    EXPECT_GE(total, 1.0);
    // Each save sees its own line and at most all twenty.
    EXPECT_LE(total, kDevices);
    max_total = std::max(max_total, total);
    EXPECT_NE(r.body.find(",\"totalLineas\": 1.00\r\n"), std::string::npos);
  }
  EXPECT_EQ(ok, kDevices);
  // Every saved line is there, complete, with its own number.
  EXPECT_EQ(count("auditoriaPickeos WHERE codigo = 310"), ok);
  // Twenty distinct numbers with a maximum of 20 means line numbers 1 to 20 with no gap and no
  // duplicate.
  EXPECT_EQ(value("SELECT COUNT(DISTINCT orden) FROM auditoriaPickeos WHERE codigo = 310"), std::to_string(ok));
  EXPECT_EQ(value("SELECT MAX(orden) FROM auditoriaPickeos WHERE codigo = 310"), std::to_string(ok));
  EXPECT_EQ(count("auditoriaPickeos WHERE articulo IS NULL OR dispositivo IS NULL"), 0);
  EXPECT_EQ(value("SELECT COUNT(DISTINCT dispositivo) FROM auditoriaPickeos"), std::to_string(ok));
  EXPECT_DOUBLE_EQ(std::stod(value("SELECT SUM(cantidad) FROM auditoriaPickeos")), ok);
  // The save that committed last saw every line; none saw more than the table holds.
  EXPECT_DOUBLE_EQ(max_total, ok);
  // Each device got its own first operation row.
  EXPECT_EQ(count("KRV00040 WHERE orden = 1 AND operacion = 1"), ok);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "3");
}

// Each suite runs once per database backend, SQLite and PostgreSQL.
KV_INSTANTIATE_DB_TEST(AccionesTest);
KV_INSTANTIATE_DB_TEST(CargoTest);

}  // namespace
