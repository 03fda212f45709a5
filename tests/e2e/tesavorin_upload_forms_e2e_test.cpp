// Tesavorin behind lighttpd takes an upload in every form a client may send it (the file name in
// its extended form, a file part without a field name, a nested set of files, a chunked body):
// it stores the uploaded file's entries and never the fallback file's; a form it cannot read is
// refused and nothing is stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/dbfixture.h"
#include "support/lighttpd.h"
#include "support/scratch.h"

namespace {

// A line of the entry file: day, debit and credit accounts, entry number, Rut; currency 0 and
// amount 1.
std::string linea(const std::string &dia, int debe, int haber, int id, const std::string &rut) {
  std::vector<std::string> f(21);
  f[0] = dia;
  f[1] = std::to_string(debe);
  f[2] = std::to_string(haber);
  f[7] = std::to_string(id);
  f[9] = rut;
  f[10] = "0";
  f[11] = "1";
  f[19] = "17/08/2021";
  f[20] = "30/09/2021";
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
  return s;
}

// An entry file of one entry.
std::string archivo(int id, const std::string &rut) { return "1,2,0,2\r\n" + linea("5", 4110, 1, id, rut) + "\r\n"; }

// One request written byte by byte: "POST <path>", the header lines given, then the body as it
// stands. The header lines carry the framing (Content-Length or Transfer-Encoding).
kvtest::HttpResponse raw_request(int port, const std::string &path, const std::vector<std::string> &headers,
                                 const std::string &body) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto &h : headers) out += h + "\r\n";
  return kvtest::http_raw(port, out + "\r\n" + body);
}

// The body as chunks of at most `size` bytes.
std::string chunked(const std::string &body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", piece.size());
    out += std::string(hex) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::string kMultipart = "multipart/form-data; boundary=frontera";

// A multipart body of the given parts (headers, blank line, bytes).
std::string cuerpo(const std::vector<std::string> &parts) {
  std::string b;
  for (const auto &p : parts) b += "--frontera\r\n" + p + "\r\n";
  return b + "--frontera--\r\n";
}

class TesavorinUploadForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<kvtest::TestDatabase>(kvtest::create_test_database("sqlite", false, "tesavorin_forms"));
    std::string dir = kvtest::make_scratch_dir("tesavorin_forms");
    kvtest::TestDatabase alias = *db_;
    alias.alias = "TESAVORIN";
    std::string ini = kvtest::write_odbc_ini(dir + "odbc.ini", {alias});
    const std::string fallback = dir + "fallback/";
    std::filesystem::create_directories(fallback);
    // Read instead of an upload, this entry would show in the answer and in the database.
    std::ofstream(fallback + "QO210817.TXT", std::ios::binary) << archivo(kFallbackId, "fallback");

    server_ = std::make_unique<kvtest::Lighttpd>("tesavorin_forms");
    if (!server_->AddProgram("Tesavorin")) GTEST_SKIP() << "Tesavorin has not been built";
    server_->SetEnv("ODBCINI", ini);
    server_->SetEnv("KV_FALLBACK_DIR", fallback);
    server_->Start();
  }
  static void TearDownTestSuite() {
    server_.reset();
    if (db_) kvtest::drop_test_database(*db_);
    db_.reset();
  }
  void SetUp() override {
    if (!server_ || !server_->running()) GTEST_SKIP() << "no server";
  }

  static kvtest::HttpResponse post(const std::string &body) {
    return raw_request(server_->port(), "/cgi-bin/Tesavorin/",
                       {"Content-Type: " + kMultipart, "Content-Length: " + std::to_string(body.size())}, body);
  }
  static std::string value(const std::string &sql) { return kvtest::query_value(*db_, sql); }

  static constexpr int kFallbackId = 9999;
  static std::unique_ptr<kvtest::TestDatabase> db_;
  static std::unique_ptr<kvtest::Lighttpd> server_;
};

std::unique_ptr<kvtest::TestDatabase> TesavorinUploadForms::db_;
std::unique_ptr<kvtest::Lighttpd> TesavorinUploadForms::server_;

