// The HTTPS client against real loopback servers: request operations, header lines, cookies,
// status codes, failures, the proxy from the registry, certificates, and the Tesavorin behaviour.
#include "shared/HttpsClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/program.h"
#include "platform/registry.h"
#include "support/http_test_server.h"
#include "support/scratch.h"

using kvtest::HttpRequest;
using kvtest::HttpResponse;
using kvtest::HttpTestServer;
using kvtest::TestProxy;

namespace {

// Routes each request by its target to a canned answer; any target not listed echoes "METHOD
// target [body]", which most tests compare against. Where no status is set here, the tests expect
// the client to report 200.
HttpResponse origin(const HttpRequest &r) {
  HttpResponse resp;
  if (r.target == "/login") {
    // The cookie set here is what CookiesLastAcrossRequestsOfOneClient expects the same client to
    // send back on /cookie.
    resp.headers.emplace_back("Set-Cookie", "session=abc123; Path=/");
    resp.body = "logged in";
  } else if (r.target == "/cookie") {
    // Echoes the Cookie line the client sent, so a client without cookies gets back just
    // "cookie=".
    resp.body = "cookie=" + r.header("Cookie");
  } else if (r.target == "/missing") {
    resp.status = 404;
    resp.reason = "Not Found";
    resp.body = "no such page";
  } else if (r.target == "/broken") {
    resp.status = 500;
    resp.reason = "Internal Server Error";
    resp.body = "it broke";
  } else if (r.target == "/long") {
    // Fetching these 5000 bytes and then /short checks that a second, shorter answer carries no
    // leftovers of the first.
    resp.body = std::string(5000, 'x');
  } else if (r.target == "/short") {
    resp.body = "y";
  } else if (r.target == "/latin1") {
    resp.body = "A\xF1o";  // bytes in the ANSI code page
  } else {
    resp.body = r.method + " " + r.target + " [" + r.body + "]";
  }
  return resp;
}

// Each test gets its own scratch registry, a fresh loopback origin server, and a reset proxy
// record and program, so settings from one test never reach the next.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The scratch directory is named after the test, so tests do not share registry files.
    dir_ = kvtest::make_scratch_dir("https-" + name);
    ::setenv("KV_REGISTRY_DIR", (dir_ + "registry").c_str(), 1);
    ::unsetenv("KV_CA_FILE");
    // datos_proxy is process-wide and is read when a client is constructed. Clearing it makes
    // clients take the proxy from the registry.
    datos_proxy = THttpsClientProxy{};
    // The program is reset to Auditorias because Tesavorin changes proxy, header and failure
    // handling.
    kv::set_program(kv::Program::Auditorias);
  }
  void TearDown() override {
    // Reset again in TearDown, so a test that set the record or switched program leaves nothing
    // behind.
    datos_proxy = THttpsClientProxy{};
    kv::set_program(kv::Program::Auditorias);
    ::unsetenv("KV_CA_FILE");
  }
  // Writes the proxy key's values (strings as given, integers when `ints`).
  void proxy_key(const std::string &host, int port, int auth, const std::string &user, const std::string &pass) {
    // Opens the proxy key, creating it if needed. PORT and AUTENTICATION are written as integers,
    // since a string PORT leaves the client direct (see
    // ProxyValueOfTheWrongTypeLeavesTheClientDirect).
    kv::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\Proxy", true));
    reg.WriteString("HOST", host);
    reg.WriteInteger("PORT", port);
    // Going by the cases below: 1 means Basic, 2 Digest and 3 NTLM; 0 or an unknown code means no
    // proxy authentication.
    reg.WriteInteger("AUTENTICATION", auth);
    reg.WriteString("USER", user);
    reg.WriteString("PASS", pass);
  }
  std::string dir_;
  // Constructed with the fixture, before SetUp runs. Every request it receives is recorded, and
  // requests() returns them in arrival order.
  HttpTestServer server_{origin};
};

