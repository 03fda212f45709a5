// Tesavorin behind lighttpd: uploads, the fallback file, empty and hostile files, and a missing
// database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
  return s;
}

const std::string kSettings = "1,2,0,2";

std::string crlf(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\r\n";
  return s;
}

// The answer for one entry with one line.
std::string una_entrada(int id, const std::string &fecha, int cuenta, const std::string &moneda,
                        const std::string &importe15, const std::string &tipo) {
  return crlf({"<xml>", "<Asiento>", "<Id>" + std::to_string(id) + "</Id>", "<Fecha>" + fecha + "</Fecha>",
               "<Lineas>", "<Linea>", "<Cuenta>" + std::to_string(cuenta) + "</Cuenta>",
               "<Moneda>" + moneda + "</Moneda>", "<Importe>" + importe15 + "</Importe>",
               "<Tipo>" + tipo + "</Tipo>", "</Linea>", "</Lineas>", "", "</Asiento>", "</xml>"});
}

const std::string kVacio = "<xml>\r\n</xml>\r\n";

// A POST written byte by byte, for bodies and lengths that a client library does not send. The
// status is 0 when no answer came.
HttpResponse raw_post(int port, const std::string &path, const std::string &content_type, const std::string &body,
                      std::size_t length) {
  HttpResponse r;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{60, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return r;
  }
  std::string out = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body.substr(0, length);
  for (std::size_t sent = 0; sent < out.size();) {
    ssize_t n = send(s, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  close(s);
  std::size_t head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return r;
  r.status = std::stol(in.substr(9, 3));
  r.body = in.substr(head_end + 4);
  return r;
}

class TesavorinE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<kvtest::TestDatabase>(kvtest::create_test_database("sqlite", false, "tesavorin_e2e"));
    std::string dir = kvtest::make_scratch_dir("tesavorin_e2e");
    // The service's data source TESAVORIN is the test database.
    kvtest::TestDatabase alias = *db_;
    alias.alias = "TESAVORIN";
    std::string ini = kvtest::write_odbc_ini(dir + "odbc.ini", {alias});
    fallback_ = dir + "fallback/";
    std::filesystem::create_directories(fallback_);
    std::ofstream(fallback_ + "QO210817.TXT", std::ios::binary)
        << kSettings << "\r\n" << linea("9", 1, 5120, 31, "F", 0, "12.5") << "\r\n";

    server_ = std::make_unique<kvtest::Lighttpd>("tesavorin_e2e");
    if (!server_->AddProgram("Tesavorin")) GTEST_SKIP() << "Tesavorin has not been built";
    server_->SetEnv("ODBCINI", ini);
    server_->SetEnv("KV_FALLBACK_DIR", fallback_);
    server_->Start();

    // The same program with no data source at all.
    std::ofstream(dir + "empty.ini") << "";
    sin_base_ = std::make_unique<kvtest::Lighttpd>("tesavorin_e2e_nodb");
    sin_base_->AddProgram("Tesavorin");
    sin_base_->SetEnv("ODBCINI", dir + "empty.ini");
    sin_base_->SetEnv("KV_FALLBACK_DIR", fallback_);
    sin_base_->Start();
  }
  static void TearDownTestSuite() {
    server_.reset();
    sin_base_.reset();
    if (db_) kvtest::drop_test_database(*db_);
    db_.reset();
  }
  void SetUp() override {
    if (!server_ || !server_->running()) GTEST_SKIP() << "no server";
  }

  static HttpResponse upload(const std::string &bytes, const std::string &name = "XX2301ab.csv",
                             kvtest::Lighttpd *server = nullptr, const std::string &path = "/") {
    HttpRequest r;
    r.method = "POST";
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
  HttpResponse r = upload(file, "C:\\Users\\x\\XX2301ab.csv", nullptr, "/any/path?x=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type").rfind("text/xml", 0), 0u) << r.Header("Content-Type");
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
  EXPECT_EQ(value("select Rut from Cabezal where id=101"), "O'Neil");
  EXPECT_EQ(value("select FechaContable from Cabezal where id=102"), "20230117");
  EXPECT_EQ(value("select count(*) from Lineas where id=101"), "2");
  EXPECT_EQ(value("select debitoext from Lineas where id=102 and orden=1"), "3");

  // Two files in one upload: only the first is read.
  HttpRequest two;
  two.method = "POST";
  two.url = server_->Url("Tesavorin", "/");
  two.files.push_back(HttpFile{"a", "XX2302.csv", "", crlf({kSettings, linea("1", 4110, 1, 103, "A", 0, "1")})});
  two.files.push_back(HttpFile{"b", "XX2303.csv", "", crlf({kSettings, linea("1", 4110, 1, 104, "B", 0, "1")})});
  HttpResponse r2 = kvtest::http_send(two);
  EXPECT_EQ(r2.body, una_entrada(103, "20230201", 4110, "UYU", "           1.00", "D"));
  EXPECT_EQ(value("select count(*) from Cabezal where id=104"), "0");
}

