// Tesavorin behind lighttpd: uploads, the fallback file, empty and hostile files, and a missing
// database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dblayer/DBobj.h"
#include "support/dbfixture.h"
#include "support/lighttpd.h"
#include "platform/fileio.h"
#include "support/scratch.h"
#include "tesavorin/Unit1.h"

namespace {

using kvtest::HttpFile;
using kvtest::HttpRequest;
using kvtest::HttpResponse;

// A line of the entry file: day, debit and credit accounts, entry number, Rut, currency, amount.
std::string linea(const std::string &dia, int debe, int haber, int id, const std::string &rut, int moneda,
                  const std::string &importe) {
  // Twenty-one fields, empty unless set below, so every line has exactly 20 commas. Only indexes
  // 0, 1, 2, 7, 9, 10 and 11 vary. The issue and due dates at indexes 19 and 20 are fixed.
  std::vector<std::string> f(21);
  f[0] = dia;
  f[1] = std::to_string(debe);
  f[2] = std::to_string(haber);
  f[7] = std::to_string(id);
  f[9] = rut;
  f[10] = std::to_string(moneda);
  f[11] = importe;
  f[19] = "17/08/2021";
  f[20] = "30/09/2021";
  std::string s;
  // Puts a comma before every field but the first. For example, day "5", debit 4110, credit 1 and
  // id 101 give "5,4110,1,,,,,101,...".
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
  return s;
}

// The first line of every upload here. It is read as the settings line and never varies across the
// tests.
const std::string kSettings = "1,2,0,2";

// Ends every line with CR LF, the last one included. So crlf({}) is empty and crlf({"a"}) is
// "a\r\n".
std::string crlf(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\r\n";
  return s;
}

// The answer for one entry with one line.
std::string una_entrada(int id, const std::string &fecha, int cuenta, const std::string &moneda,
                        const std::string &importe15, const std::string &tipo) {
  // The blank line between </Lineas> and </Asiento> is part of the expected answer. importe15 must
  // already be right-aligned in 15 characters: "           1.00" is 11 spaces and four characters.
  return crlf({"<xml>", "<Asiento>", "<Id>" + std::to_string(id) + "</Id>", "<Fecha>" + fecha + "</Fecha>",
               "<Lineas>", "<Linea>", "<Cuenta>" + std::to_string(cuenta) + "</Cuenta>",
               "<Moneda>" + moneda + "</Moneda>", "<Importe>" + importe15 + "</Importe>",
               "<Tipo>" + tipo + "</Tipo>", "</Linea>", "</Lineas>", "", "</Asiento>", "</xml>"});
}

// The answer when the upload holds no entry: the enclosing element alone.
const std::string kVacio = "<xml>\r\n</xml>\r\n";

// A POST written byte by byte, for bodies and lengths that a client library does not send. The
// status is 0 when no answer came.
HttpResponse raw_post(int port, const std::string &path, const std::string &content_type, const std::string &body,
                      std::size_t length) {
  // The header line names HTTP/1.0, and the message is built by hand so that any header or length
  // can be sent.
  std::string out = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  // An empty content_type leaves the header out entirely, for the case with no boundary parameter.
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  // The declared length comes from length, and the body is cut to it. A length 12 below the body's
  // size sends 12 fewer bytes, and the server sees a body that ends early.
  out += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body.substr(0, length);
  return kvtest::http_raw(port, out, 60);
}

// One database and two servers serve every test of the suite. server_ uses the test database as
// TESAVORIN, and sin_base_ has no data source; both read the same fallback folder. Rows are never
// cleared between tests, so each test uses its own entry ids.
class TesavorinE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite. Entries stored by one test are still there in the next, which
    // is why the ids differ from test to test.
    db_ = std::make_unique<kvtest::TestDatabase>(kvtest::create_test_database("sqlite", false, "tesavorin_e2e"));
    std::string dir = kvtest::make_scratch_dir("tesavorin_e2e");
    // The service's data source TESAVORIN is the test database.
    kvtest::TestDatabase alias = *db_;
    // Same connection as db_, written under the data source name the program opens.
    alias.alias = "TESAVORIN";
    // The returned path is what ODBCINI points the server at.
    std::string ini = kvtest::write_odbc_ini(dir + "odbc.ini", {alias});
    fallback_ = dir + "fallback/";
    std::filesystem::create_directories(fallback_);
    // The fallback file. Its name "QO210817" supplies "2108" at characters 2 to 5, and day "9" is
    // padded to "09". Entry 31 is therefore dated 20210809, as the GET test expects.
    std::ofstream(fallback_ + "QO210817.TXT", std::ios::binary)
        << kSettings << "\r\n" << linea("9", 1, 5120, 31, "F", 0, "12.5") << "\r\n";

    server_ = std::make_unique<kvtest::Lighttpd>("tesavorin_e2e");
    // GTEST_SKIP returns from SetUpTestSuite, so sin_base_ stays null and server_ stays unstarted.
    // SetUp then skips each test.
    if (!server_->AddProgram("Tesavorin")) GTEST_SKIP() << "Tesavorin has not been built";
    server_->SetEnv("ODBCINI", ini);
    server_->SetEnv("KV_FALLBACK_DIR", fallback_);
    server_->Start();

