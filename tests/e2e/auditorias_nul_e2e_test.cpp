// A NUL byte in any field of a request to the warehouse audit service, through lighttpd: the
// request is refused with 400 before the service does anything (no log, nothing stored), where
// the same request without it is saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/dbfixture.h"
#include "support/lighttpd.h"

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

const std::string kNul(1, '\0');

// The fields of a save that succeeds on the fixture's data.
Form salvo() {
  return {{"codigo", "310"}, {"cliente", "27"}, {"articuloCodigo", "100"},
          {"ubicacion", "A-01"}, {"caja", "C1"}, {"cantidad", "1"}};
}

Form with(Form f, const std::string &name, const std::string &value) {
  for (auto &p : f)
    if (p.first == name) {
      p.second = value;
      return f;
    }
  f.emplace_back(name, value);
  return f;
}

// The fields as a multipart/form-data body with boundary "b", with one more part after them.
std::string multipart(const Form &f, const std::string &extra_part = "") {
  std::string b;
  for (const auto &[k, v] : f) b += "--b\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (!extra_part.empty()) b += "--b\r\n" + extra_part + "\r\n";
  return b + "--b--\r\n";
}

class AuditoriasNul : public kvtest::DbBackendTest {
 protected:
  static kvtest::Lighttpd &server() { return kvtest::auditorias_server("auditorias-nul"); }
  static std::string log_file() { return server().dir() + "log.txt"; }

  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + db().alias + "\r\nDBALIAS=" + db().alias + "\r\n");
    kvtest::run_sql(db(),
                    "INSERT INTO TRZ00004 (COD, nombre) VALUES (27, 'Acme');"
                    "INSERT INTO KRV00001 (codigo, nombre) VALUES (1, 'P1');"
                    "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                    "(100, 'AB-1', 'Tornillo', '7790001', 'Acme');"
                    "INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES "
                    "(310, 27, 'R-0042', '20240105', 0);"
                    "INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES (310, 1, 4);");
  }
  std::string value(const std::string &sql) { return kvtest::query_value(db(), sql); }
};

TEST_P(AuditoriasNul, AFieldHoldingANulByteIsRefusedBeforeAnyWork) {
  const std::map<std::string, std::string> kDevice{{"dispositivo", "P1"}};
  const std::string kMp = "multipart/form-data; boundary=b";
  struct Case {
    const char *what;
    std::string query;
    Form form;                                   // urlencoded, when raw_body is empty
    std::map<std::string, std::string> cookies;  // sent as they stand: "%00" is decoded by the service
    std::string content_type, raw_body;
  } cases[] = {
      // lighttpd refuses an escaped NUL in the URL with its own 400 page before the service runs.
      {"query value", "?codigo=310%00", salvo(), kDevice, "", ""},
      {"query name", "?co%00digo=310", salvo(), kDevice, "", ""},
      {"urlencoded value", "", with(salvo(), "cantidad", "1" + kNul), kDevice, "", ""},
      {"urlencoded name", "", with(salvo(), "x" + kNul, "1"), kDevice, "", ""},
      {"raw byte in an urlencoded value", "", {}, kDevice, "application/x-www-form-urlencoded",
       "codigo=310&cliente=27&articuloCodigo=100&ubicacion=A-01&caja=C" + kNul + "1&cantidad=1"},
      {"cookie value", "", salvo(), {{"dispositivo", "P1%00"}}, "", ""},
      {"cookie name", "", salvo(), {{"dispositivo", "P1"}, {"otra%00", "1"}}, "", ""},
      {"multipart value", "", {}, kDevice, kMp, multipart(with(salvo(), "ubicacion", "A-01" + kNul))},
      {"multipart name", "", {}, kDevice, kMp, multipart(with(salvo(), "x" + kNul, "1"))},
      {"uploaded file's name", "", {}, kDevice, kMp,
       multipart(salvo(), "Content-Disposition: form-data; name=\"f\"; filename=\"a" + kNul + ".txt\"\r\n\r\n1")},
  };
  for (const Case &c : cases) {
    std::filesystem::remove(log_file());
    kvtest::HttpRequest rq;
    rq.method = "POST";
    rq.url = server().Url("auditorias", "/salvo_linea" + c.query);
    rq.form = c.form;
    rq.cookies = c.cookies;
    rq.content_type = c.content_type;
    rq.raw_body = c.raw_body;
    kvtest::HttpResponse r = kvtest::http_send(rq);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.error << r.body;
    if (c.query.empty()) {
      EXPECT_NE(r.body.find("holds a NUL byte"), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_FALSE(std::filesystem::exists(log_file())) << c.what << ": the service ran";
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos"), "0");
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 310"), "0");

  // The same save without the NUL byte, as urlencoded and as multipart fields, is stored.
  kvtest::HttpResponse r = kvtest::http_post_form(server().Url("auditorias", "/salvo_linea"), salvo(), kDevice);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;
  kvtest::HttpRequest rq;
  rq.method = "POST";
  rq.url = server().Url("auditorias", "/salvo_linea");
  rq.cookies = kDevice;
  rq.content_type = kMp;
  rq.raw_body = multipart(salvo());
  r = kvtest::http_send(rq);
  EXPECT_NE(r.body.find(",\"codigo\": 0\r\n"), std::string::npos) << r.body;
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos"), "2");
  EXPECT_TRUE(std::filesystem::exists(log_file()));
}

KV_INSTANTIATE_DB_TEST(AuditoriasNul);

}  // namespace
