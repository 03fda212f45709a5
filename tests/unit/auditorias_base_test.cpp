// The warehouse service's page object, configuration file, error catalogue, request log and
// the web module's dispatch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auditorias/kv_errores.h"
#include "auditorias/kv_wsAuditorias.h"
#include "auditorias/objetos_ws.h"
#include "platform/datetime.h"
#include "platform/text.h"
#include "support/scratch.h"

using namespace kv_errores;
using namespace objetos_ws;

namespace {

// Every test writes its log into its own scratch folder.
class Base : public ::testing::Test {
 protected:
  // Each test gets its own scratch folder, named after its suite and test, and KV_LOG_FILE points
  // at log.txt inside it, so the log the code under test writes lands there. The overwrite flag 1
  // replaces the value an earlier test in the same process left behind.
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = kvtest::make_scratch_dir(std::string("auditorias-base-") + info->test_suite_name() + "-" + info->name());
    // make_scratch_dir returns the folder with a trailing slash, so file names are appended with
    // no separator.
    log_file_ = dir_ + "log.txt";
    setenv("KV_LOG_FILE", log_file_.c_str(), 1);
  }
  // Writes in binary mode so that CR, LF, byte-order marks and NUL bytes reach the file unchanged.
  // The stream truncates any existing file, which lets one test rewrite site.cfg once per case.
  void write(const std::string &name, const std::string &bytes) {
    std::ofstream f(dir_ + name, std::ios::binary);
    f << bytes;
  }
  std::string dir_;
  std::string log_file_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error catalogue.

TEST(Catalogue, EntriesAsTable) {
  // expected_code is 0, with empty texts, where the catalogue has no entry for that code and kind;
  // for example 31 has an entry under kind 3 but not under kind 4.
  struct Case {
    int codigo, tipo;
    int expected_code;
    std::string detalle, redireccionar;
  } cases[] = {
      {1, 4, 1, "Codigo incorrecto. ", ""},
      {2, 4, 2, "El estado del pickeo cambio. Vuelva a cargarlo. ", "desglose/index.html"},
      {4, 4, 4, "No existe el articulo. ", ""},
      {6, 4, 6, "El articulo no figura en el packing.", ""},
      {7, 4, 7, "Cantidad incorrecta. ", ""},
      {15, 4, 15, "Codigo de barras asociado a mas de un articulo, seleccione el que desea utilizar. ",
       "seleccionarArticulo"},
      {22, 4, 22, "Falta seleccionar un filtro de busqueda.", ""},
      {23, 1, 23, "El documento ya no esta disponible para operar.", "desglose/ingresos.html"},
      {23, 2, 23, "El documento ya no esta disponible para operar.", "desglose/reservas.html"},
      {23, 3, 23, "El documento ya no esta disponible para operar.", "desglose/salidas.html"},
      {23, 4, 23, "El documento ya no esta disponible para operar.", "desglose/auditorias.html"},
      {23, 0, 23, "El documento ya no esta disponible para operar.", ""},
      {31, 3, 31, "Esta caja no pertenece a este pedido. ", ""},
      {31, 4, 0, "", ""},
      {35, 4, 35, "Directorio de etiquetas no definido.", ""},
      {400, 4, 400, "Error al ejecutar la consulta SQL. ", ""},
      {401, 4, 401, "Cookie invalida. Registre el equipo nuevamente. ", "registro.html"},
      {402, 4, 402, "Cookie de sesion invalida.", "login"},
      {404, 4, 404, "No se pudo conectar a la base de datos. ", "desglose/index.html"},
      {405, 4, 405, "No se pudo cargar el archivo de configuracion", ""},
      {0, 4, 0, "", ""},
      {24, 4, 0, "", ""},
      {403, 4, 0, "", ""},
      {-1, 4, 0, "", ""},
  };
  // Besides the code and texts, detener is expected to be true exactly when the resulting code is
  // non-zero, so an unknown code never stops the caller.
  for (const auto &c : cases) {
    __errores e = doy_error(c.codigo, c.tipo);
    EXPECT_EQ(e.codigo, c.expected_code) << c.codigo << "/" << c.tipo;
    EXPECT_EQ(e.detalle, c.detalle) << c.codigo << "/" << c.tipo;
    EXPECT_EQ(e.redireccionar, c.redireccionar) << c.codigo << "/" << c.tipo;
    EXPECT_EQ(e.detener, c.expected_code != 0) << c.codigo << "/" << c.tipo;
  }
  // Every code of the catalogue from 1 to 35 but 24..30 and 31 (outside kind 3) has an entry.
  for (int code = 1; code <= 35; ++code) {
    // Under kind 4, codes 1 to 23 and 32 to 35 are expected to have an entry and 24 to 31 are not,
    // so 31 reads as 0 here.
    bool expected = code <= 23 || code >= 32;
    EXPECT_EQ(doy_error(code, 4).codigo != 0, expected) << code;
  }
}

TEST(Catalogue, AgregoErrorJsonLines) {
  error_actual = doy_error(401, 4);
  // With a null list pointer agrego_error_json is expected to allocate the list itself; the test
  // then owns it and deletes it.
  kv::TStringList *lista = nullptr;
  agrego_error_json(lista, true);
  ASSERT_NE(lista, nullptr);
  EXPECT_EQ(lista->Text(),
            ",\"codigo\": 401\r\n"
            ",\"detalle\": \"Cookie invalida. Registre el equipo nuevamente. \"\r\n"
            ",\"detener\": true\r\n"
            ",\"redireccionar\": \"registro.html\"\r\n");
  delete lista;

  // limpio_error resets the record to code 0, empty texts and detener false, as the frame below
  // shows.
  limpio_error(error_actual);
  kv::TStringList frame;
  frame.Add("{");
  kv::TStringList *p = &frame;
  // With false the first field has no leading comma, so it can follow "{" directly. An existing
  // list is appended to, and the pointer is left unchanged.
  agrego_error_json(p, false);
  frame.Add("}");
  EXPECT_EQ(p, &frame);
  EXPECT_EQ(frame.Text(), "{\r\n\"codigo\": 0\r\n,\"detalle\": \"\"\r\n,\"detener\": false\r\n,\"redireccionar\": \"\"\r\n}\r\n");

  // Texts that are not the catalogue's own are escaped for JSON.
  error_actual = {9, "dice \"no\" \\ fin\n", true, "a\"b"};
  // Index 0 holds codigo, 1 detalle, 2 detener and 3 redireccionar. Quotes, backslashes and
  // newlines in the texts are expected as JSON escapes.
  kv::TStringList l;
  p = &l;
  agrego_error_json(p, true);
  EXPECT_EQ(l[1], ",\"detalle\": \"dice \\\"no\\\" \\\\ fin\\n\"");
  EXPECT_EQ(l[3], ",\"redireccionar\": \"a\\\"b\"");
  // error_actual is shared by the whole process, so it is reset to keep the next test from seeing
  // this value.
  limpio_error(error_actual);
}

// ---------------------------------------------------------------------------------------------
// Request log.

TEST(LogLine, TimeWithAtLeastTwoDigitsOfMilliseconds) {
  // Hours, minutes and seconds are padded to two digits and milliseconds to at least two (45 gives
  // 45, 5 gives 05, 123 stays 123). The date part of the value does not appear.
  EXPECT_EQ(linea_log(kv::encode_time(9, 7, 3, 45), "CONECTADO"), "09:07:03:45 - CONECTADO");
  EXPECT_EQ(linea_log(kv::encode_time(23, 59, 59, 5), "x"), "23:59:59:05 - x");
  EXPECT_EQ(linea_log(kv::encode_date(2024, 2, 29) + kv::encode_time(0, 0, 0, 123), ""), "00:00:00:123 - ");
}

// grabo_log appends to log_pagina and then rewrites the whole file from that list. After two calls
// the file holds exactly two CRLF-ended lines, not three, with the first line written again.
TEST_F(Base, GraboLogRewritesTheFileWithEveryLineInTheAnsiCodePage) {
  kv::TStringList lista;
  log_pagina = &lista;
  grabo_log("uno");
  // The two-byte UTF-8 letter is expected in the file as a single Windows-1252 byte.
  grabo_log("Dep\xc3\xb3sito \"A\"");
  std::string bytes = kv::read_file_bytes(log_file_);
  auto lines = kv::split_lines(bytes);
  ASSERT_EQ(lines.size(), 2u);
  // Each line starts with a time stamp, so only the text from " - " onward is compared.
  EXPECT_EQ(lines[0].substr(lines[0].find(" - ")), " - uno");
  EXPECT_EQ(lines[1].substr(lines[1].find(" - ")), " - Dep\xf3sito \"A\"");  // Windows-1252, not UTF-8
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2);

