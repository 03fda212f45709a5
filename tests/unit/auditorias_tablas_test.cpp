// Document tables, line-number reservation, header state, device operations and the article
// lookup of the warehouse audit service, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

#include "auditorias/articulos.h"
#include "auditorias/kv_errores.h"
#include "auditorias/objetos_ws.h"
#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/odbc.h"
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
  // Inserts into `table` for which `when` holds fail as the insert of a key that another request
  // took meanwhile: with the unique-key state on PostgreSQL, and as the SQLite driver reports a
  // unique key (the general state, the constraint's native code and text).
  void take_keys(const std::string &table, const std::string &when) {
    if (is_postgres()) {
      run_sql(db(), "CREATE FUNCTION ocupado_" + table + "() RETURNS trigger AS $$ BEGIN IF " + when +
                        " THEN RAISE EXCEPTION 'duplicate key value' USING ERRCODE = 'unique_violation'; END IF; "
                        "RETURN NEW; END $$ LANGUAGE plpgsql;");
      run_sql(db(), "CREATE TRIGGER t_ocupado_" + table + " BEFORE INSERT ON " + table + " FOR EACH ROW EXECUTE FUNCTION ocupado_" +
                        table + "();");
    } else {
      run_sql(db(), "CREATE TRIGGER t_ocupado_" + table + " BEFORE INSERT ON " + table + " WHEN " + when +
                        " BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: " + table + ".orden'); END;");
    }
  }
  // The lines of the request log that hold `text`.
  static int log_lines_with(const std::string &text) {
    const auto &ls = objetos_ws::log_pagina->lines();
    return static_cast<int>(
        std::count_if(ls.begin(), ls.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
  }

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
  // Another request that took number 2 between our maximum and our insert makes that insert fail.
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden) VALUES (60,1);");
  take_keys("auditoriaPickeos", "NEW.orden = 2");
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(pagina_->cons1, 60, 4), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 60 AND orden IN (1, 3)"), "2");
  EXPECT_EQ(count("auditoriaPickeos WHERE codigo = 60"), 2);
}

// A real second insert of a taken number, as the drivers report it, moves on to the next number.
TEST_P(WarehouseDbTest, TakenKeyAsTheDriverReportsIt) {
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden) VALUES (61,1),(61,2);");
  TKorQuery *q = pagina_->cons1;
  q->SetActive(false);
  q->SQL().Clear();
  q->SQL().Add("INSERT INTO auditoriaPickeos (codigo, orden) VALUES (61,2)");
  try {
    q->ExecSQL();
    ADD_FAILURE() << "the second insert should fail";
  } catch (const kv::TOdbcError &e) {
    // What the reservation tells apart: a taken key (retried) from any other failure.
    if (is_postgres()) EXPECT_EQ(e.SQLState, "23505") << e.what();
    else EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
  }
}

