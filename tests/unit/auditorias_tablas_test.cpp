// Document tables, line-number reservation, header state, device operations and the article
// lookup of the warehouse audit service, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "auditorias/articulos.h"
#include "auditorias/kv_errores.h"
#include "auditorias/objetos_ws.h"
#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "support/dbfixture.h"
#include "support/scratch.h"

using kvtest::query_value;
using kvtest::run_sql;

namespace {

TEST(TablasTest, HeaderTablesAndExcludedStates) {
  EXPECT_EQ(objetos_ws::doy_tabla_cabezal(1), "KRV00002");
  EXPECT_EQ(objetos_ws::doy_tabla_cabezal(2), "KRV00005");
  EXPECT_EQ(objetos_ws::doy_tabla_cabezal(3), "KRV00010");
  EXPECT_EQ(objetos_ws::doy_tabla_cabezal(4), "auditoriaCabezal");
  EXPECT_EQ(objetos_ws::doy_tabla_cabezal(0), "");
  EXPECT_EQ(objetos_ws::doy_tabla_cabezal(5), "");
  EXPECT_EQ(objetos_ws::doy_estados_excluidos(), "-1,-2,-3");
}

class WarehouseDbTest : public kvtest::DbBackendTest {
 protected:
  void SetUp() override {
    static const std::string log_dir = kvtest::make_scratch_dir("warehouse-unit-log");
    setenv("KV_LOG_FILE", (log_dir + "log.txt").c_str(), 1);
    setenv("KV_REGISTRY_DIR", (log_dir + "registry").c_str(), 1);
    kvtest::DbBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = std::make_unique<DBConn>();
    ASSERT_TRUE(conn_->Connect(db().params(BDFireDac), "deposito1"));
    pagina_ = std::make_unique<TPagina>();
    pagina_->cons1 = new TKorQuery(conn_.get(), true);
    pagina_->cons2 = new TKorQuery(conn_.get(), true);
  }
  void TearDown() override {
    if (pagina_) {
      TKorQuery::Free(pagina_->cons1);
      TKorQuery::Free(pagina_->cons2);
    }
    pagina_.reset();
    conn_.reset();
    kvtest::DbBackendTest::TearDown();
  }
  std::string value(const std::string &sql) { return query_value(db(), sql); }
  int count(const std::string &where_sql) { return std::stoi(value("SELECT COUNT(*) FROM " + where_sql)); }
  // A failing statement for the backend (a trigger that rejects every change of `table`).
  void reject(const std::string &table, const std::string &event) { kvtest::reject_changes(db(), table, event); }

  std::unique_ptr<DBConn> conn_;
  std::unique_ptr<TPagina> pagina_;
};

// ---------------------------------------------------------------------------------------------

TEST_P(WarehouseDbTest, LineNumbersFollowTheMaximumAndSkipTakenNumbers) {
  TKorQuery *q = pagina_->cons1;
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(q, 50, 4), 1);
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden) VALUES (51,1),(51,2),(51,5);");
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(q, 51, 4), 6);  // gaps are not reused
  EXPECT_EQ(count("auditoriaPickeos WHERE codigo = 51 AND orden = 6"), 1);
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(q, 51, 4), 7);
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(q, 50, 4), 2);  // documents are numbered apart
}

TEST_P(WarehouseDbTest, FailedInsertMovesToTheNextNumber) {
  // Another request that took number 2 between our maximum and our insert makes that insert fail;
  // a trigger that rejects number 2 stands in for it.
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden) VALUES (60,1);");
  if (is_postgres()) {
    run_sql(db(), "CREATE FUNCTION ocupado() RETURNS trigger AS $$ BEGIN "
                  "IF NEW.orden = 2 THEN RAISE EXCEPTION 'duplicate key'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;");
    run_sql(db(), "CREATE TRIGGER t_ocupado BEFORE INSERT ON auditoriaPickeos FOR EACH ROW EXECUTE FUNCTION ocupado();");
  } else {
    run_sql(db(), "CREATE TRIGGER t_ocupado BEFORE INSERT ON auditoriaPickeos WHEN NEW.orden = 2 "
                  "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed'); END;");
  }
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(pagina_->cons1, 60, 4), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 60 AND orden IN (1, 3)"), "2");
  EXPECT_EQ(count("auditoriaPickeos WHERE codigo = 60"), 2);
}