TEST_F(HttpsClientTest, RequestOperationsSendTheirBodies) {
  THttpsClient c;
  // A new client reports 0 until a request completes.
  EXPECT_EQ(c.httpRes, 0);
  EXPECT_EQ(c.Get(server_.url("/a")), "GET /a []");
  EXPECT_EQ(c.httpRes, 200);

  std::istringstream stream("skip-body");
  // Post sends from the stream's current position, so only the last four characters, "body",
  // arrive.
  stream.seekg(5);  // the caller positions the stream
  EXPECT_EQ(c.Post(server_.url("/s"), stream), "POST /s [body]");

  kv::TStringList list;
  list.Add("a");
  list.Add("\xC3\xB1");  // ñ
  // A string list goes out as CRLF-terminated lines in the ANSI code page, as reqs[2] shows.
  c.Post(server_.url("/l"), list);
  c.Put(server_.url("/l"), list);
  c.Post(server_.url("/t"), std::string("\xC3\xB1"));
  std::istringstream put_stream("put");
  EXPECT_EQ(c.Put(server_.url("/p"), put_stream), "PUT /p [put]");
  EXPECT_EQ(c.Put(server_.url("/q"), "text"), "PUT /q [text]");

  auto reqs = server_.requests();
  // Seven requests in order: Get, stream Post, list Post, list Put, text Post, stream Put and text
  // Put. So reqs[2] to reqs[4] are the list and text bodies.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[2].body, "a\r\n\xF1\r\n");  // the list in the ANSI code page
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].body, "a\r\n\xF1\r\n");
  EXPECT_EQ(reqs[4].body, "\xC3\xB1");  // a text goes UTF-8 encoded
  for (const auto &r : reqs) {
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    if (r.method != "GET") {
      // Each request with a body carries exactly one Content-Type line, the client's own.
      EXPECT_EQ(r.headers_named("Content-Type"), std::vector<std::string>{"text/xml;charset=ISO-8859-1"});
    }
    // No Expect line is sent, so bodies are sent without waiting for a 100-continue answer.
    EXPECT_FALSE(r.has_header("Expect"));
  }
}

TEST_F(HttpsClientTest, AnswersAreReadInTheAnsiCodePage) {
  THttpsClient c;
  // Get returns the answer converted from the ANSI code page to UTF-8.
  EXPECT_EQ(c.Get(server_.url("/latin1")), "A\xC3\xB1o");
  std::string ms = "old";
  // This overload overwrites the string with the raw received bytes and still returns the
  // converted text.
  EXPECT_EQ(c.Get(server_.url("/latin1"), ms), "A\xC3\xB1o");
  EXPECT_EQ(ms, "A\xF1o");  // the bytes as received
  // GetStream hands back a stream over the answer body, read here to its end.
  std::istream &s = c.GetStream(server_.url("/x"));
  std::string got((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "GET /x []");
  // A shorter second answer returns only its own text.
  EXPECT_EQ(c.Get(server_.url("/long")).size(), 5000u);
  EXPECT_EQ(c.Get(server_.url("/short")), "y");
}

TEST_F(HttpsClientTest, ErrorStatusesAreAnswersNotFailures) {
  THttpsClient c;
  // 404 and 500 answers are returned as their bodies and set httpRes. Only transport failures give
  // "".
  EXPECT_EQ(c.Get(server_.url("/missing")), "no such page");
  EXPECT_EQ(c.httpRes, 404);
  EXPECT_EQ(c.Post(server_.url("/broken"), "x"), "it broke");
  EXPECT_EQ(c.httpRes, 500);
}

TEST_F(HttpsClientTest, FailedRequestsAreSwallowed) {
  // unused_port yields a port nobody listens on, so every connection to it fails.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(kvtest::unused_port()) + "/";
  THttpsClient c;
  c.Get(server_.url("/a"));
  // On failure, Post and Put return "" and leave httpRes at the value from the last successful
  // request.
  EXPECT_EQ(c.Post(nowhere, "x"), "");
  EXPECT_EQ(c.httpRes, 200);  // unchanged
  EXPECT_EQ(c.Put(nowhere, "x"), "");
  EXPECT_EQ(c.httpRes, 200);
  // Only the single-argument Get sets httpRes to 404 when the request fails.
  EXPECT_EQ(c.Get(nowhere), "");
  EXPECT_EQ(c.httpRes, 404);
  std::string ms;
  // Set to 1 to show that the Get overload with a string leaves httpRes untouched.
  c.httpRes = 1;
  EXPECT_EQ(c.Get(nowhere, ms), "");
  EXPECT_EQ(c.httpRes, 1);  // only Get(AUrl) says 404
  EXPECT_EQ(c.Get("not a url at all"), "");
  EXPECT_EQ(c.Get("ftp://127.0.0.1/"), "");  // only http and https
}

TEST_F(HttpsClientTest, HeaderLinesAreAppendedInOrder) {
  THttpsClient c;
  // Sent before any extra lines are set, so reqs[0] shows none of them.
  c.Get(server_.url("/plain"));
  c.SoapAction = "urn:act";
  c.Authorization = "Bearer tok";
  // Lines added through Headers() are whole "Name: value" texts.
  c.Headers().Add("X-One: 1");
  c.Headers().Add("Content-Type: a/b");  // sent besides the client's own line
  c.Post(server_.url("/h"), "x");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has_header("SOAPAction"));
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  const auto &h = reqs[1];
  // SoapAction is sent in double quotes under the name SOAPAction.
  EXPECT_EQ(h.header("SOAPAction"), "\"urn:act\"");
  EXPECT_EQ(h.header("Authorization"), "Bearer tok");
  EXPECT_EQ(h.header("X-One"), "1");
  // The Content-Type added through Headers() comes after the client's own line instead of
  // replacing it.
  EXPECT_EQ(h.headers_named("Content-Type"), (std::vector<std::string>{"text/xml;charset=ISO-8859-1", "a/b"}));
  std::vector<std::string> order;
  for (const auto &kv : h.headers)
    if (kv.first == "SOAPAction" || kv.first == "Authorization" || kv.first == "X-One") order.push_back(kv.first);
  // The order is SOAPAction, then Authorization, then the Headers() lines as added.
  EXPECT_EQ(order, (std::vector<std::string>{"SOAPAction", "Authorization", "X-One"}));
}