  // A folder that does not exist: nothing is written, nothing is thrown, the line is kept.
  setenv("KV_LOG_FILE", (dir_ + "no/such/folder/log.txt").c_str(), 1);
  // The write to the file fails silently, but the line is still added to the list (three lines),
  // and the missing folders are not created.
  EXPECT_NO_THROW(grabo_log("tres"));
  EXPECT_EQ(lista.Count(), 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "no"));

  // Without a log list nothing happens.
  log_pagina = nullptr;
  // With no log list, grabo_log is expected to return without writing or throwing.
  EXPECT_NO_THROW(grabo_log("cuatro"));
}

// agrego_log_json writes a "log" array with one JSON-escaped string per line and a comma before
// every entry but the first. An empty list gives only the brackets, and a null response must not
// throw.
TEST_F(Base, AgregoLogJsonListsTheLinesEscaped) {
  kv::TStringList lista;
  log_pagina = &lista;
  lista.Add("09:00:00:00 - uno");
  lista.Add("09:00:00:01 - alias \"x\\y\"");
  kv::TStringList respuesta;
  agrego_log_json(&respuesta);
  EXPECT_EQ(respuesta.Text(),
            ",\"log\": [\r\n"
            "\"09:00:00:00 - uno\"\r\n"
            ",\"09:00:00:01 - alias \\\"x\\\\y\\\"\"\r\n"
            "]\r\n");
  lista.Clear();
  kv::TStringList vacia;
  agrego_log_json(&vacia);
  EXPECT_EQ(vacia.Text(), ",\"log\": [\r\n]\r\n");
  EXPECT_NO_THROW(agrego_log_json(nullptr));
  // log_pagina points at a local list, so it is cleared before the list goes out of scope and
  // later code cannot write through it.
  log_pagina = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Page object.

TEST_F(Base, CreationSetsFormatsStartsTheLogAndReportsTheConfiguration) {
  // Other values are set first so the test shows that TPagina's constructor itself sets '.', ','
  // and dd/MM/yyyy.
  kv::format_settings().DecimalSeparator = ",";
  kv::format_settings().ShortDateFormat = "yyyy-MM-dd";
  // Whether site.cfg sits beside the executable decides the expected log line and whether error
  // 405 is set.
  bool has_cfg = std::filesystem::exists(doy_directorio_aplicacion() + "site.cfg");
  // Cleared first so that a code of 0 afterwards comes from the constructor, not from an earlier
  // test.
  limpio_error(error_actual);
  TPagina p;
  EXPECT_EQ(kv::format_settings().DecimalSeparator, ".");
  EXPECT_EQ(kv::format_settings().ThousandSeparator, ",");
  EXPECT_EQ(kv::format_settings().ShortDateFormat, "dd/MM/yyyy");
  // The constructor is expected to create the log list with exactly one line and write that line,
  // CRLF-ended, to KV_LOG_FILE.
  ASSERT_NE(log_pagina, nullptr);
  ASSERT_EQ(log_pagina->Count(), 1);
  const std::string &linea = (*log_pagina)[0];
  EXPECT_EQ(linea.substr(linea.find(" - ") + 3), has_cfg ? "ARCHIVO DE CONFIGURACION CARGADO CORRECTO"
                                                  : "NO SE PUDO CARGAR EL ARCHIVO DE CONFIGURACION");
  EXPECT_EQ(error_actual.codigo, has_cfg ? 0 : 405);
  EXPECT_EQ(kv::read_file_bytes(log_file_), (*log_pagina)[0] + "\r\n");
  limpio_error(error_actual);
}

// Expected to be the folder of the running executable, resolved through /proc/self/exe, with a
// trailing slash.
TEST(AppFolder, IsTheExecutablesFolderWithATrailingSlash) {
  std::string d = doy_directorio_aplicacion();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '/');
  EXPECT_EQ(d, std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/");
}

TEST_F(Base, SiteCfgKeysAndProperties) {
  // The UTF-16 cases pass an explicit length because their bytes contain NUL, which would end a
  // plain string literal early.
  struct Case {
    std::string bytes;
    // DBALIAS fills dbAliasConfig and DBALIASDEPOSITO fills dbAlias. Keys match in any case, and a
    // blank before "=" makes a different key. The value runs from the first "=" ("a=b"), and the
    // first DBALIAS wins over later ones. DBACCESOADATOS is trimmed, while DBALIASDEPOSITO is kept
    // as written.
    std::string dbAlias, dbAliasConfig, acceso, dirWs;
    // true for "si" and "S"; false for "N" and for an empty value. DIRWS gets a trailing slash if
    // it lacks one, and defaults to "/".
    bool packing;
  } cases[] = {
      {"DBALIAS=config\r\nDBALIASDEPOSITO=deposito\r\n", "deposito", "config", "", "/", false},
      {"DBALIASDEPOSITO=deposito\nDBALIAS=config\n", "deposito", "config", "", "/", false},
      {"dbalias=x\rdbaliasdeposito= y \r", " y ", "x", "", "/", false},   // CR line ends; value as written
      {"DBALIAS = x\nDBALIAS=second\nDBALIAS=third", "", "second", "", "/", false},  // blanks before "=": other key
      {"DBALIAS=a=b\n", "", "a=b", "", "/", false},
      {"DBACCESOADATOS= \tADO \nDIRWS=/srv/ws\nCARGARPACKING=si", "", "", "ADO", "/srv/ws/", true},
      {"DIRWS=/srv/ws/\nCARGARPACKING=N", "", "", "", "/srv/ws/", false},
      {"CARGARPACKING=S\n", "", "", "", "/", true},
      {"CARGARPACKING=\n", "", "", "", "/", false},
      // UTF-8 with a byte-order mark, UTF-16 LE and BE, and ANSI without one.
      {"\xef\xbb\xbf" "DBALIAS=dep\xc3\xb3sito\r\n", "", "dep\xc3\xb3sito", "", "/", false},
      {std::string("\xff\xfe" "D\0B\0A\0L\0I\0A\0S\0=\0\xf3\0\r\0\n\0", 24), "", "\xc3\xb3", "", "/", false},
      {std::string("\xfe\xff\0D\0B\0A\0L\0I\0A\0S\0=\0z", 20), "", "z", "", "/", false},
      {"DBALIAS=dep\xf3sito\n", "", "dep\xc3\xb3sito", "", "/", false},
  };
  TPagina p;
  for (const auto &c : cases) {
    write("site.cfg", c.bytes);
    // A byte-order mark selects UTF-8 or UTF-16 LE/BE; without one the bytes are read as
    // Windows-1252. Each case's values are expected in UTF-8.
    ASSERT_TRUE(p.cargar_configuracion(dir_ + "site.cfg"));
    EXPECT_EQ(p.dbAlias(), c.dbAlias) << c.bytes;
    EXPECT_EQ(p.dbAliasConfig(), c.dbAliasConfig) << c.bytes;
    EXPECT_EQ(p.accesoADatos(), c.acceso) << c.bytes;
    EXPECT_EQ(p.dirWs(), c.dirWs) << c.bytes;
    EXPECT_EQ(p.cargarPacking(), c.packing) << c.bytes;
  }
  // A missing file returns false and empties cfg, so the properties fall back to an empty alias
  // and "/" instead of keeping the last case's values.
  EXPECT_FALSE(p.cargar_configuracion(dir_ + "missing.cfg"));
  EXPECT_EQ(p.cfg().Count(), 0);
  EXPECT_EQ(p.dbAlias(), "");
  EXPECT_EQ(p.dirWs(), "/");
}

namespace {

// Builds a POST form request. Which part inicializar reads, the query or the body, depends on the
// method number passed to it.
kv::TWebRequest request_with(const std::string &query, const std::string &body, const std::string &cookie = "") {
  kv::TWebRequest r;
  r.SetMethod("POST");
  r.SetQuery(query);
  r.SetContentType("application/x-www-form-urlencoded");
  r.SetContent(body);
  r.SetCookieHeader(cookie);
  return r;
}

}  // namespace

// getParamStr trims blanks. getParamInt reads a leading integer ("12abc" gives 12, "2.5" gives 2)
// and a "$" hex prefix ("$1F" gives 31). getParamFloat uses '.' only ("2,5" gives 2, "1e2" gives
// 100). getParamBool is true in exactly the cases whose integer reading is 1.
TEST_F(Base, FieldReadersAsTable) {
  struct Case {
    std::string value;
    std::string str;
    int integer;
    double real;
    bool sn, bool01;
  } cases[] = {
      {"12", "12", 12, 12, false, false},
      {"-7", "-7", -7, -7, false, false},
      {"12abc", "12abc", 12, 12, false, false},
      {"-7x", "-7x", -7, -7, false, false},
      {"$1F", "$1F", 31, 0, false, false},
      {"", "", 0, 0, false, false},
      {"2.5", "2.5", 2, 2.5, false, false},
      {"1e2", "1e2", 1, 100, false, true},
      {"2,5", "2,5", 2, 2, false, false},
      {"2.5kg", "2.5kg", 2, 2.5, false, false},
      {"abc", "abc", 0, 0, false, false},
      {"  1 \t", "1", 1, 1, false, true},
      {"2", "2", 2, 2, false, false},
      {"0", "0", 0, 0, false, false},
      {"si", "si", 0, 0, true, false},
      {"S", "S", 0, 0, true, false},
      {"n", "n", 0, 0, false, false},
      {"true", "true", 0, 0, false, false},
  };
  TPagina p;
  for (const auto &c : cases) {
    // The value is HTTP-encoded so that blanks, '$', '+' and ',' reach the reader as written.
    kv::TWebRequest r = request_with("", "v=" + kv::HTTPEncode(c.value));
    p.inicializar(r, 2, false);
    EXPECT_EQ(p.getParamStr("v"), c.str) << c.value;
    // Field names are expected to be found in any case: "V" reads the field sent as "v".
    EXPECT_EQ(p.getParamInt("V"), c.integer) << c.value;
    EXPECT_DOUBLE_EQ(p.getParamFloat("v"), c.real) << c.value;
    EXPECT_EQ(p.getParamSN("v"), c.sn) << c.value;
    EXPECT_EQ(p.getParamBool("v"), c.bool01) << c.value;
  }
}

TEST_F(Base, InicializarFillsTheFieldsFromTheChosenSource) {
  // codigo appears twice; the first value (12) is expected to win. With method 2 the query's
  // codigo=5 is ignored. "+Ana+" decodes to blanks around Ana, which are trimmed.
  std::string campos =
      "codigo=12&orden=3&tipo_operacion=4&cliente=7&clienteNombre=+Ana+&cantidad=2.5&unidades=1e1"
      "&ubicacion=a1-b%F1&caja=C1&articuloCodigo=55&articulo=779&articuloNombre=Te&categoria=K"
      "&daniada=1&ubicacionDesde=a&ubicacionHasta=z&descripcion=d&refrescar=2&dispositivo=PDA"
      "&veoCli=S&veoCod=s&veoNom=N&veoPre=si&veoImp=&impresora=I&orderByDesc=2&orderBy=o&searchBy=s"
      "&ubicacionUsar=S&listar=S&articulos=1,2&todos=N&codigo=99";
  TPagina p;
  // The cookie header is split into name=value pairs at ';' and each value is trimmed (" PDA 7 "
  // gives "PDA 7"). A missing cookie reads empty.
  kv::TWebRequest en_cuerpo = request_with("codigo=5", campos, "dispositivo= PDA 7 ; ConnStr=cs");
  p.inicializar(en_cuerpo, 2, false);
  EXPECT_EQ(p.codigo, 12);
  EXPECT_EQ(p.orden, 3);
  EXPECT_EQ(p.tipoOperacion, 4);
  EXPECT_EQ(p.clienteCodigo, 7);
  EXPECT_EQ(p.clienteNombre, "Ana");
  EXPECT_DOUBLE_EQ(p.cantidad, 2.5);
  EXPECT_DOUBLE_EQ(p.unidades, 10);
  EXPECT_EQ(p.ubicacion, "A1-B\xc3\xb1");  // only a to z upper-cased
  EXPECT_EQ(p.caja, "C1");
  EXPECT_EQ(p.articuloCodigo, 55);
  EXPECT_EQ(p.articuloBarcode, "779");
  EXPECT_EQ(p.articuloNombre, "Te");
  EXPECT_EQ(p.articuloCategoria, "K");
  EXPECT_TRUE(p.daniada);
  EXPECT_EQ(p.ubicacionDesde, "A");
  EXPECT_EQ(p.ubicacionHasta, "Z");
  EXPECT_EQ(p.descripcion, "d");
  EXPECT_TRUE(p.refrescar);
  EXPECT_EQ(p.dispositivoAResgistrar, "PDA");
  EXPECT_TRUE(p.etqImpCli);
  EXPECT_TRUE(p.etqImpArtCodCli);
  EXPECT_FALSE(p.etqImpArtNom);
  EXPECT_TRUE(p.etqImpArtPre);
  EXPECT_FALSE(p.etqImpImportador);
  EXPECT_EQ(p.impresora, "I");
  EXPECT_FALSE(p.orderByDescendiente);
  EXPECT_EQ(p.orderBy, "o");
  EXPECT_EQ(p.searchBy, "s");
  EXPECT_TRUE(p.ubicacionUsar);
  EXPECT_TRUE(p.listar);
  EXPECT_EQ(p.articulos, "1,2");
  EXPECT_EQ(p.ver_todos, "N");
  EXPECT_EQ(p.dispositivo(), "PDA 7");
  EXPECT_EQ(p.connStr(), "cs");
  EXPECT_EQ(p.getCookie("nada"), "");
  EXPECT_EQ(p.cons1, nullptr);

  // Method 1 reads only the query string; any other method reads nothing.
  TPagina q;
  // Method 1 reads only the query, so codigo is 5 and cantidad stays 0. Method 3 reads neither
  // source.
  kv::TWebRequest en_query = request_with("codigo=5", "codigo=12&cantidad=3");
  q.inicializar(en_query, 1, false);
  EXPECT_EQ(q.codigo, 5);
  EXPECT_DOUBLE_EQ(q.cantidad, 0);
  TPagina r;
  r.inicializar(en_query, 3, false);
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(r.getParamStr("codigo"), "");
}

// Before inicializar there is no request, so the cookie and field readers are expected to give
// empty values.
TEST_F(Base, CookiesBeforeInicializarReadEmpty) {
  TPagina p;
  EXPECT_EQ(p.dispositivo(), "");
  EXPECT_EQ(p.getParamStr("codigo"), "");
}

// ---------------------------------------------------------------------------------------------
// Web module.

TEST_F(Base, DispatchOfTheWebModule) {
  // getDatos answers with this text/html page built from the current folder and the application
  // folder, so the expectation builds it the same way.
  std::string folder_text = "currentDir: " + std::filesystem::current_path().string() +
                            "<br>. AppPath: " + doy_directorio_aplicacion();
  // Paths are matched in any case. Unknown paths, the empty path and "/cargo/x" fall back to
  // getDatos, while the listed action names answer with JSON instead.
  struct Case {
    std::string path;
    bool getDatos;
  } cases[] = {
      {"/getDatos", true}, {"/GETDATOS", true}, {"/doy_cajas", true}, {"/doy_articulos_con_mismo_barcode", true},
      {"/", true},         {"", true},          {"/cargo/x", true},   {"/otra", true},
      {"/CARGO", false},   {"/Salvo_Linea", false}, {"/borro_linea", false}, {"/cargodocumentos", false},
  };
  for (const auto &c : cases) {
    // A new module for each case, so every request creates its page object afresh, and that
    // creation writes the configuration line to the log.
    TWebModule1 m;
    kv::TWebRequest rq;
    rq.SetPathInfo(c.path);
    kv::TWebResponse rs;
    m.HandleRequest(rq, rs);
    ASSERT_NE(m.pagina, nullptr) << c.path;
    if (c.getDatos) {
      EXPECT_EQ(rs.StatusCode, 200) << c.path;
      EXPECT_EQ(rs.ContentType, "text/html") << c.path;
      EXPECT_EQ(rs.Content(), folder_text) << c.path;
    } else {
      // A JSON action answered (what it says is its own business).
      EXPECT_NE(rs.Content(), folder_text) << c.path;
    }
    // The page object's creation wrote the configuration line first.
    EXPECT_NE(kv::read_file_bytes(log_file_).find("CONFIGURACION"), std::string::npos) << c.path;
  }
}