TEST_P(WarehouseDbTest, LineNumberReservationStopsOnAnyOtherFailureAndGivesUpAfterItsBound) {
  TKorQuery *q = pagina_->cons1;
  // A failure that is not a taken number stops at once, with the driver's own message.
  reject("auditoriaPickeos", "INSERT");
  DBobj::LogsQuerys.Clear();
  q->SetLog(true);
  testing::internal::CaptureStderr();
  try {
    objetos_ws::proximo_orden_pickeo(q, 70, 4);
    ADD_FAILURE() << "the reservation should fail";
  } catch (const objetos_ws::ELineaNoReservada &e) {
    EXPECT_NE(std::string(e.what()).find("rechazado"), std::string::npos) << e.what();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: line number reservation: ["), std::string::npos) << err;
  EXPECT_NE(err.find("; statement: INSERT INTO auditoriaPickeos (codigo, orden)   VALUES (70,1)"), std::string::npos)
      << err;
  q->SetLog(false);
  EXPECT_EQ(DBobj::LogsQuerys.Count(), 2);  // one insert: a date entry and the statement
  EXPECT_EQ(count("auditoriaPickeos"), 0);

  // Numbers that keep being taken: given up after the bound.
  run_sql(db(), is_postgres() ? "DROP TRIGGER t_INSERT ON auditoriaPickeos;" : "DROP TRIGGER t_INSERT;");
  take_keys("auditoriaPickeos", "1 = 1");
  testing::internal::CaptureStderr();
  try {
    objetos_ws::proximo_orden_pickeo(q, 70, 4);
    ADD_FAILURE() << "the reservation should give up";
  } catch (const std::exception &e) {
    EXPECT_NE(std::string(e.what()).find("No se pudo reservar un numero de linea"), std::string::npos) << e.what();
  }
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: line number reservation: no free number after 100 attempts; statement: INSERT "),
            std::string::npos)
      << err;
  EXPECT_EQ(count("auditoriaPickeos"), 0);
}

// A broken constraint other than a taken key would break again on every number: the reservation
// stops at its first insert and reports that failure, never "no free number".
TEST_P(WarehouseDbTest, LineNumberReservationReportsAnyOtherBrokenConstraintAsItself) {
  struct Case {
    const char *what;
    std::string columns;  // beside codigo and orden
    const char *named;    // in the engines' message
  } cases[] = {
      {"not null", "estado integer NOT NULL", "estado"},
      {"check", "estado integer, CONSTRAINT orden_negativo CHECK (orden < 0)", "orden_negativo"},
  };
  TKorQuery *q = pagina_->cons1;
  for (const Case &c : cases) {
    run_sql(db(), "DROP TABLE auditoriaPickeos; CREATE TABLE auditoriaPickeos (codigo integer NOT NULL, "
                  "orden integer NOT NULL, " + c.columns + ", PRIMARY KEY (codigo, orden));");
    DBobj::LogsQuerys.Clear();
    q->SetLog(true);
    testing::internal::CaptureStderr();
    try {
      objetos_ws::proximo_orden_pickeo(q, 70, 4);
      ADD_FAILURE() << c.what << ": the reservation should fail";
    } catch (const objetos_ws::ELineaNoReservada &e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
    }
    q->SetLog(false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("no free number"), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("auditorias: line number reservation: ["), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(DBobj::LogsQuerys.Count(), 2) << c.what;  // one insert: a date entry and the statement
  }
}

// The largest integer is the last number: a document or a device whose numbers reach it gets an
// error and a line on standard error, never a number that wraps around.
TEST_P(WarehouseDbTest, NoNumberAfterTheLargestInteger) {
  TKorQuery *q = pagina_->cons1;
  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden) VALUES (80, 2147483647), (81, 2147483646);");
  // The maximum is the largest integer, or the number after the maximum is taken meanwhile.
  take_keys("auditoriaPickeos", "NEW.orden = 2147483647");
  for (const auto &[codigo, motivo] : {std::pair{80, "the document's lines reach the largest number; "},
                                       std::pair{81, ""}}) {
    testing::internal::CaptureStderr();
    try {
      objetos_ws::proximo_orden_pickeo(q, codigo, 4);
      ADD_FAILURE() << "document " << codigo << " has no number left";
    } catch (const objetos_ws::ELineaNoReservada &e) {
      EXPECT_NE(std::string(e.what()).find("No se pudo reservar un numero de linea del documento " +
                                           std::to_string(codigo)),
                std::string::npos)
          << e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("auditorias: line number reservation: ") + motivo +
                       "no number left after 2147483647; statement: "),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(count("auditoriaPickeos"), 2);

  // A device whose operations on a document reach it: the previous operation stays in force.
  run_sql(db(), "INSERT INTO KRV00040 (codigo, cliente, tipo, estado, dispositivo, orden, operacion) VALUES "
                "(80, 1, 4, 3, 'p1', 2147483647, 2);");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pagina_->setDispositivoOper(80, 4, 3, 1, 1, "p1"), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: device operation: last number: the device's operations reach the largest number; "
                     "no number left after 2147483647"),
            std::string::npos)
      << err;
  EXPECT_EQ(count("KRV00040"), 1);
}

