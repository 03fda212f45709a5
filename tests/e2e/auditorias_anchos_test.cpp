// Request values longer than the text columns they are stored in or compared with, through
// lighttpd, on SQLite and PostgreSQL: refused with status 400 before any work; a value at its
// width, in characters, is served.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "support/dbfixture.h"
#include "support/lighttpd.h"

using kvtest::HttpResponse;

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

std::string repetido(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class AnchosTest : public kvtest::DbBackendTest {
 protected:
  static kvtest::Lighttpd &server() { return kvtest::auditorias_server("auditorias-anchos"); }

  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + db().alias + "\r\nDBALIAS=" + db().alias + "\r\n");
    kvtest::run_sql(db(), "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                          "(100, 'AB-1', 'Tornillo', '" + repetido("7", 50) + "', '" + repetido("Ñ", 100) + "');"
                          "INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES "
                          "(310, 27, 'R-0042', '20240105', 3);"
                          "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, "
                          "ubicacion) VALUES (310, 1, 3, 100, 'C1', 1, 'P1', 'A-01');");
  }

  HttpResponse pido(const std::string &path, const Form &form, const std::string &dispositivo) {
    kvtest::HttpRequest rq;
    rq.method = path == "/cargoDocumentos" ? "GET" : "POST";
    rq.url = server().Url("auditorias", path);
    rq.form = form;
    rq.cookies = {{"dispositivo", dispositivo}};
    return kvtest::http_send(rq);
  }
  std::string value(const std::string &sql) { return kvtest::query_value(db(), sql); }
};

// Every value that an action stores in a text column or compares with one, one character past its
// width: status 400 naming the value and the width, no connection opened, no statement run.
TEST_P(AnchosTest, LongerThanItsColumnRefusedWithStatus400BeforeAnyWork) {
  const std::string largo50 = repetido("Ñ", 51);  // 51 characters, 102 bytes
  const std::string largo100 = repetido("d", 101);
  struct Caso {
    std::string path;
    Form form;
    std::string dispositivo;
    std::string mensaje;
  } casos[] = {
      {"/salvo_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", largo50}, {"cantidad", "1"}}, "P1",
       "Field &quot;ubicacion&quot; holds more than 50 characters"},
      {"/salvo_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"caja", largo50}, {"cantidad", "1"}}, "P1",
       "Field &quot;caja&quot; holds more than 50 characters"},
      {"/salvo_linea", {{"codigo", "310"}, {"articulo", largo50}, {"cantidad", "1"}}, "P1",
       "Field &quot;articulo&quot; holds more than 50 characters"},
      {"/salvo_linea", {{"codigo", "310"}, {"clienteNombre", largo100}, {"cantidad", "1"}}, "P1",
       "Field &quot;clienteNombre&quot; holds more than 100 characters"},
      {"/salvo_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"cantidad", "1"}}, largo100,
       "Cookie &quot;dispositivo&quot; holds more than 100 characters"},
      // Checked before the action's own checks: a request that would fail them is refused too.
      {"/salvo_linea", {{"codigo", "0"}, {"UBICACION", largo50}}, "", "Field &quot;ubicacion&quot; holds more than 50"},
      {"/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", largo50}}, "P1",
       "Field &quot;ubicacion&quot; holds more than 50 characters"},
      {"/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", "A-01"}}, largo100,
       "Cookie &quot;dispositivo&quot; holds more than 100 characters"},
      {"/cargo", {{"codigo", "310"}, {"todos", "S"}, {"caja", largo50}}, "P1",
       "Field &quot;caja&quot; holds more than 50 characters"},
      {"/cargo", {{"codigo", "310"}, {"todos", "S"}}, largo100,
       "Cookie &quot;dispositivo&quot; holds more than 100 characters"},
      {"/cargoDocumentos", {}, largo100, "Cookie &quot;dispositivo&quot; holds more than 100 characters"},
  };
  for (const Caso &c : casos) {
    SCOPED_TRACE(c.path + " " + c.mensaje);
    const HttpResponse r = pido(c.path, c.form, c.dispositivo);
    EXPECT_EQ(r.status, 400) << r.error << r.body;
    EXPECT_NE(r.body.find(c.mensaje), std::string::npos) << r.body;
    // The request log holds the page object's line alone: no connection was opened.
    const std::vector<std::string> log = kv::read_text_lines(server().dir() + "log.txt");
    ASSERT_EQ(log.size(), 1u) << r.body;
    EXPECT_NE(log[0].find("ARCHIVO DE CONFIGURACION CARGADO CORRECTO"), std::string::npos) << log[0];
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM KRV00040"), "0");
}

// A value at its width in characters, however many bytes it takes, and blanks around it that the
// action trims, is served; it is stored and matched whole.
TEST_P(AnchosTest, AtItsWidthServedAndStoredWhole) {
  const std::string ubicacion = repetido("Ñ", 50);
  const std::string dispositivo = repetido("d", 100);
  HttpResponse r = pido("/salvo_linea",
                        {{"codigo", "310"},
                         {"cliente", "27"},
                         {"clienteNombre", " " + repetido("Ñ", 100) + " "},
                         {"articuloCodigo", "0"},
                         {"articulo", repetido("7", 50)},
                         {"ubicacion", "  " + ubicacion + "  "},
                         {"caja", repetido("c", 50)},
                         {"cantidad", "2"}},
                        dispositivo);
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;
  EXPECT_EQ(value("SELECT LENGTH(ubicacion) || '#' || LENGTH(caja) || '#' || LENGTH(dispositivo) FROM auditoriaPickeos "
                  "WHERE orden = 2"),
            "50#50#100");
  EXPECT_EQ(value("SELECT COUNT(*) FROM KRV00040 WHERE dispositivo = '" + dispositivo + "'"), "1");

  r = pido("/cargo", {{"codigo", "310"}, {"todos", "N"}, {"caja", repetido("c", 50)}}, dispositivo);
  EXPECT_NE(r.body.find(",\"cantidadRegistros\": 1\r\n,\"dispositivoEstado\": 1\r\n,\"codigo\": 0\r\n"),
            std::string::npos)
      << r.body;
  r = pido("/cargoDocumentos", {}, dispositivo);
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;
  r = pido("/borro_linea", {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", ubicacion}}, dispositivo);
  EXPECT_NE(r.body.find("\"codigo\": 0\r\n"), std::string::npos) << r.body;
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos"), "1");
}

KV_INSTANTIATE_DB_TEST(AnchosTest);

}  // namespace