TEST_P(WarehouseDbTest, LineNumberReservationGivesUpAfterItsBound) {
  reject("auditoriaPickeos", "INSERT");
  EXPECT_THROW(objetos_ws::proximo_orden_pickeo(pagina_->cons1, 70, 4), std::exception);
  EXPECT_EQ(count("auditoriaPickeos"), 0);
}

TEST_P(WarehouseDbTest, FailedMaximumQueryReachesTheCaller) {
  EXPECT_THROW(objetos_ws::proximo_orden_pickeo(pagina_->cons1, 70, 9), std::exception);  // no table
}

TEST_P(WarehouseDbTest, HeaderStateReadAndWritten) {
  run_sql(db(), "INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES "
                "(10, 1, 'A-10', '20240105', 0), (11, 1, 'A-11', '20240105', 5);");
  EXPECT_EQ(pagina_->getCabezalEstado(10, 4, false), 0);
  EXPECT_EQ(pagina_->getCabezalEstado(10, 4, true), 3);
  EXPECT_EQ(pagina_->getCabezalEstado(11, 4, false), 5);
  EXPECT_EQ(pagina_->getCabezalEstado(11, 4, true), 5);
  EXPECT_EQ(pagina_->getCabezalEstado(99, 4, false), 0);  // no header row
  EXPECT_EQ(pagina_->getCabezalEstado(99, 4, true), 3);
  EXPECT_EQ(pagina_->getCabezalEstado(10, 7, false), 0);  // a kind without tables runs nothing
  EXPECT_EQ(pagina_->getCabezalEstado(10, 7, true), 3);

  objetos_ws::actualizo_estado_cabezal(pagina_->cons2, 10, 3, 4);
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 10"), "3");
  EXPECT_EQ(value("SELECT estado FROM auditoriaCabezal WHERE codigo = 11"), "5");

  reject("auditoriaCabezal", "UPDATE");
  try {
    objetos_ws::actualizo_estado_cabezal(pagina_->cons2, 10, 4, 4);
    ADD_FAILURE() << "the update should fail";
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "No se pudo actualizar los datos del cabezal del documento");
  }
}

TEST_P(WarehouseDbTest, DeviceOperationRecordedOnlyWhenItChanges) {
  const std::string disp = "Pistola O'Brien";  // a quote in the name is doubled, not cut
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, disp), 0);
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 77, 1, disp), 1);
  EXPECT_EQ(count("KRV00040"), 1);
  EXPECT_EQ(value("SELECT orden FROM KRV00040 WHERE dispositivo = 'Pistola O''Brien'"), "1");
  EXPECT_EQ(value("SELECT cliente FROM KRV00040"), "77");
  EXPECT_EQ(value("SELECT operacion FROM KRV00040"), "1");
  EXPECT_EQ(value("SELECT LENGTH(fecha) FROM KRV00040"), "8");
  EXPECT_EQ(value("SELECT hora FROM KRV00040").size(), 8u);
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, disp), 1);

  // The same operation again: nothing is written.
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 77, 1, disp), 1);
  EXPECT_EQ(count("KRV00040"), 1);

  // Another operation: a new row with the next number, which becomes the current one.
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 77, 2, disp), 2);
  EXPECT_EQ(value("SELECT MAX(orden) FROM KRV00040"), "2");
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, disp), 2);
  // Kind, state and device keep their own sequences.
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 4, disp), 0);
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, "Pistola O"), 0);
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 4, 77, 1, disp), 1);
  EXPECT_EQ(value("SELECT orden FROM KRV00040 WHERE estado = 4"), "1");
}

TEST_P(WarehouseDbTest, DeviceOperationFailuresTurnIntoDefaults) {
  // A query that cannot run reads as "no operation".
  run_sql(db(), "ALTER TABLE KRV00040 RENAME TO KRV00040_fuera;");
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, "p1"), 0);
  // Inserts that keep failing give up after the bound; the previous operation stays in force.
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 1, 1, "p1"), 0);
  run_sql(db(), "ALTER TABLE KRV00040_fuera RENAME TO KRV00040;");

  // A final update that fails leaves the reserved row and answers the previous operation.
  reject("KRV00040", "UPDATE");
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 1, 1, "p1"), 0);
  EXPECT_EQ(count("KRV00040"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM KRV00040 WHERE operacion IS NULL"), "1");
}

TEST_P(WarehouseDbTest, DeviceOperationsWithoutQueryObjectReadAsNone) {
  TKorQuery::Free(pagina_->cons2);
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, "p1"), 0);
}

