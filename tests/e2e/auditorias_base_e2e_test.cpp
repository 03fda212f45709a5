// The warehouse service behind lighttpd: dispatch, the default answer, the log file and site.cfg.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/text.h"
#include "support/lighttpd.h"

namespace {

// Fixture whose tests all share one lighttpd server running the auditorias program; the server is
// held in a static member and lives from suite setup to suite teardown.
class AuditoriasBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<kvtest::Lighttpd>("auditorias-base");
    // If the program is missing, this assertion returns from suite setup before Start, so the
    // server never runs and SetUp skips every test.
    ASSERT_TRUE(server_->AddProgram("auditorias")) << "build/bin/auditorias is not built";
    server_->WriteCgiFile("site.cfg", "DBALIASDEPOSITO=deposito\r\nDBALIAS=config\r\n");
    server_->KeepStateInScratch();
    server_->SetEnv("ODBCINI", server_->dir() + "odbc.ini");
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Skipping here, rather than failing, covers both a failed suite setup and a server that did not
  // start.
  void SetUp() override {
    if (!server_ || !server_->running()) GTEST_SKIP() << "lighttpd not running";
  }

  static std::string url(const std::string &path) { return server_->Url("auditorias", path); }
  static std::string log_file() { return server_->dir() + "log.txt"; }
  // The directory is canonicalised so symlinks in the scratch path are resolved before the string
  // is compared with the end of the body; canonical throws if the directory does not exist.
  static std::string folder_suffix() {
    return "<br>. AppPath: " + std::filesystem::canonical(server_->cgi_dir()).string() + "/";
  }
  // A folder answer starts with "currentDir: " (rfind at position 0 tests the prefix) and ends
  // with the suffix; the size check keeps the subtraction from wrapping and compare from throwing
  // on a short body.
  static bool is_folder_answer(const kvtest::HttpResponse &r) {
    std::string suffix = folder_suffix();
    return r.body.rfind("currentDir: ", 0) == 0 && r.body.size() >= suffix.size() &&
           r.body.compare(r.body.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  static std::unique_ptr<kvtest::Lighttpd> server_;
};

// Out-of-class definition that the static member needs.
std::unique_ptr<kvtest::Lighttpd> AuditoriasBase::server_;

}  // namespace

TEST_F(AuditoriasBase, GetDatosAnswersTheFoldersAndLogsOnlyTheConfigurationLine) {
  // The log is removed first so that the one-line count below covers only this request.
  std::filesystem::remove(log_file());
  kvtest::HttpResponse r = kvtest::http_get(url("/getDatos"));
  ASSERT_EQ(r.status, 200) << r.error << r.body << server_->ErrorLog();
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  EXPECT_TRUE(is_folder_answer(r)) << r.body;

  std::string log = kv::read_file_bytes(log_file());
  auto lines = kv::split_lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find(" - ARCHIVO DE CONFIGURACION CARGADO CORRECTO"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST_F(AuditoriasBase, PathsWithoutAnAnsweringItemGetTheDefaultAnswer) {
  // Query strings, a different letter case, an empty path and an extra path segment are all
  // expected to fall through to the default answer.
  for (const std::string path : {"/doy_cajas", "/doy_articulos_con_mismo_barcode", "/", "", "/cargo/mas",
                                 "/no_existe", "/GETDATOS", "/getDatos?codigo=1"}) {
    kvtest::HttpResponse r = kvtest::http_get(url(path));
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    EXPECT_TRUE(is_folder_answer(r)) << path << ": " << r.body;
  }
  // A POST with a multipart body and cookies is answered just the same.
  kvtest::HttpRequest rq;
  rq.method = "POST";
  rq.url = url("/doy_cajas");
  rq.form = {{"codigo", "1"}};
  // The explicit length of 6 keeps the leading NUL byte from ending the string; the bytes include
  // 0xff, CRLF and dashes like a boundary.
  rq.files = {{"archivo", "a.bin", "application/octet-stream", std::string("\0\xff\r\n--", 6)}};
  rq.cookies = {{"dispositivo", "PDA1"}};
  kvtest::HttpResponse r = kvtest::http_send(rq);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(is_folder_answer(r)) << r.body;
}

TEST_F(AuditoriasBase, UpperCaseJsonPathsReachTheirActions) {
  for (const std::string path : {"/CARGO", "/Salvo_Linea", "/BORRO_LINEA", "/cargodocumentos"}) {
    kvtest::HttpResponse r = kvtest::http_get(url(path), {{"dispositivo", "PDA1"}});
    // Status 0 means no HTTP response came back; any real status passes, since only the body's
    // kind is checked.
    EXPECT_NE(r.status, 0) << path << " " << r.error;
    EXPECT_FALSE(is_folder_answer(r)) << path << ": " << r.body;
  }
}

TEST_F(AuditoriasBase, MissingSiteCfgIsLoggedAndGetDatosStillAnswers) {
  // EXPECT rather than ASSERT is used below so that the restore at the end always runs and later
  // tests on the shared server find site.cfg.
  server_->RemoveCgiFile("site.cfg");
  kvtest::HttpResponse r = kvtest::http_get(url("/getDatos"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(is_folder_answer(r)) << r.body;
  std::string log = kv::read_file_bytes(log_file());
  EXPECT_NE(log.find(" - NO SE PUDO CARGAR EL ARCHIVO DE CONFIGURACION\r\n"), std::string::npos) << log;
  EXPECT_EQ(kv::split_lines(log).size(), 1u) << log;
  // The web server's log names the file looked for.
  const std::string cfg = std::filesystem::canonical(server_->cgi_dir()).string() + "/site.cfg";
  EXPECT_NE(server_->ErrorLog().find("auditorias: loading the settings file: Cannot open file \"" + cfg + "\""),
            std::string::npos)
      << server_->ErrorLog();
  server_->WriteCgiFile("site.cfg", "DBALIASDEPOSITO=deposito\r\nDBALIAS=config\r\n");
}

TEST_F(AuditoriasBase, FormBodiesThatCannotBeReadOrCarryTooManyFieldsAreRefused) {
  std::string many;
  // Builds "a=b&a=b&…" with 1001 fields; substr(4) drops the first "a=b&", leaving exactly 1000,
  // the count expected to be accepted.
  for (int i = 0; i < 1001; ++i) many += (i ? "&" : "") + std::string("a=b");
  struct Case {
    const char *what;
    std::string content_type, body;
    long status;
  } cases[] = {
      {"multipart without its closing delimiter", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"codigo\"\r\n\r\n12\r\n", 400},
      {"multipart without a boundary", "multipart/form-data", "--b\r\n\r\n--b--\r\n", 400},
      {"1001 urlencoded fields", "application/x-www-form-urlencoded", many, 413},
      {"1000 urlencoded fields", "application/x-www-form-urlencoded", many.substr(4), 200},
  };
  for (const Case &c : cases) {
    kvtest::HttpRequest rq;
    rq.method = "POST";
    rq.url = url("/getDatos");
    rq.raw_body = c.body;
    rq.content_type = c.content_type;
    kvtest::HttpResponse r = kvtest::http_send(rq);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Only the accepted body should produce the folder answer; refused ones must not.
    EXPECT_EQ(is_folder_answer(r), c.status == 200) << c.what << ": " << r.body;
  }
}

TEST_F(AuditoriasBase, LogFolderMissingChangesNothingInTheAnswer) {
  // A separate server is used so that the environment set here does not reach the shared one.
  kvtest::Lighttpd other("auditorias-base-nolog");
  ASSERT_TRUE(other.AddProgram("auditorias"));
  other.WriteCgiFile("site.cfg", "DBALIAS=config\r\n");
  // The log path points into a folder that does not exist; the final check shows the folder is not
  // created.
  other.SetEnv("KV_LOG_FILE", other.dir() + "no/such/folder/log.txt");
  other.SetEnv("HOME", other.dir());
  other.Start();
  kvtest::HttpResponse r = kvtest::http_get(other.Url("auditorias", "/getDatos"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body.rfind("currentDir: ", 0), 0u) << r.body;
  EXPECT_FALSE(std::filesystem::exists(other.dir() + "no"));
}