TEST_F(HttpsClientTest, CookiesLastAcrossRequestsOfOneClient) {
  // Cookies are kept per client: other never visited /login, so it sends no cookie.
  THttpsClient c, other;
  c.Get(server_.url("/login"));
  EXPECT_EQ(c.Get(server_.url("/cookie")), "cookie=session=abc123");
  EXPECT_EQ(c.Post(server_.url("/cookie"), "x"), "cookie=session=abc123");
  EXPECT_EQ(other.Get(server_.url("/cookie")), "cookie=");
}

TEST_F(HttpsClientTest, PostFileSendsAMultipartForm) {
  THttpsClient c;
  std::istringstream file("file content");
  // PostFile builds a multipart form: a field "upload" with the value "Upload", then a "userfile"
  // part named by the third argument and holding the stream's content.
  c.PostFile(server_.url("/up"), file, "entries.txt");
  c.Post(server_.url("/after"), "x");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // rfind with position 0 checks only the prefix, because the boundary text varies.
  EXPECT_EQ(reqs[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string &b = reqs[0].body;
  EXPECT_NE(b.find("Content-Disposition: form-data; name=\"upload\"\r\n\r\nUpload\r\n"), std::string::npos);
  EXPECT_NE(b.find("Content-Disposition: form-data; name=\"userfile\"; filename=\"entries.txt\""), std::string::npos);
  EXPECT_NE(b.find("\r\n\r\nfile content\r\n"), std::string::npos);
  // Later requests carry the client's own content type again.
  EXPECT_EQ(reqs[1].header("Content-Type"), "text/xml;charset=ISO-8859-1");
}

// TokenServer appends a tag to calls each time the client asks it for something, recording which
// methods are used and in what order.
class TokenServer : public TOAuth2AuthorizationServer {
 public:
  explicit TokenServer(std::string uri) : uri_(std::move(uri)) {}
  std::string toStream() override {
    calls += "stream;";
    // The text returned here becomes the POST body.
    return "grant_type=client_credentials";
  }
  std::string getTokenUri() override {
    calls += "uri;";
    return uri_;
  }
  std::string calls;

 private:
  std::string uri_;
};

TEST_F(HttpsClientTest, OAuth2TokenRequest) {
  THttpsClient c;
  try {
    // A null server throws runtime_error before anything is sent, as the empty request list below
    // shows.
    c.Post(static_cast<TOAuth2AuthorizationServer *>(nullptr));
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "OAuth2 no puede ser null");
  }
  EXPECT_TRUE(server_.requests().empty());
  TokenServer token(server_.url("/token"));
  EXPECT_EQ(c.Post(&token), "POST /token [grant_type=client_credentials]");
  // The client asks for the token URI first, then for the body.
  EXPECT_EQ(token.calls, "uri;stream;");
}

TEST_F(HttpsClientTest, SetDnaPassSendsTheConfiguredCredentials) {
  kv::TRegistry reg;
  // SetDnaPass reads its USER and PASS values from this configuration key.
  ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\ZOBRIN\\Ini\\CONFIG", true));
  reg.WriteString("USER", "dna");
  reg.WriteString("PASS", "secret");
  THttpsClient c;
  // SetDnaPass puts the credentials into RequestParameters, and later requests send them as Basic
  // authorization.
  c.SetDnaPass();
  EXPECT_EQ(c.RequestParameters().Username, "dna");
  c.Get(server_.url("/auth"));
  // The expected value is the fixed Basic encoding of the USER and PASS written above.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Basic ZG5hOnNlY3JldA==");
}

// ---- proxy ----------------------------------------------------------------------------------------

TEST_F(HttpsClientTest, FirstConstructionCreatesTheProxyKeyWithDefaults) {
  // The first client creates the Proxy key with all five values empty or zero. An empty HOST keeps
  // the client direct.
  THttpsClient c;
  EXPECT_FALSE(c.UseHTTPProxy());
  kv::TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Korvantel\\Proxy"));
  // The values are created in exactly this order.
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"HOST", "PORT", "AUTENTICATION", "USER", "PASS"}));
  EXPECT_EQ(reg.ReadString("HOST"), "");
  EXPECT_EQ(reg.ReadInteger("PORT"), 0);
  EXPECT_EQ(reg.ReadInteger("AUTENTICATION"), 0);
  EXPECT_EQ(c.Get(server_.url("/direct")), "GET /direct []");
}