// ---------------------------------------------------------------------------------------------
// Article lookup.

class ArticulosDbTest : public WarehouseDbTest {
 protected:
  void SetUp() override {
    WarehouseDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run_sql(db(), "INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                  "(100, 'AB-1', 'Tornillo', '7790001', 'Acme'),"
                  "(101, 'AB-2', 'Tuerca', '7790002', 'Acme'),"
                  "(102, 'AB-3', 'Arandela', '7790002', 'Acme'),"
                  "(103, 'ZZ-1', 'Clavo', '7790001', 'Otro'),"
                  "(104, 'Q''1', 'Grampa', 'it''s', 'O''Neil'),"
                  "(-5, 'NEG', 'Negativo', '7790009', 'Acme'),"
                  "(105, 'OR-1', 'Orden', 'XORDERX', 'Acme');");
  }
  struct Resultado {
    articulos::__articulo articulo;
    kv_errores::__errores error;
  };
  Resultado busco(int codigo, const std::string &cliente, const std::string &barcode) {
    Resultado r;
    r.error = kv_errores::doy_error(0, 4);
    articulos::busco_articulo(pagina_->cons1, codigo, 4, cliente, barcode, r.articulo, r.error);
    return r;
  }
};

TEST_P(ArticulosDbTest, ByCodeTheCodeDecides) {
  Resultado r = busco(100, "Otro", "no-importa");
  EXPECT_EQ(r.error.codigo, 0);
  EXPECT_EQ(r.articulo.codigo, 100);
  EXPECT_EQ(r.articulo.codArtCliA, "AB-1");
  EXPECT_EQ(r.articulo.descripcion, "Tornillo");
  EXPECT_EQ(r.articulo.barcode, "7790001");
  EXPECT_EQ(r.articulo.categoria, 0);
  EXPECT_EQ(r.articulo.categoria_nombre, "");

  r = busco(999, "Acme", "7790001");  // the barcode would match, the code does not
  EXPECT_EQ(r.error.codigo, 4);
  EXPECT_EQ(r.articulo.codigo, 0);
}

TEST_P(ArticulosDbTest, ByBarcodeOneNoneOrSeveral) {
  struct Caso {
    std::string cliente, barcode;
    int error, articulo;
  } casos[] = {
      {"Acme", "7790001", 0, 100},   // one match: only the named client's rows count
      {"Otro", "7790001", 0, 103},
      {"Acme", "7790002", 15, 0},    // two articles share it
      {"Acme", "0000000", 4, 0},     // none
      {"Acme", "", 4, 0},            // an empty barcode is looked for as such
      {"O'Neil", "it's", 0, 104},    // quotes are doubled
      {"Acme", "7790009", 0, -5},    // a negative code is a found article
      {"Acme", "XORDERX", 0, 105},   // a value holding ORDER does not cut the count
  };
  for (const Caso &c : casos) {
    Resultado r = busco(0, c.cliente, c.barcode);
    EXPECT_EQ(r.error.codigo, c.error) << c.cliente << " " << c.barcode;
    EXPECT_EQ(r.articulo.codigo, c.articulo) << c.cliente << " " << c.barcode;
  }
  Resultado r = busco(0, "Acme", "7790002");
  EXPECT_EQ(r.error.redireccionar, "seleccionarArticulo");
  EXPECT_TRUE(r.articulo.codArtCliA.empty());
}

TEST_P(ArticulosDbTest, SuccessLeavesTheErrorRecordAlone) {
  articulos::__articulo a;
  kv_errores::__errores e = kv_errores::doy_error(401, 4);
  articulos::busco_articulo(pagina_->cons1, 100, 4, "", "", a, e);
  EXPECT_EQ(e.codigo, 401);
  int cantidad = -1;
  articulos::doy_articulo_barcode(pagina_->cons1, "Acme", "7790002", a, cantidad);
  EXPECT_EQ(cantidad, 2);
  EXPECT_EQ(a.codigo, 0);
}

KV_INSTANTIATE_DB_TEST(WarehouseDbTest);
KV_INSTANTIATE_DB_TEST(ArticulosDbTest);

}  // namespace
