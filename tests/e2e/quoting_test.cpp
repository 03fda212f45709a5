// Values that carry a backslash before a quote, sent through lighttpd to both programs, on a
// database whose server treats a backslash in a quoted literal as an escape
// (standard_conforming_strings = off on PostgreSQL; SQLite never does). A value must stay a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dblayer/DBobj.h"
#include "support/dbfixture.h"
#include "support/lighttpd.h"

namespace {

using kvtest::HttpResponse;

class QuotingTest : public kvtest::DbBackendTest {
 protected:
  static kvtest::Lighttpd &server() {
    static std::unique_ptr<kvtest::Lighttpd> s;
    if (!s) {
      s = std::make_unique<kvtest::Lighttpd>("quoting");
      if (!s->AddProgram("auditorias") || !s->AddProgram("Tesavorin"))
        throw std::runtime_error("the programs are not built");
      s->SetEnv("ODBCINI", odbc_ini());
      s->KeepStateInScratch();
      s->SetEnv("KV_FALLBACK_DIR", s->dir());
      s->SetEnv("KV_TESAVORIN_PASSWORD", DBobj::default_password().value);
      s->Start();
    }
    return *s;
  }
  static std::string odbc_ini() { return server().dir() + "odbc.ini"; }

  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The warehouse program reaches the database by its alias, the entry program by its own.
    kvtest::TestDatabase tesavorin = db();
    tesavorin.alias = "TESAVORIN";
    kvtest::write_odbc_ini(odbc_ini(), {db(), tesavorin});
    server().WriteCgiFile("site.cfg", "DBALIASDEPOSITO=" + db().alias + "\r\nDBALIAS=" + db().alias + "\r\n");
    if (is_postgres()) {
      kvtest::ensure_postgres_role("tesavorin", DBobj::default_password().value);
      kvtest::run_sql(db(), "GRANT ALL ON Cabezal, Lineas TO tesavorin;");
    }
  }

  // From here on every new session of the database starts with backslash escapes in literals: set
  // for the database, and for the entry program's role in it (which takes precedence).
  void backslashes_escape() {
    if (!is_postgres()) return;
    kvtest::run_sql(db(), "ALTER DATABASE " + db().database + " SET standard_conforming_strings = off;");
    ASSERT_NO_THROW(kvtest::run_as_postgres("ALTER ROLE tesavorin IN DATABASE " + db().database +
                                            " SET standard_conforming_strings = off;"));
  }
  std::string value(const std::string &sql) { return kvtest::query_value(db(), sql); }
};

const char *const kAtaque = "\\' OR 1=1 --";

TEST_P(QuotingTest, BorroLineaDeletesOnlyTheLinesItNames) {
  // Lines of article 100 by device P1 on two documents; one of them at the location that is the
  // attack text itself, which is the only line the request names.
  kvtest::run_sql(db(),
                  "INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES "
                  "(310, 27, 'R-1', '20240105', 3), (311, 27, 'R-2', '20240105', 3);"
                  "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, "
                  "ubicacion) VALUES "
                  "(310, 1, 3, 100, 'C1', 1, 'P1', 'A-01'),"
                  "(310, 2, 3, 100, 'C1', 1, 'P1', '" + std::string("\\'' OR 1=1 --") + "'),"
                  "(311, 1, 3, 100, 'C1', 1, 'P1', 'A-01'),"
                  "(311, 2, 3, 100, 'C1', 1, 'P1', 'B-02');");
  ASSERT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE ubicacion LIKE '%OR 1=1%'"), "1");
  backslashes_escape();

  HttpResponse r = kvtest::http_post_form(server().Url("auditorias", "/borro_linea"),
                                          {{"codigo", "310"}, {"articuloCodigo", "100"}, {"ubicacion", kAtaque}},
                                          {{"dispositivo", "P1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\r\n\"codigo\": 0\r\n,\"detalle\": \"\"\r\n,\"detener\": false\r\n,\"redireccionar\": \"\"\r\n}\r\n");
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE ubicacion LIKE '%OR 1=1%'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 311"), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 310 AND ubicacion = 'A-01'"), "1");
}

TEST_P(QuotingTest, TesavorinStoresARutVerbatimAndRunsNothingElse) {
  // Another entry already stored, whose header the Rut below would overwrite if it left its literal.
  kvtest::run_sql(db(), "INSERT INTO Cabezal (id, FechaContable, Rut) VALUES (7, '20210801', 'R7');");
  backslashes_escape();

  // Field 10 of the entry line (the column holds 30 characters). Read as an escape, the backslash
  // would end the literal: the header update would lose its WHERE and a second UPDATE would follow.
  const std::string rut = "\\';UPDATE Cabezal SET Rut=1,--";
  ASSERT_EQ(rut.size(), 30u);
  std::vector<std::string> f(21);
  f[0] = "5";
  f[1] = "4110";
  f[2] = "1";
  f[7] = "31";
  f[9] = "\"" + rut + "\"";  // in double quotes, so that its comma stays in it
  f[10] = "0";
  f[11] = "10";
  f[19] = "17/08/2021";
  f[20] = "30/09/2021";
  std::string line;
  for (std::size_t i = 0; i < f.size(); ++i) line += (i ? "," : "") + f[i];

  kvtest::HttpRequest req;
  req.method = "POST";
  req.url = server().Url("Tesavorin", "/");
  req.files.push_back(kvtest::HttpFile{"archivo", "XX2108.csv", "text/plain", "1,2,0,2\r\n" + line + "\r\n"});
  HttpResponse r = kvtest::http_send(req);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(value("SELECT Rut FROM Cabezal WHERE id = 31"), rut);
  EXPECT_EQ(value("SELECT Rut || '#' || FechaContable FROM Cabezal WHERE id = 7"), "R7#20210801");
  EXPECT_EQ(value("SELECT cuenta FROM Lineas WHERE id = 31"), "4110");
}

KV_INSTANTIATE_DB_TEST(QuotingTest);

}  // namespace