TEST_F(HttpsClientTest, ExistingValuesAreKeptAndOnlyMissingOnesAdded) {
  // This proxy asks for no authentication. Only HOST and PORT are preset; the client must add the
  // other three without overwriting these two.
  TestProxy proxy(TestProxy::Auth::None, "", "");
  {
    kv::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\Proxy", true));
    reg.WriteString("HOST", "127.0.0.1");
    reg.WriteInteger("PORT", proxy.port());
  }
  THttpsClient c;
  ASSERT_TRUE(c.UseHTTPProxy());
  // With no USER value beforehand, the proxy user is empty.
  EXPECT_EQ(c.HTTPProxy().User, "");
  kv::TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Korvantel\\Proxy"));
  EXPECT_EQ(reg.ReadString("HOST"), "127.0.0.1");
  EXPECT_EQ(reg.ReadString("USER"), "");
  EXPECT_EQ(reg.ReadInteger("AUTENTICATION"), 0);

  EXPECT_EQ(c.Get(server_.url("/via")), "GET /via []");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A request made through a proxy carries the full URL as its target instead of just the path.
  EXPECT_EQ(seen[0].target, server_.url("/via"));  // absolute form: it went through the proxy
  EXPECT_FALSE(seen[0].has_header("Proxy-Authorization"));
}