TEST_F(TesavorinE2E, StreamedAnswerIsTheCollectionsXmlAndWellFormed) {
  // Markup characters in the name and in the day reach the dates; a UTF-8 file without a mark
  // keeps its accented letters.
  std::string file = crlf({kSettings, linea("<", 4110, 1, 401, "Pe\xC3\xB1" "a", 0, "0.125"),
                           linea("&", 1, 5120, 402, "x", 2, "1e3"), linea("5", 1, 5120, 401, "y", 0, "-2.675")});
  for (int i = 0; i < 3000; ++i) file += linea(std::to_string(i % 28), 4110, 1, 1000 + i, "r", 0, "1.5") + "\r\n";
  const std::string nombre = "QO<a>&17.TXT";
  HttpResponse r = upload(file, nombre);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  Unit1::TAsientos esperado;
  std::string decoded;
  Unit1::leo_asientos_texto(Unit1::prefijo_fecha(nombre), Unit1::texto_archivo(file, decoded), esperado);
  EXPECT_EQ(r.body, esperado.Xml());
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("<Fecha>20&lt;a&gt;&amp;0&amp;</Fecha>"), std::string::npos);
  EXPECT_NE(r.body.find("<Fecha>20&lt;a&gt;&amp;0&lt;</Fecha>"), std::string::npos);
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
  EXPECT_EQ(value("select Rut from Cabezal where id=403"), "Pe\xC3\xB1" "a");
}