// Inside a unit a failed insert is undone alone, whatever the data source does on an error: on
// PostgreSQL through a source whose driver rolls nothing back (protocol 7.4-0), which leaves the
// whole unit aborted unless the insert had its savepoint.
TEST_P(WarehouseDbTest, InsideAUnitAFailedInsertLeavesTheUnitUsable) {
  std::string alias = db().alias;
  if (is_postgres()) {
    alias = "sin_rollback_" + std::to_string(getpid());
    std::string lineas = kvtest::odbc_ini_section(db());
    for (int i = 0; i < 2; ++i) lineas.erase(0, lineas.find('\n') + 1);  // the name and the driver
    kvtest::add_raw_data_source(kvtest::process_odbc_ini(), alias, "PostgreSQL Unicode", lineas + "Protocol=7.4-0\n");
  }
  TDBParameters p = db().params(BDFireDac);
  p.Alias = alias;
  DBConn conn;
  ASSERT_TRUE(conn.Connect(p, "sinrollback1"));
  TKorQuery q(&conn, true);
  TPagina pagina;
  pagina.cons1 = new TKorQuery(&conn, true);
  pagina.cons2 = new TKorQuery(&conn, true);

  run_sql(db(), "INSERT INTO auditoriaPickeos (codigo, orden) VALUES (90, 1);"
                "INSERT INTO KRV00040 (codigo, cliente, tipo, estado, dispositivo, orden, operacion) VALUES "
                "(90, 1, 4, 3, 'p2', 1, 2);");
  take_keys("auditoriaPickeos", "NEW.orden = 2");
  take_keys("KRV00040", "NEW.orden = 2");
  // The operations of device p3 fail for another reason than a taken number.
  if (is_postgres()) {
    run_sql(db(), "CREATE FUNCTION rechazo_p3() RETURNS trigger AS $$ BEGIN IF NEW.dispositivo = 'p3' THEN "
                  "RAISE EXCEPTION 'rechazado'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
                  "CREATE TRIGGER t_p3 BEFORE INSERT ON KRV00040 FOR EACH ROW EXECUTE FUNCTION rechazo_p3();");
  } else {
    run_sql(db(), "CREATE TRIGGER t_p3 BEFORE INSERT ON KRV00040 WHEN NEW.dispositivo = 'p3' "
                  "BEGIN SELECT RAISE(ABORT, 'rechazado'); END;");
  }
  conn.BeginTransaction();
  // Taken numbers move on to the next one.
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(&q, 90, 4), 3);
  EXPECT_EQ(pagina.setDispositivoOper(90, 4, 3, 1, 1, "p2"), 1);
  // Any other failure stops the reservation; the unit goes on without the row.
  testing::internal::CaptureStderr();
  EXPECT_EQ(pagina.setDispositivoOper(90, 4, 3, 1, 1, "p3"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: device operation: insert: ["), std::string::npos) << err;
  EXPECT_EQ(objetos_ws::proximo_orden_pickeo(&q, 90, 4), 4);
  conn.EndTransaction();

  EXPECT_EQ(value("SELECT COUNT(*) FROM auditoriaPickeos WHERE codigo = 90 AND orden IN (1, 3, 4)"), "3");
  EXPECT_EQ(count("auditoriaPickeos"), 3);
  EXPECT_EQ(value("SELECT orden || '#' || operacion FROM KRV00040 WHERE orden <> 1"), "3#1");
  EXPECT_EQ(count("KRV00040"), 2);
  TKorQuery::Free(pagina.cons1);
  TKorQuery::Free(pagina.cons2);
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
  testing::internal::CaptureStderr();
  try {
    objetos_ws::actualizo_estado_cabezal(pagina_->cons2, 10, 4, 4);
    ADD_FAILURE() << "the update should fail";
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "No se pudo actualizar los datos del cabezal del documento");
  }
  // The caller's failure carries the fixed message alone; the driver's reason is in the operator's
  // line.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: header state update: ["), std::string::npos) << err;
  EXPECT_NE(err.find("rechazado"), std::string::npos) << err;
  EXPECT_NE(err.find("; statement: UPDATE auditoriaCabezal SET"), std::string::npos) << err;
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

// Every failure turned into a default leaves one line with its reason and statement on standard
// error, where the web server's error log receives it.
TEST_P(WarehouseDbTest, DeviceOperationFailuresTurnIntoDefaults) {
  // A query that cannot run reads as "no operation".
  run_sql(db(), "ALTER TABLE KRV00040 RENAME TO KRV00040_fuera;");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pagina_->getDispositivoUltimaOperacion(20, 4, 3, "p1"), 0);
  // An insert that fails for another reason than a taken number is not retried; the previous
  // operation stays in force.
  const int fallos = log_lines_with("Fallo insert en tabla");
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 1, 1, "p1"), 0);
  EXPECT_EQ(log_lines_with("Fallo insert en tabla"), fallos + 1);
  std::string err = testing::internal::GetCapturedStderr();
  for (const char *linea : {"auditorias: device operation lookup: [", "; statement: SELECT orden,operacion FROM KRV00040 ",
                            "auditorias: device operation: last number: [", "; statement: SELECT MAX(orden)  FROM KRV00040  ",
                            "auditorias: device operation: insert: [", "; statement: INSERT INTO KRV00040 "})
    EXPECT_NE(err.find(linea), std::string::npos) << linea << "\n" << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;  // the lookup runs twice
  run_sql(db(), "ALTER TABLE KRV00040_fuera RENAME TO KRV00040;");

  // Numbers that keep being taken: given up after the bound.
  take_keys("KRV00040", "1 = 1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 1, 1, "p1"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: device operation: insert: no free number after 100 attempts"), std::string::npos)
      << err;
  EXPECT_EQ(count("KRV00040"), 0);
  run_sql(db(), is_postgres() ? "DROP TRIGGER t_ocupado_KRV00040 ON KRV00040;" : "DROP TRIGGER t_ocupado_KRV00040;");

  // A final update that fails leaves the reserved row and answers the previous operation.
  reject("KRV00040", "UPDATE");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pagina_->setDispositivoOper(20, 4, 3, 1, 1, "p1"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("auditorias: device operation: update: ["), std::string::npos) << err;
  EXPECT_NE(err.find("; statement: update KRV00040 set "), std::string::npos) << err;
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
                  "(105, 'OR-1', 'Orden', 'XORDERX', 'Acme'),"
                  "(106, 'LB-1', 'Salto', 'X Y', 'Acme');");
    // A barcode that holds a line break.
    run_sql(db(), std::string("INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente) VALUES "
                              "(107, 'LB-2', 'Dos lineas', 'P' || ") +
                      (is_postgres() ? "chr(13) || chr(10)" : "char(13) || char(10)") + " || 'Q', 'Acme');");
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
      {"Acme", "X\r\nY", 4, 0},        // a line break in the value is not a blank
      {"Acme", "P\r\nQ", 0, 107},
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

TEST_P(ArticulosDbTest, AFailedLookupByBarcodeIsNoArticleAndLeavesItsReason) {
  run_sql(db(), "ALTER TABLE MERCA061 RENAME COLUMN barcode TO barcode_fuera;");
  testing::internal::CaptureStderr();
  Resultado r = busco(0, "Acme", "7790001");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error.codigo, 4);
  EXPECT_NE(err.find("auditorias: article lookup by barcode: ["), std::string::npos) << err;
  EXPECT_NE(err.find("; statement: SELECT codigo,codArtCliA,NombreA,barcode  FROM MERCA061  WHERE barcode = '7790001'"),
            std::string::npos)
      << err;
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