TEST_F(TesavorinUploadForms, EveryFormOfUploadStoresTheUploadedFile) {
  struct Case {
    const char *what;
    int id;
    std::string part;  // the file's part, its bytes left out: archivo(id, ...) follows
    std::string fecha;  // the entry's date, from the file's name
  } cases[] = {
      {"file name given as filename* only", 8101,
       "Content-Disposition: form-data; name=\"archivo\"; filename*=UTF-8''XX2302na%C3%AFve.csv\r\n"
       "Content-Type: text/csv\r\n\r\n",
       "20230205"},
      {"file name in ISO-8859-1 given as filename*, beside a plain one", 8102,
       "Content-Disposition: form-data; name=\"archivo\"; filename=\"QO2108.TXT\"; "
       "filename*=iso-8859-1'es'XX2303%F1.csv\r\n\r\n",
       "20230305"},
      {"file part without a field name", 8103, "Content-Disposition: form-data; filename=\"XX2304.csv\"\r\n\r\n",
       "20230405"},
  };
  for (const Case &c : cases) {
    const std::string rut = std::string("forma ") + std::to_string(c.id);
    kvtest::HttpResponse r = post(cuerpo({"Content-Disposition: form-data; name=\"x\"\r\n\r\n1", c.part + archivo(c.id, rut)}));
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("<Id>" + std::to_string(c.id) + "</Id>\r\n<Fecha>" + c.fecha + "</Fecha>"),
              std::string::npos)
        << c.what << ": " << r.body;
    EXPECT_EQ(value("select Rut from Cabezal where id=" + std::to_string(c.id)), rut) << c.what;
  }

  // A nested set of files: the first file of the set is the upload.
  const std::string set = "Content-Disposition: form-data; name=\"archivos\"\r\n"
                          "Content-Type: multipart/mixed; boundary=interna\r\n\r\n"
                          "--interna\r\nContent-Disposition: file; filename=\"XX2305.csv\"\r\n"
                          "Content-Type: text/csv\r\n\r\n" +
                          archivo(8104, "anidado") +
                          "\r\n--interna\r\nContent-Disposition: file; filename=\"XX2306.csv\"\r\n\r\n" +
                          archivo(8105, "segundo") + "\r\n--interna--";
  kvtest::HttpResponse r = post(cuerpo({set}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<Id>8104</Id>\r\n<Fecha>20230505</Fecha>"), std::string::npos) << r.body;
  EXPECT_EQ(value("select Rut from Cabezal where id=8104"), "anidado");
  EXPECT_EQ(value("select count(*) from Cabezal where id=8105"), "0");

  // A chunked body: lighttpd takes the chunks apart and measures the body for the program.
  const std::string body = cuerpo({"Content-Disposition: form-data; name=\"archivo\"; filename=\"XX2307.csv\"\r\n\r\n" +
                                   archivo(8106, "en trozos")});
  r = raw_request(server_->port(), "/cgi-bin/Tesavorin/",
                  {"Content-Type: " + kMultipart, "Transfer-Encoding: chunked"}, chunked(body, 50));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(value("select Rut from Cabezal where id=8106"), "en trozos");

  EXPECT_EQ(value("select count(*) from Cabezal where id=" + std::to_string(kFallbackId)), "0");
}

TEST_F(TesavorinUploadForms, FilePartsThatCannotBeReadAreRefusedAndNothingIsStored) {
  struct Case {
    const char *what;
    std::string part;
  } cases[] = {
      {"filename* in a character set other than UTF-8 and ISO-8859-1",
       "Content-Disposition: form-data; name=\"archivo\"; filename*=KOI8-R''XX2301%C1.csv\r\n\r\n"},
      {"filename* that is not UTF-8",
       "Content-Disposition: form-data; name=\"archivo\"; filename*=UTF-8''XX2301%FF.csv\r\n\r\n"},
      {"part naming neither a field nor a file", "Content-Disposition: form-data\r\nContent-Type: text/csv\r\n\r\n"},
      {"file in base64", "Content-Disposition: form-data; name=\"archivo\"; filename=\"XX2301.csv\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n"},
  };
  for (const Case &c : cases) {
    kvtest::HttpResponse r = post(cuerpo({c.part + archivo(8201, "rechazado")}));
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("<h1>Bad Request</h1><p>The multipart body cannot be read: "), std::string::npos)
        << c.what << ": " << r.body;
  }
  // A nested set that holds no file.
  kvtest::HttpResponse r = post(cuerpo({"Content-Disposition: form-data; name=\"archivos\"\r\n"
                          "Content-Type: multipart/mixed; boundary=interna\r\n\r\n--interna--"}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("a nested multipart part holds no file"), std::string::npos) << r.body;
  // A set inside the nested set, holding an entry file: taken as one file of its raw MIME text, it
  // would store entries that the upload never held.
  const std::string antes = value("select count(*) from Cabezal");
  r = post(cuerpo({"Content-Disposition: form-data; name=\"archivos\"\r\n"
                   "Content-Type: multipart/mixed; boundary=interna\r\n\r\n"
                   "--interna\r\nContent-Type: multipart/mixed; boundary=honda\r\n\r\n"
                   "--honda\r\nContent-Disposition: file; filename=\"QO210805.TXT\"\r\n\r\n" +
                   archivo(8202, "anidado dos veces") + "\r\n--honda--\r\n--interna--"}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("a part of the set is itself a multipart set"), std::string::npos) << r.body;
  EXPECT_EQ(value("select count(*) from Cabezal"), antes);

  EXPECT_EQ(value("select count(*) from Cabezal where id in (8201, 8202, " + std::to_string(kFallbackId) + ")"), "0");
}

}  // namespace