TEST_F(TesavorinE2E, GetReadsTheFallbackFile) {
  HttpResponse r = kvtest::http_get(server_->Url("Tesavorin", "/whatever"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, una_entrada(31, "20210809", 5120, "UYU", "          12.50", "H"));
  EXPECT_EQ(value("select FechaContable from Cabezal where id=31"), "20210809");
}

TEST_F(TesavorinE2E, EmptyFileAndSettingsOnly) {
  // A file without any line has no settings line to read.
  expect_error_page(upload(""), "List index out of bounds");
  HttpResponse r = upload(kSettings + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kVacio);
}

TEST_F(TesavorinE2E, HostileFilesGetAnAnswer) {
  std::string binary;
  for (int i = 0; i < 64 * 1024; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::string wide = linea("2", 4110, 1, 202, "W", 0, "1");
  for (int i = 0; i < 10000; ++i) wide += ",col" + std::to_string(i);
  // UTF-16 little-endian with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  for (char c : crlf({kSettings, linea("3", 4110, 1, 203, "U", 0, "7")})) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  struct Case {
    const char *what;
    std::string bytes, name, body;
  } cases[] = {
      {"1 MB line", kSettings + "\r\n" + std::string(1 << 20, 'x') + "\r\n", "XX2301.csv", kVacio},
      {"1 MB Rut", crlf({kSettings, linea("1", 4110, 1, 201, std::string(1 << 20, 'R'), 0, "1")}), "XX2301.csv",
       una_entrada(201, "20230101", 4110, "UYU", "           1.00", "D")},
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
  EXPECT_EQ(value("select length(Rut) from Cabezal where id=201"), std::to_string(1 << 20));

  // A NUL byte in a Rut is refused by the database: the whole upload is undone, also the entry
  // before it.
  expect_error_page(upload(crlf({kSettings, linea("1", 4110, 1, 206, "ok", 0, "1"),
                                 linea("1", 4110, 1, 207, std::string("a\0b", 3), 0, "1")})),
                    "SQLSTATE");
  EXPECT_EQ(value("select count(*) from Cabezal where id in (206, 207)"), "0");
  // The upload's name is never used as a path.
  EXPECT_FALSE(std::filesystem::exists(server_->cgi_dir() + "XX2301.csv"));
  EXPECT_FALSE(std::filesystem::exists(fallback_ + "XX2301.csv"));
}

TEST_F(TesavorinE2E, WithoutADatabaseEntriesAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(sin_base_->running());
  expect_error_page(upload(crlf({kSettings, linea("1", 4110, 1, 301, "N", 0, "1")}), "XX2301.csv", sin_base_.get()),
                    "could not be opened");
  EXPECT_EQ(value("select count(*) from Cabezal where id=301"), "0");
  // The web server's log says why, as for every status-500 answer.
  EXPECT_NE(sin_base_->ErrorLog().find("Tesavorin: answering /: The database \"TESAVORIN\" could not be opened"),
            std::string::npos)
      << sin_base_->ErrorLog();
  HttpResponse r = upload(crlf({kSettings, "no,entries,here"}), "XX2301.csv", sin_base_.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kVacio);
}

}  // namespace

namespace {

// Replaces the fallback file for one test and puts the suite's back afterwards.
class FallbackFile {
 public:
  FallbackFile(const std::string &path, const std::string &bytes) : path_(path), saved_(kv::read_file_bytes(path)) {
    write(bytes);
  }
  ~FallbackFile() { write(saved_); }

 private:
  void write(const std::string &bytes) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
  std::string path_, saved_;
};

}  // namespace

TEST_F(TesavorinE2E, UnreadableMultipartBodyIsRefusedAndTheFallbackFileIsNotRead) {
  ASSERT_EQ(upload(crlf({kSettings, linea("1", 4110, 1, 7001, "stored", 0, "1")})).status, 200);
  // Were the fallback file read, it would overwrite the stored entry.
  FallbackFile fallback(fallback_ + "QO210817.TXT", crlf({kSettings, linea("2", 4110, 1, 7001, "fallback", 0, "1")}));

  const std::string file = crlf({kSettings, linea("1", 4110, 1, 7001, "overwritten", 0, "1"),
                                 linea("1", 4110, 1, 7002, "new", 0, "1")});
  const std::string head = "--bnd\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"XX2301.csv\"\r\n";
  const std::string whole = head + "Content-Type: text/plain\r\n\r\n" + file + "\r\n--bnd--\r\n";
  const std::string kMp = "multipart/form-data; boundary=bnd";
  struct Case {
    const char *what;
    std::string content_type, body;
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
  for (const Case &c : cases) {
    HttpResponse r = raw_post(server_->port(), "/cgi-bin/Tesavorin/", c.content_type, c.body, c.length);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("The multipart body cannot be read"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(value("select Rut from Cabezal where id=7001"), "stored") << c.what;
    EXPECT_EQ(value("select count(*) from Cabezal where id=7002"), "0") << c.what;
  }

  // A body with no file part falls back; a whole body is stored.
  const std::string no_file = "--bnd\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--bnd--\r\n";
  EXPECT_EQ(raw_post(server_->port(), "/cgi-bin/Tesavorin/", kMp, no_file, no_file.size()).status, 200);
  EXPECT_EQ(value("select Rut from Cabezal where id=7001"), "fallback");
  EXPECT_EQ(raw_post(server_->port(), "/cgi-bin/Tesavorin/", kMp, whole, whole.size()).status, 200);
  EXPECT_EQ(value("select Rut from Cabezal where id=7001"), "overwritten");
}

TEST_F(TesavorinE2E, FallbackFileIsReadOnlyWhereNoOtherUserCanWrite) {
  const std::string folder = fallback_.substr(0, fallback_.size() - 1), file = fallback_ + "QO210817.TXT";
  const bool root = geteuid() == 0;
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
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    if (c.other_owner) ASSERT_EQ(chown(c.path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    HttpResponse r = kvtest::http_get(server_->Url("Tesavorin", "/fallback"));
    chmod(file.c_str(), 0644);
    chmod(folder.c_str(), 0755);
    if (c.other_owner) chown(c.path.c_str(), geteuid(), static_cast<gid_t>(-1));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 500) {
      EXPECT_NE(r.body.find("The fallback file " + file + " is refused: " + c.path), std::string::npos)
          << c.what << ": " << r.body;
      EXPECT_NE(server_->ErrorLog().find("Tesavorin: answering /fallback: The fallback file"), std::string::npos);
    }
  }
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
  int id = 7100;
  for (const Case &c : cases) {
    ++id;
    HttpResponse r = upload(crlf({kSettings, linea(c.dia, 4110, 1, id, "R", 0, "1")}), c.name);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(value("select count(*) from Cabezal where id=" + std::to_string(id)), c.status == 200 ? "1" : "0")
        << c.what;
    if (c.status == 400) EXPECT_NE(r.body.find("XML cannot carry; nothing was stored"), std::string::npos) << r.body;
  }
}