    // The same program with no data source at all.
    std::ofstream(dir + "empty.ini") << "";
    sin_base_ = std::make_unique<kvtest::Lighttpd>("tesavorin_e2e_nodb");
    // Its result goes unchecked, since the suite has already returned at the skip above when the
    // program is missing.
    sin_base_->AddProgram("Tesavorin");
    sin_base_->SetEnv("ODBCINI", dir + "empty.ini");
    sin_base_->SetEnv("KV_FALLBACK_DIR", fallback_);
    sin_base_->Start();
  }
  static void TearDownTestSuite() {
    // Both servers stop before the database they use is dropped.
    server_.reset();
    sin_base_.reset();
    if (db_) kvtest::drop_test_database(*db_);
    db_.reset();
  }
  void SetUp() override {
    // Covers both a missing server and one left unstarted by the skip in SetUpTestSuite.
    if (!server_ || !server_->running()) GTEST_SKIP() << "no server";
  }

  // By default this posts to server_ at "/" with a name whose characters 2 to 5, "2301", make the
  // date prefix 202301. Day "5" then gives 20230105.
  static HttpResponse upload(const std::string &bytes, const std::string &name = "XX2301ab.csv",
                             kvtest::Lighttpd *server = nullptr, const std::string &path = "/") {
    HttpRequest r;
    r.method = "POST";
    // A null server means server_. The path is appended after the program in the URL.
    r.url = (server ? server : server_.get())->Url("Tesavorin", path);
    r.files.push_back(HttpFile{"archivo", name, "text/plain", bytes});
    return kvtest::http_send(r);
  }
  static std::string value(const std::string &sql) { return kvtest::query_value(*db_, sql); }
  // A status-500 answer made by the program's error page (not a crash seen by the web server).
  static void expect_error_page(const HttpResponse &r, const std::string &text) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("<h1>Internal Server Error</h1>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
  }

  // Static members defined just below the class, shared by every test of the suite.
  static std::unique_ptr<kvtest::TestDatabase> db_;
  static std::unique_ptr<kvtest::Lighttpd> server_, sin_base_;
  static std::string fallback_;
};

std::unique_ptr<kvtest::TestDatabase> TesavorinE2E::db_;
std::unique_ptr<kvtest::Lighttpd> TesavorinE2E::server_;
std::unique_ptr<kvtest::Lighttpd> TesavorinE2E::sin_base_;
std::string TesavorinE2E::fallback_;