TEST_F(HttpsClientTest, ProxyAuthenticationCodes) {
  // Each case gives the scheme the proxy demands, the AUTENTICATION code written, the password
  // given, the httpRes expected and the expected prefix of the first Proxy-Authorization line. A
  // wrong Basic password still sends a Basic line but ends in 407.
  struct Case {
    TestProxy::Auth auth;
    int code;
    const char *password;
    int status;
    const char *auth_prefix;  // of the first Proxy-Authorization line seen; "" none
  } cases[] = {
      {TestProxy::Auth::Basic, 1, "pw", 200, "Basic "},
      {TestProxy::Auth::Basic, 1, "wrong", 407, "Basic "},
      {TestProxy::Auth::Digest, 2, "pw", 200, "Digest username=\"u\""},
      {TestProxy::Auth::NTLM, 3, "pw", 407, "NTLM "},
      {TestProxy::Auth::None, 9, "pw", 200, ""},  // an unknown code: no authentication, proxy still used
      {TestProxy::Auth::None, 0, "pw", 200, ""},
  };
  for (const auto &k : cases) {
    // A new proxy and key for each case, so one case's settings and recorded requests do not leak
    // into the next.
    TestProxy proxy(k.auth, "u", "pw");
    proxy_key("127.0.0.1", proxy.port(), k.code, "u", k.password);
    // The client is built after the key is written, because the proxy is read at construction.
    THttpsClient c;
    c.Post(server_.url("/p"), "body");
    EXPECT_EQ(c.httpRes, k.status) << "code " << k.code << " " << k.password;
    std::string first_auth;
    // Takes the first recorded request that has the header, skipping requests sent without it.
    for (const auto &r : proxy.requests()) {
      first_auth = r.header("Proxy-Authorization");
      if (!first_auth.empty()) break;
    }
    if (*k.auth_prefix)
      EXPECT_EQ(first_auth.rfind(k.auth_prefix, 0), 0u) << "code " << k.code << ": " << first_auth;
    else
      EXPECT_EQ(first_auth, "") << "code " << k.code;
  }
}

TEST_F(HttpsClientTest, ProcessWideProxyRecordReplacesTheRegistry) {
  TestProxy proxy(TestProxy::Auth::Basic, "rec", "ord");
  // A Host made only of blanks counts as unset, so the registry is read and its hive file created.
  datos_proxy.Host = "   ";  // blank: ignored, the registry is used
  THttpsClient from_registry;
  EXPECT_FALSE(from_registry.UseHTTPProxy());
  EXPECT_TRUE(std::filesystem::exists(kv::registry_hive_file(kv::HKey::CurrentUser)));

  // Deleting the registry lets the next check show that a set record keeps the client from
  // creating any registry.
  std::filesystem::remove_all(dir_ + "registry");
  // Auth code 1 with user "rec" and password "ord" matches this Basic proxy, so the request
  // succeeds through it.
  datos_proxy = THttpsClientProxy{"127.0.0.1", "rec", "ord", 1, proxy.port()};
  THttpsClient c;
  EXPECT_FALSE(std::filesystem::exists(kv::registry_hive_file(kv::HKey::CurrentUser)));
  EXPECT_EQ(c.Get(server_.url("/r")), "GET /r []");
  EXPECT_EQ(c.httpRes, 200);
}

TEST_F(HttpsClientTest, ProxyPortZeroIsUsedAsGivenAndFails) {
  // Port 0 still counts as a proxy. Connecting to it fails, so Get returns "" with 404 and the
  // origin is never reached.
  proxy_key("127.0.0.1", 0, 0, "", "");
  THttpsClient c;
  EXPECT_TRUE(c.UseHTTPProxy());
  EXPECT_EQ(c.Get(server_.url("/x")), "");
  EXPECT_EQ(c.httpRes, 404);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, ProxyValueOfTheWrongTypeLeavesTheClientDirect) {
  kv::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\Proxy", true));
  reg.WriteString("HOST", "proxy.lan");
  // PORT is written as a string instead of an integer; the client then uses no proxy at all, even
  // though HOST is set.
  reg.WriteString("PORT", "3128");
  THttpsClient c;
  EXPECT_FALSE(c.UseHTTPProxy());
  EXPECT_EQ(c.Get(server_.url("/x")), "GET /x []");
}

// ---- certificates -----------------------------------------------------------------------------------

class HttpsTls : public HttpsClientTest {
 protected:
  // Adds a certificate directory and a document root holding one file that the TLS servers serve.
  // The certificate files named in the tests are made in certs_.
  void SetUp() override {
    HttpsClientTest::SetUp();
    certs_ = dir_ + "certs/";
    www_ = dir_ + "www";
    std::filesystem::create_directories(certs_);
    std::filesystem::create_directories(www_);
    std::ofstream(www_ + "/hello.txt") << "hello over tls";
    ASSERT_TRUE(kvtest::make_test_certificates(certs_)) << "the openssl command is needed";
  }
  // Builds the https URL for a server's port. host lets a test reach the same server under another
  // name.
  std::string url(const kvtest::TlsTestServer &s, const std::string &host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(s.port()) + "/hello.txt";
  }
  std::string certs_, www_;
};