TEST_F(TesavorinE2E, MultipartUploadIsStoredAndAnswered) {
  std::string file = crlf({kSettings, "Dia,Debe,Haber,,,,,Asiento", linea("5", 4110, 1, 101, "O'Neil", 0, "1500"),
                           linea("5", 1, 5120, 101, "other", 2, "-12.5"), linea("17", 4120, 2, 102, "R2", 2, "2.999")});
  // A Windows path as the name, and a path with a query string. The date still comes from "2301"
  // in XX2301ab.csv, and the answer does not depend on the path.
  HttpResponse r = upload(file, "C:\\Users\\x\\XX2301ab.csv", nullptr, "/any/path?x=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind at position 0 tests a prefix, so a charset parameter after text/xml still passes.
  EXPECT_EQ(r.Header("Content-Type").rfind("text/xml", 0), 0u) << r.Header("Content-Type");
  // The header line "Dia,Debe,..." yields no entry, and both lines of id 101 join one Asiento.
  // Debit 4110 with credit 1 shows 4110 as D, while debit 1 with credit 5120 shows 5120 as H.
  // Currency 0 answers UYU and 2 answers USD, and 2.999 rounds to 3.00 in a 15-character field.
  EXPECT_EQ(r.body, crlf({"<xml>",
                          "<Asiento>", "<Id>101</Id>", "<Fecha>20230105</Fecha>", "<Lineas>",
                          "<Linea>", "<Cuenta>4110</Cuenta>", "<Moneda>UYU</Moneda>",
                          "<Importe>        1500.00</Importe>", "<Tipo>D</Tipo>", "</Linea>",
                          "<Linea>", "<Cuenta>5120</Cuenta>", "<Moneda>USD</Moneda>",
                          "<Importe>         -12.50</Importe>", "<Tipo>H</Tipo>", "</Linea>",
                          "</Lineas>", "", "</Asiento>",
                          "<Asiento>", "<Id>102</Id>", "<Fecha>20230117</Fecha>", "<Lineas>",
                          "<Linea>", "<Cuenta>4120</Cuenta>", "<Moneda>USD</Moneda>",
                          "<Importe>           3.00</Importe>", "<Tipo>D</Tipo>", "</Linea>",
                          "</Lineas>", "", "</Asiento>",
                          "</xml>"}));
  // The single quote in the Rut reaches the database as sent.
  EXPECT_EQ(value("select Rut from Cabezal where id=101"), "O'Neil");
  EXPECT_EQ(value("select FechaContable from Cabezal where id=102"), "20230117");
  EXPECT_EQ(value("select count(*) from Lineas where id=101"), "2");
  // The rounded 3, not 2.999, is what the USD line stores.
  EXPECT_EQ(value("select debitoext from Lineas where id=102 and orden=1"), "3");

  // Two files in one upload: only the first is read.
  HttpRequest two;
  two.method = "POST";
  two.url = server_->Url("Tesavorin", "/");
  // Each part has an empty content type. Both parts carry a whole file with its own entry.
  two.files.push_back(HttpFile{"a", "XX2302.csv", "", crlf({kSettings, linea("1", 4110, 1, 103, "A", 0, "1")})});
  two.files.push_back(HttpFile{"b", "XX2303.csv", "", crlf({kSettings, linea("1", 4110, 1, 104, "B", 0, "1")})});
  HttpResponse r2 = kvtest::http_send(two);
  // The answer covers only entry 103, dated 20230201 from "2302" and day 1.
  EXPECT_EQ(r2.body, una_entrada(103, "20230201", 4110, "UYU", "           1.00", "D"));
  // The second part's entry 104 is never stored.
  EXPECT_EQ(value("select count(*) from Cabezal where id=104"), "0");
}

TEST_F(TesavorinE2E, StreamedAnswerIsTheCollectionsXmlAndWellFormed) {
  // Markup characters in the name and in the day reach the dates; a UTF-8 file without a mark
  // keeps its accented letters.
  std::string file = crlf({kSettings, linea("<", 4110, 1, 401, "Pe\xC3\xB1" "a", 0, "0.125"),
                           linea("&", 1, 5120, 402, "x", 2, "1e3"), linea("5", 1, 5120, 401, "y", 0, "-2.675")});
  // 3000 more entries, ids 1000 to 3999 with days 0 to 27, make the answer large. Its
  // Content-Length is checked below.
  for (int i = 0; i < 3000; ++i) file += linea(std::to_string(i % 28), 4110, 1, 1000 + i, "r", 0, "1.5") + "\r\n";
  // Characters 2 to 5 are "<a>&", so the date prefix is "20<a>&".
  const std::string nombre = "QO<a>&17.TXT";
  HttpResponse r = upload(file, nombre);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  // The expected answer is built by the program's own reading functions from the same bytes and
  // name. The test therefore compares the streamed answer with Xml() of those entries.
  Unit1::TAsientos esperado;
  std::string decoded;
  Unit1::leo_asientos_texto(Unit1::prefijo_fecha(nombre), Unit1::texto_archivo(file, decoded), esperado);
  EXPECT_EQ(r.body, esperado.Xml());
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // Day "&" is padded to "0&" after "20<a>&", giving 20<a>&0&. Each markup character is escaped
  // only in the answer.
  EXPECT_NE(r.body.find("<Fecha>20&lt;a&gt;&amp;0&amp;</Fecha>"), std::string::npos);
  EXPECT_NE(r.body.find("<Fecha>20&lt;a&gt;&amp;0&lt;</Fecha>"), std::string::npos);
  // 0.125 is answered as 0.13 and -2.675 as -2.67. The latter matches the creditopesos value
  // checked below.
  EXPECT_NE(r.body.find("<Importe>           0.13</Importe>"), std::string::npos);
  EXPECT_NE(r.body.find("<Importe>          -2.67</Importe>"), std::string::npos);
  // What is stored stays unescaped, in the file's own letters.
  EXPECT_EQ(value("select FechaContable from Cabezal where id=402"), "20<a>&0&");
  EXPECT_EQ(value("select Rut from Cabezal where id=401"), "Pe\xC3\xB1" "a");
  EXPECT_EQ(value("select creditopesos from Lineas where id=401 and orden=2"), "-2.67");
  EXPECT_EQ(value("select count(*) from Lineas where id >= 1000 and id < 4000"), "3000");

  // The same file in Windows-1252 stores the same letters.
  std::string ansi = crlf({kSettings, linea("1", 4110, 1, 403, "Pe\xF1" "a", 0, "1")});
  ASSERT_EQ(upload(ansi, "XX2301.csv").status, 200);
  // It is stored as the same two bytes as the UTF-8 upload above.
  EXPECT_EQ(value("select Rut from Cabezal where id=403"), "Pe\xC3\xB1" "a");
}

TEST_F(TesavorinE2E, GetReadsTheFallbackFile) {
  // A GET of any path reads the fallback file written in SetUpTestSuite.
  HttpResponse r = kvtest::http_get(server_->Url("Tesavorin", "/whatever"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Debit 1 with credit 5120 answers account 5120 as H. The date is 20210809, from the file's name
  // and day 9.
  EXPECT_EQ(r.body, una_entrada(31, "20210809", 5120, "UYU", "          12.50", "H"));
  EXPECT_EQ(value("select FechaContable from Cabezal where id=31"), "20210809");
}

TEST_F(TesavorinE2E, EmptyFileAndSettingsOnly) {
  // A file without any line has no settings line to read.
  expect_error_page(upload(""), "List index out of bounds");
  // The settings line alone reads no entry and answers the empty collection with 200.
  HttpResponse r = upload(kSettings + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kVacio);
}

TEST_F(TesavorinE2E, HostileFilesGetAnAnswer) {
  std::string binary;
  // 64 KiB of varied byte values after the settings line. The expected answer is the empty
  // collection.
  for (int i = 0; i < 64 * 1024; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::string wide = linea("2", 4110, 1, 202, "W", 0, "1");
  // Ten thousand extra columns after the 21 that linea writes.
  for (int i = 0; i < 10000; ++i) wide += ",col" + std::to_string(i);
  // UTF-16 little-endian with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Adds a zero byte after each ASCII byte of the text. Once decoded, the file reads like the
  // plain CSV, with entry 203 on day 3.
  for (char c : crlf({kSettings, linea("3", 4110, 1, 203, "U", 0, "7")})) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  // Each case's body is the exact expected answer. The name "/\/\/\" leaves nothing after its last
  // separator, so the prefix is just "20" and day 4 gives 2004. The name ending in "/XX2301.csv"
  // keeps "2301" and gives 20230104.
  struct Case {
    const char *what;
    std::string bytes, name, body;
  } cases[] = {
      {"1 MB line", kSettings + "\r\n" + std::string(1 << 20, 'x') + "\r\n", "XX2301.csv", kVacio},
      {"1 MB in a field that is not read", crlf({kSettings, linea("1", 4110, 1, 201, "R", 0, "1") + "," +
                                                  std::string(1 << 20, 'x')}),
       "XX2301.csv", una_entrada(201, "20230101", 4110, "UYU", "           1.00", "D")},
      {"binary bytes", kSettings + "\r\n" + binary, "XX2301.bin", kVacio},
      {"ten thousand columns", crlf({kSettings, wide}), "XX2301.csv",
       una_entrada(202, "20230102", 4110, "UYU", "           1.00", "D")},
      {"UTF-16 with BOM", utf16, "XX2301.txt", una_entrada(203, "20230103", 4110, "UYU", "           7.00", "D")},
      {"path separators in the name", crlf({kSettings, linea("4", 4110, 1, 204, "P", 0, "1")}),
       "../../..//\\\\..\\/XX2301.csv", una_entrada(204, "20230104", 4110, "UYU", "           1.00", "D")},
      {"name of separators only", crlf({kSettings, linea("4", 4110, 1, 205, "P", 0, "1")}), "/\\/\\/\\",
       una_entrada(205, "2004", 4110, "UYU", "           1.00", "D")},
  };
  for (const Case &c : cases) {
    HttpResponse r = upload(c.bytes, c.name);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // Entry 201 is stored even though its line carried a 1 MB field beyond the fields read.
  EXPECT_EQ(value("select Rut from Cabezal where id=201"), "R");
  // The upload's name is never used as a path.
  EXPECT_FALSE(std::filesystem::exists(server_->cgi_dir() + "XX2301.csv"));
  EXPECT_FALSE(std::filesystem::exists(fallback_ + "XX2301.csv"));
}

TEST_F(TesavorinE2E, WithoutADatabaseEntriesAreRefusedAndNothingIsWritten) {
  // Checked here because SetUp looks only at server_.
  ASSERT_TRUE(sin_base_->running());
  expect_error_page(upload(crlf({kSettings, linea("1", 4110, 1, 301, "N", 0, "1")}), "XX2301.csv", sin_base_.get()),
                    "could not be opened");
  // The test database has no entry 301 either.
  EXPECT_EQ(value("select count(*) from Cabezal where id=301"), "0");
  // The web server's log says why, as for every status-500 answer.
  EXPECT_NE(sin_base_->ErrorLog().find("Tesavorin: answering /: The database \"TESAVORIN\" could not be opened"),
            std::string::npos)
      << sin_base_->ErrorLog();
  // A file with no entry line needs no database: sin_base_ answers the empty collection with 200.
  HttpResponse r = upload(crlf({kSettings, "no,entries,here"}), "XX2301.csv", sin_base_.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kVacio);
}

}  // namespace

namespace {

// Replaces the fallback file for one test and puts the suite's back afterwards.
class FallbackFile {
 public:
  // The current bytes are read before they are overwritten, so the destructor can put them back
  // even after a failed expectation.
  FallbackFile(const std::string &path, const std::string &bytes) : path_(path), saved_(kv::read_file_bytes(path)) {
    write(bytes);
  }
  // Truncates and writes back the bytes read in the constructor.
  ~FallbackFile() { write(saved_); }

 private:
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next request reads it.
  void write(const std::string &bytes) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
  std::string path_, saved_;
};

}  // namespace

TEST_F(TesavorinE2E, UnreadableMultipartBodyIsRefusedAndTheFallbackFileIsNotRead) {
  // Entry 7001 is stored with Rut "stored" first. A case that read the body or the fallback file
  // would change that Rut.
  ASSERT_EQ(upload(crlf({kSettings, linea("1", 4110, 1, 7001, "stored", 0, "1")})).status, 200);
  // Were the fallback file read, it would overwrite the stored entry.
  FallbackFile fallback(fallback_ + "QO210817.TXT", crlf({kSettings, linea("2", 4110, 1, 7001, "fallback", 0, "1")}));

  // An accepted body would overwrite 7001 and add 7002.
  const std::string file = crlf({kSettings, linea("1", 4110, 1, 7001, "overwritten", 0, "1"),
                                 linea("1", 4110, 1, 7002, "new", 0, "1")});
  // The part header without its Content-Type or the blank line that ends the headers.
  const std::string head = "--bnd\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"XX2301.csv\"\r\n";
  // whole ends with CR LF and the 9-byte closing delimiter "--bnd--\r\n". Cutting 9 bytes removes
  // exactly that delimiter.
  const std::string whole = head + "Content-Type: text/plain\r\n\r\n" + file + "\r\n--bnd--\r\n";
  // The content type whose boundary matches the one in whole.
  const std::string kMp = "multipart/form-data; boundary=bnd";
  struct Case {
    const char *what;
    std::string content_type, body;
    // The Content-Length to declare. raw_post also cuts the body to this many bytes.
    std::size_t length;
  } cases[] = {
      {"no closing delimiter", kMp, whole.substr(0, whole.size() - 9), whole.size() - 9},
      {"wrong boundary", "multipart/form-data; boundary=other", whole, whole.size()},
      {"missing boundary", "multipart/form-data", whole, whole.size()},
      {"boundary that only begins the one used", "multipart/form-data; boundary=bn", whole, whole.size()},
      {"part headers that never end", kMp, head + file + "--bnd--\r\n", head.size() + file.size() + 9},
      {"body cut short", kMp, whole.substr(0, whole.size() / 2), whole.size() / 2},
      {"CONTENT_LENGTH shorter than the body", kMp, whole, whole.size() - 12},
  };
  // Every case answers 400 and stores nothing. It also does not read the fallback file, since 7001
  // keeps "stored".
  for (const Case &c : cases) {
    HttpResponse r = raw_post(server_->port(), "/cgi-bin/Tesavorin/", c.content_type, c.body, c.length);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("The multipart body cannot be read"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(value("select Rut from Cabezal where id=7001"), "stored") << c.what;
    EXPECT_EQ(value("select count(*) from Cabezal where id=7002"), "0") << c.what;
  }

  // A body with no file part falls back; a whole body is stored.
  const std::string no_file = "--bnd\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--bnd--\r\n";
  // This answers 200 from the fallback file, whose entry replaces 7001's Rut with "fallback".
  EXPECT_EQ(raw_post(server_->port(), "/cgi-bin/Tesavorin/", kMp, no_file, no_file.size()).status, 200);
  EXPECT_EQ(value("select Rut from Cabezal where id=7001"), "fallback");
  // The complete body is stored, overwriting 7001.
  EXPECT_EQ(raw_post(server_->port(), "/cgi-bin/Tesavorin/", kMp, whole, whole.size()).status, 200);
  EXPECT_EQ(value("select Rut from Cabezal where id=7001"), "overwritten");
}

TEST_F(TesavorinE2E, FallbackFileIsReadOnlyWhereNoOtherUserCanWrite) {
  // The folder path without its trailing slash, as it appears in the refusal message.
  const std::string folder = fallback_.substr(0, fallback_.size() - 1), file = fallback_ + "QO210817.TXT";
  const bool root = geteuid() == 0;
  // A uid other than the test's own, used only when running as root.
  const uid_t nobody = 65534;
  struct Case {
    const char *what;
    std::string path;
    mode_t mode;
    bool other_owner;
    long status;
  } cases[] = {
      {"file writable by its group", file, 0664, false, 500},
      {"file writable by others", file, 0646, false, 500},
      {"folder writable by its group", folder, 0775, false, 500},
      {"folder writable by others", folder, 0757, false, 500},
      {"sticky folder writable by all, like /tmp", folder, 01777, false, 200},
      {"file of another user", file, 0644, true, 500},
      {"folder of another user", folder, 0755, true, 500},
  };
  for (const Case &c : cases) {
    if (c.other_owner && !root) continue;  // only root can give a file away
    // Each case changes one mode, of the file or of the folder.
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(c.path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    }
    HttpResponse r = kvtest::http_get(server_->Url("Tesavorin", "/fallback"));
    // Modes and owner are restored before the expectations run. A failed case still leaves the
    // next one with 0644 and 0755.
    chmod(file.c_str(), 0644);
    chmod(folder.c_str(), 0755);
    if (c.other_owner) chown(c.path.c_str(), geteuid(), static_cast<gid_t>(-1));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Refusals name the fallback file and the path that caused them. They are also written to the
    // web server's error log.
    if (c.status == 500) {
      EXPECT_NE(r.body.find("The fallback file " + file + " is refused: " + c.path), std::string::npos)
          << c.what << ": " << r.body;
      EXPECT_NE(server_->ErrorLog().find("Tesavorin: answering /fallback: The fallback file"), std::string::npos);
    }
  }
  // With every mode restored, the fallback file is read again.
  EXPECT_EQ(kvtest::http_get(server_->Url("Tesavorin", "/fallback")).status, 200);
}

TEST_F(TesavorinE2E, CharactersThatXmlCannotCarryInTheDateAreRefusedBeforeAnyWrite) {
  struct Case {
    const char *what;
    std::string name, dia;
    long status;
  } cases[] = {
      {"control characters in the name's year and month", "QO\x01\x02" "17.TXT", "5", 400},
      {"control character ending the day", "XX2301.csv", "5\x01", 400},
      {"U+FFFF in the day", "XX2301.csv", "5\xEF\xBF\xBF", 400},
      {"control character outside the year and month", "XX2301\x01.csv", "5", 200},
      {"tab in the day", "XX2301.csv", "5\t", 200},
  };
  // Ids 7101 to 7105, one per case.
  int id = 7100;
  for (const Case &c : cases) {
    ++id;
    // Characters 2 to 5 of the name make the date prefix, so control characters there reach the
    // date. At position 6 they do not, and that case answers 200.
    HttpResponse r = upload(crlf({kSettings, linea(c.dia, 4110, 1, id, "R", 0, "1")}), c.name);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // A refused upload leaves no row for its id, and an accepted one stores exactly one.
    EXPECT_EQ(value("select count(*) from Cabezal where id=" + std::to_string(id)), c.status == 200 ? "1" : "0")
        << c.what;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("XML cannot carry; nothing was stored"), std::string::npos) << r.body;
    }
  }
}

namespace {

// Puts a link (or nothing) at the fallback file's name for one test, and the suite's file back
// afterwards.
class FallbackLink {
 public:
  // Moves the suite's file aside to path.saved. The name stays empty until point_at is called.
  explicit FallbackLink(const std::string &path) : path_(path) {
    EXPECT_EQ(std::rename(path_.c_str(), (path_ + ".saved").c_str()), 0);
  }
  // Removes whatever link the test left at the name and moves the saved file back.
  ~FallbackLink() {
    unlink(path_.c_str());
    std::rename((path_ + ".saved").c_str(), path_.c_str());
  }
  // The fallback name becomes a link to `target`, atomically.
  void point_at(const std::string &target) {
    // The link is made under a side name and renamed over the fallback name. A reader then finds
    // either the old link or the new one, never no file. The unlink clears a side name left behind
    // earlier.
    const std::string tmp = path_ + ".new";
    unlink(tmp.c_str());
    EXPECT_EQ(symlink(target.c_str(), tmp.c_str()), 0) << tmp;
    EXPECT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0) << path_;
  }

 private:
  std::string path_;
};

// A folder made one name at a time under `base` (so it may lie deeper than PATH_MAX allows a path
// to name): `depth` folders named `name`. Returns their descriptors, the deepest last.
std::vector<int> deep_folders(const std::string &base, const std::string &name, int depth) {
  // Each folder is made and opened relative to the previous descriptor, so the kernel is never
  // handed a path longer than one name.
  std::vector<int> fds;
  int cur = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && cur >= 0; ++i) {
    // Its result is ignored, so an existing folder of that name is reused. A failed openat ends
    // the loop with fewer than depth descriptors.
    mkdirat(cur, name.c_str(), 0755);
    const int next = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(cur);
    cur = next;
    // A duplicate is kept because cur itself is closed at the next step or after the loop.
    fds.push_back(dup(cur));
  }
  if (cur >= 0) close(cur);
  return fds;
}

// Writes relative to the folder's descriptor, so the path's length never matters.
void write_at(int dir, const std::string &name, const std::string &bytes, mode_t mode = 0644) {
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // An ASSERT in this void helper returns only from the helper, and the calling test goes on.
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

}  // namespace

TEST_F(TesavorinE2E, FallbackFileThroughLinksIsReadOnlyWhereEveryStepIsTrusted) {
  const std::string fallback = fallback_ + "QO210817.TXT";
  // Ends with a slash, so names are appended directly.
  const std::string d = kvtest::make_scratch_dir("tesavorin_links");
  const bool root = geteuid() == 0;
  const std::string good_entry = crlf({kSettings, linea("3", 4110, 1, 8101, "trusted", 0, "1")});
  const std::string evil_entry = crlf({kSettings, linea("3", 4110, 1, 8102, "planted", 0, "1")});

  // A trusted folder, a folder its group may write, a sticky folder all may write.
  for (const char *f : {"good", "open", "sticky"}) std::filesystem::create_directory(d + f);
  // Group-writable, so a path through it must be refused.
  chmod((d + "open").c_str(), 0775);
  // Writable by all but sticky, like the sticky case of the previous test.
  chmod((d + "sticky").c_str(), 01777);
  std::ofstream(d + "good/QO.TXT", std::ios::binary) << good_entry;
  // The planted entry 8102. Any case that reads it fails the check after the request.
  std::ofstream(d + "open/QO.TXT", std::ios::binary) << evil_entry;
  chmod((d + "good/QO.TXT").c_str(), 0644);
  chmod((d + "open/QO.TXT").c_str(), 0644);
  // A link to the good folder, used to test paths that pass through a linked folder.
  symlink((d + "good").c_str(), (d + "alias").c_str());
  // Chains of links ending at the trusted file: chainN/1 -> chainN/2 -> ... -> the file.
  auto chain = [&](int n) {
    const std::string c = d + "chain" + std::to_string(n) + "/";
    std::filesystem::create_directory(c);
    for (int i = 1; i <= n; ++i)
      symlink((i == n ? d + "good/QO.TXT" : c + std::to_string(i + 1)).c_str(), (c + std::to_string(i)).c_str());
    return c + "1";
  };
  // Two links that point at each other.
  symlink((d + "loop2").c_str(), (d + "loop1").c_str());
  symlink((d + "loop1").c_str(), (d + "loop2").c_str());
  // A link that another user owns, in the sticky folder.
  symlink((d + "good/QO.TXT").c_str(), (d + "sticky/theirs").c_str());
  // Only root can give the link another owner. The case that needs it is skipped otherwise.
  if (root) lchown((d + "sticky/theirs").c_str(), 65534, static_cast<gid_t>(-1));

  // Twenty folders of 240-character names: the file at the bottom has a path longer than PATH_MAX.
  // The fallback name links to a link halfway down, whose target is the rest of the way, so that
  // each link and each path handed to the kernel stays short enough while the whole does not.
  const std::string n240(240, 'n');
  std::filesystem::create_directory(d + "deep");
  // Each of the 20 folders is named by 240 characters. The file's full path is at least 20 times
  // 241 characters.
  std::vector<int> deep = deep_folders(d + "deep", n240, 20);
  ASSERT_EQ(deep.size(), 20u);
  write_at(deep[19], "QO.TXT", good_entry);
  std::string half, rest;
  // half is the first ten folders with leading slashes, and rest is the last ten with trailing
  // slashes.
  for (int i = 0; i < 10; ++i) {
    half += "/" + n240;
    rest += n240 + "/";
  }
  // The link "rest" in the tenth folder points relatively through the last ten folders to the
  // file. Neither the link nor the path to it is too long on its own.
  ASSERT_EQ(symlinkat((rest + "QO.TXT").c_str(), deep[9], "rest"), 0);
  const std::string deep_link = d + "deep" + half + "/rest";
  // The path handed to the kernel is d plus about 2,410 characters, which the ASSERT confirms is
  // under PATH_MAX.
  ASSERT_LT(deep_link.size(), static_cast<std::size_t>(PATH_MAX));
  errno = 0;
  // realpath of the full target fails with ENAMETOOLONG. This confirms the resolved path is longer
  // than a path may be.
  EXPECT_EQ(realpath(deep_link.c_str(), nullptr), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  struct Case {
    const char *what;
    std::string target;      // of the link at the fallback name
    int open_mode_of_deep;   // 0, or the mode given to the 15th deep folder for the case
    bool needs_root;
    long status;
    const char *text;        // in the answer: the entry read, or why the file is refused
  } cases[] = {
      {"absolute link to a trusted file", d + "good/QO.TXT", 0, false, 200, "<Id>8101</Id>"},
      {"relative link", std::filesystem::relative(d + "good/QO.TXT", fallback_).string(), 0, false, 200,
       "<Id>8101</Id>"},
      {"link to a linked folder", d + "alias/QO.TXT", 0, false, 200, "<Id>8101</Id>"},
      {"linked folder, then .. and . names", d + "alias/../good/./QO.TXT", 0, false, 200, "<Id>8101</Id>"},
      {"a way through a folder its group may write", d + "open/../good/QO.TXT", 0, false, 500,
       "open is writable by group or others"},
      {"forty links in a chain", chain(39), 0, false, 200, "<Id>8101</Id>"},
      {"forty-one links in a chain", chain(40), 0, false, 500, "through more than 40 links"},
      {"links in a loop", d + "loop1", 0, false, 500, "through more than 40 links"},
      {"link into a folder its group may write", d + "open/QO.TXT", 0, false, 500,
       "open is writable by group or others"},
      {"link of another user in a sticky folder", d + "sticky/theirs", 0, true, 500,
       "theirs is a link that belongs to user 65534"},
      {"dangling link", d + "good/missing.TXT", 0, false, 500, "Cannot open file"},
      {"link to a folder", d + "good", 0, false, 500, "is not a regular file"},
      {"path longer than PATH_MAX, all trusted", deep_link, 0, false, 200, "<Id>8101</Id>"},
      {"path longer than PATH_MAX through a folder its group may write", deep_link, 0775, false, 500,
       "is writable by group or others"},
  };
  {
    // The scope ends before the deep folders are removed, so the destructor puts the suite's file
    // back first.
    FallbackLink link(fallback);
    for (const Case &c : cases) {
      // Skipped when not root, since the owner change above was never made.
      if (c.needs_root && !root) continue;
      // Only the deep cases give the fifteenth folder a mode. It is reset right after the request,
      // whatever the result.
      if (c.open_mode_of_deep) fchmod(deep[14], static_cast<mode_t>(c.open_mode_of_deep));
      link.point_at(c.target);
      HttpResponse r = kvtest::http_get(server_->Url("Tesavorin", "/links"));
      fchmod(deep[14], 0755);
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
      // A dangling link fails to open rather than being refused, so only the other 500 cases must
      // carry the refusal prefix.
      if (c.status == 500 && std::string(c.text) != "Cannot open file") {
        EXPECT_NE(r.body.find("The fallback file " + fallback + " is refused: "), std::string::npos) << c.what;
      }
      // The planted entry never reaches the database, in any case.
      EXPECT_EQ(value("select count(*) from Cabezal where id=8102"), "0") << c.what;
    }

    // The name swapped again and again between a link to the trusted file and one to the planted
    // file while requests read it: each answer is the trusted entry or a refusal, never the other.
    std::atomic<bool> stop{false};
    // Flips the link between the good and the planted file until stop is set. Each flip is a
    // single rename, so every request meets one of the two links.
    std::thread swapper([&] {
      for (int i = 0; !stop; ++i) link.point_at(d + (i % 2 ? "open/QO.TXT" : "good/QO.TXT"));
    });
    // Every answer is counted either way, and how many of each is left to timing.
    int read = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
      HttpResponse r = kvtest::http_get(server_->Url("Tesavorin", "/swapped"));
      if (r.status == 200) {
        ++read;
        EXPECT_NE(r.body.find("<Id>8101</Id>"), std::string::npos) << r.body;
      } else {
        ++refused;
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(r.body.find("is refused"), std::string::npos) << r.body;
      }
    }
    stop = true;
    swapper.join();
    // All 40 requests got an answer: either 200 with entry 8101 or a refusal.
    EXPECT_EQ(read + refused, 40);
    EXPECT_EQ(value("select count(*) from Cabezal where id=8102"), "0");
  }
  // These descriptors are closed before the folders are removed.
  for (int fd : deep) close(fd);
  // The deep folders are beyond what a path can name: rm walks them by descriptor.
  EXPECT_EQ(std::system(("rm -rf '" + d + "deep'").c_str()), 0);
}

namespace {

// Uploads refused as a whole before anything is written, on both engines: texts longer than their
// columns, and NUL characters in the texts that the statements carry.
class TesavorinRefused : public kvtest::DbBackendTest {
 protected:
  // A single server, started once on first use and shared by every instance of this suite. It
  // throws rather than skips because this is not a test body.
  static kvtest::Lighttpd &server() {
    static std::unique_ptr<kvtest::Lighttpd> s;
    if (!s) {
      s = std::make_unique<kvtest::Lighttpd>("tesavorin_refused");
      if (!s->AddProgram("Tesavorin")) throw std::runtime_error("Tesavorin has not been built");
      s->SetEnv("ODBCINI", s->dir() + "odbc.ini");
      s->SetEnv("KV_FALLBACK_DIR", s->dir());
      // The password is handed over in the environment. On Postgres the role below is given the
      // same password.
      s->SetEnv("KV_TESAVORIN_PASSWORD", DBobj::default_password().value);
      s->Start();
    }
    return *s;
  }
  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    // Stops when the base fixture skipped the backend or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    kvtest::TestDatabase alias = db();
    alias.alias = "TESAVORIN";
    // Rewritten before each test, so the same running server is pointed at the current backend's
    // database.
    kvtest::write_odbc_ini(server().dir() + "odbc.ini", {alias});
    if (is_postgres()) {
      // On Postgres, the role named tesavorin gets the password and the rights on both tables the
      // uploads write.
      kvtest::ensure_postgres_role("tesavorin", DBobj::default_password().value);
      kvtest::run_sql(db(), "GRANT ALL ON Cabezal, Lineas TO tesavorin;");
    }
  }
  HttpResponse upload(const std::string &bytes) {
    HttpRequest r;
    r.method = "POST";
    r.url = server().Url("Tesavorin", "/");
    r.files.push_back(HttpFile{"archivo", "XX2301.csv", "text/plain", bytes});
    return kvtest::http_send(r);
  }
  std::string value(const std::string &sql) { return kvtest::query_value(db(), sql); }
};

// An entry line with its day, Rut and issue and due dates as given.
std::string linea_textos(int id, const std::string &dia, const std::string &rut, const std::string &emision,
                         const std::string &vencimiento) {
  std::vector<std::string> f(21);
  f[0] = dia;
  f[1] = "4110";
  f[2] = "1";
  f[7] = std::to_string(id);
  // The Rut is wrapped in double quotes. The case Ruts hold single quotes, NULs and multibyte
  // letters, never a double quote.
  f[9] = "\"" + rut + "\"";
  f[10] = "0";
  f[11] = "5";
  f[19] = emision;
  f[20] = vencimiento;
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
  return s;
}

// Repeats s n times, so repeat("'", 1 << 20) is a million and more quotes.
std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST_P(TesavorinRefused, TextsLongerThanTheirColumnsOrHoldingNulStoreNothing) {
  // An entry already stored, which every upload below would overwrite were it stored.
  ASSERT_EQ(upload(crlf({kSettings, linea_textos(900, "1", "stored", "17/08/2021", "30/09/2021")})).status, 200);
  // A string of one zero byte, concatenated into fields below.
  const std::string nul(1, '\0');
  const std::string enie = "\xC3\xB1";  // one character, two bytes
  struct Case {
    const char *what;
    std::string dia, rut, emision, vencimiento;
    const char *field;  // the field the refusal names; empty: the entry is stored as sent
    const char *why;
  } cases[] = {
      {"Rut of 30 characters", "12", repeat("R", 30), "17/08/2021", "30/09/2021", "", ""},
      {"Rut of 30 two-byte characters", "12", repeat(enie, 30), "17/08/2021", "30/09/2021", "", ""},
      {"Rut of 30 single quotes", "12", repeat("'", 30), "17/08/2021", "30/09/2021", "", ""},
      {"accounting date of 30 characters", repeat("1", 24), "R", "17/08/2021", "30/09/2021", "", ""},
      {"Rut of 31 characters", "12", repeat("R", 31), "17/08/2021", "30/09/2021", "the Rut (field 10)",
       "is 31 characters long, more than the 30 of column Cabezal.Rut"},
      {"Rut of 31 two-byte characters", "12", repeat(enie, 31), "17/08/2021", "30/09/2021", "the Rut (field 10)",
       "is 31 characters long"},
      {"Rut of a million single quotes", "12", repeat("'", 1 << 20), "17/08/2021", "30/09/2021",
       "the Rut (field 10)", "is 1048576 characters long"},
      {"accounting date of 31 characters", repeat("1", 25), "R", "17/08/2021", "30/09/2021", "the accounting date",
       "is 31 characters long, more than the 30 of column Cabezal.FechaContable"},
      {"NUL in the Rut", "12", "a" + nul + "b", "17/08/2021", "30/09/2021", "the Rut (field 10)", "holds a NUL"},
      {"NUL in the day", "2" + nul, "R", "17/08/2021", "30/09/2021", "the accounting date", "holds a NUL"},
      {"NUL in the issue date", "12", "R", "1" + nul + "/08/2021", "30/09/2021", "the issue date (field 20)",
       "holds a NUL"},
      {"NUL in the due date", "12", "R", "17/08/2021", "30/09/2" + nul + "21", "the due date (field 21)",
       "holds a NUL"},
  };
  // Ids 911 upward, one per case.
  int id = 910;
  for (const Case &c : cases) {
    ++id;
    // The stored entry comes first in the file, its lines and header changed.
    HttpResponse r = upload(crlf({kSettings, linea_textos(900, "9", "overwritten", "01/01/2000", "02/02/2000"),
                                  linea_textos(900, "9", "x", "", ""), linea_textos(id, c.dia, c.rut, c.emision,
                                                                                    c.vencimiento)}));
    const std::string ids = std::to_string(id);
    // An empty field marks a case stored as sent. These include a 30-character Rut of two-byte
    // letters, which is 60 bytes.
    if (!*c.field) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body.substr(0, 300);
      EXPECT_TRUE(value("select Rut from Cabezal where id=" + ids) == c.rut) << c.what;
      // The accounting date is "202301" plus the day. Twenty-four ones make 30 characters, and the
      // case with 25 makes 31 and is refused.
      EXPECT_EQ(value("select FechaContable from Cabezal where id=" + ids), "202301" + c.dia) << c.what;
      // Put the stored entry back as it was for the next case.
      ASSERT_EQ(upload(crlf({kSettings, linea_textos(900, "1", "stored", "17/08/2021", "30/09/2021")})).status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body.substr(0, 300);
    // The refusal names the entry's id and the field, followed by the reason.
    EXPECT_NE(r.body.find("Entry " + ids + ": " + c.field), std::string::npos) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.why), std::string::npos) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("nothing was stored"), std::string::npos) << c.what;
    EXPECT_EQ(value("select count(*) from Cabezal where id=" + ids), "0") << c.what;
    // 900 keeps the header from the first upload. Day 1 gives 20230101, and issue date 17/08/2021
    // gives 20210817.
    EXPECT_EQ(value("select Rut || '/' || FechaContable || '/' || FechaDocumento from Cabezal where id=900"),
              "stored/20230101/20210817")
        << c.what;
    // The two lines sent for 900 in this upload were not written, and its single stored line
    // remains.
    EXPECT_EQ(value("select count(*) from Lineas where id=900"), "1") << c.what;
  }
}

// Instantiates the parameterized test over the backends that DbBackendTest provides.
KV_INSTANTIATE_DB_TEST(TesavorinRefused);

}  // namespace