TEST_F(HttpsTls, TrustedCertificateIsAcceptedOthersFailTheRequest) {
  kvtest::TlsTestServer good(www_, certs_ + "localhost.pem", certs_ + "localhost.key");
  kvtest::TlsTestServer self(www_, certs_ + "selfsigned.pem", certs_ + "selfsigned.key");
  kvtest::TlsTestServer other(www_, certs_ + "otherhost.pem", certs_ + "otherhost.key");
  ASSERT_TRUE(good.ok() && self.ok() && other.ok());

  THttpsClient c;
  // Without the test's CA the system store does not know the server.
  EXPECT_EQ(c.Get(url(good)), "");
  EXPECT_EQ(c.httpRes, 404);

  ::setenv("KV_CA_FILE", (certs_ + "ca.pem").c_str(), 1);
  // The same client succeeds once the variable is set, so the CA file is looked up at request
  // time, not at construction.
  EXPECT_NE(c.Get(url(good)).find("hello over tls"), std::string::npos);
  EXPECT_EQ(c.httpRes, 200);
  // The localhost certificate also matches the name localhost.
  EXPECT_NE(c.Get(url(good, "localhost")).find("hello over tls"), std::string::npos);

  // Reset to 0 to show that a failed Post leaves httpRes alone, while the failed Get below sets
  // 404.
  c.httpRes = 0;
  EXPECT_EQ(c.Post(url(self), "x"), "");  // self-signed: refused
  EXPECT_EQ(c.httpRes, 0);
  EXPECT_EQ(c.Get(url(other)), "");  // signed by the CA, for another host name
  EXPECT_EQ(c.httpRes, 404);
}

TEST_F(HttpsTls, TesavorinLetsACertificateFailureThrough) {
  kvtest::TlsTestServer self(www_, certs_ + "selfsigned.pem", certs_ + "selfsigned.key");
  ASSERT_TRUE(self.ok());
  ::setenv("KV_CA_FILE", (certs_ + "ca.pem").c_str(), 1);
  // Under Tesavorin a certificate failure is thrown as EHttpError instead of returning "", even
  // with the CA file set.
  kv::set_program(kv::Program::Tesavorin);
  THttpsClient c;
  EXPECT_THROW(c.Get(url(self)), kv::EHttpError);
}

// ---- Tesavorin --------------------------------------------------------------------------------------

TEST_F(HttpsClientTest, TesavorinHasNoProxyNoExtraLinesAndPassesFailuresOn) {
  // Under Tesavorin the registry proxy is ignored, and the Authorization, Headers() and quoted
  // SOAPAction lines are not sent. The SoapAction text goes out as a raw header line, and failures
  // are thrown.
  kv::set_program(kv::Program::Tesavorin);
  proxy_key("127.0.0.1", 1, 0, "", "");  // would break every request if it were used
  THttpsClient c;
  EXPECT_FALSE(c.UseHTTPProxy());
  c.Authorization = "Bearer tok";
  c.Headers().Add("X-One: 1");
  c.SoapAction = "X-Soap-Action: urn:act";  // the line is the bare value
  EXPECT_EQ(c.Get(server_.url("/t")), "GET /t []");
  const auto r = server_.requests().back();
  EXPECT_FALSE(r.has_header("Authorization"));
  EXPECT_FALSE(r.has_header("X-One"));
  EXPECT_FALSE(r.has_header("SOAPAction"));
  EXPECT_EQ(r.header("X-Soap-Action"), "urn:act");

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(kvtest::unused_port()) + "/";
  // Set to 7 to show that the thrown failures below leave httpRes untouched.
  c.httpRes = 7;
  EXPECT_THROW(c.Get(nowhere), kv::EHttpError);
  EXPECT_THROW(c.Post(nowhere, "x"), kv::EHttpError);
  EXPECT_EQ(c.httpRes, 7);
}

TEST_F(HttpsClientTest, TesavorinNeverTouchesTheRegistry) {
  kv::set_program(kv::Program::Tesavorin);
  THttpsClient c;
  // Under Tesavorin, seteo_proxy creates no registry directory.
  c.seteo_proxy();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "registry"));
}

}  // namespace
