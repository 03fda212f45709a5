// Loopback servers for the HTTP client's tests: a threaded HTTP/1.1 server driven by a handler, an
// HTTP proxy with authentication that forwards to the origin, a TLS server (openssl s_server) with
// certificates made at test time, and a stand-in for the relay service.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The first header of that name (ASCII case ignored), or "".
  std::string header(const std::string &name) const;
  std::vector<std::string> headers_named(const std::string &name) const;
  bool has_header(const std::string &name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this answer
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest &)>;
  // Listens on 127.0.0.1 at a port the system picks; serves each connection on its own thread.
  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer &) = delete;
  HttpTestServer &operator=(const HttpTestServer &) = delete;

  int port() const { return port_; }
  std::string url(const std::string &path = "/") const;
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> conn_fds_;
  std::vector<HttpRequest> requests_;
};

// A loopback port that nothing listens on.
int unused_port();

// An HTTP proxy on loopback: absolute-form requests are forwarded to their origin (plain HTTP
// only). With authentication, a request without valid Proxy-Authorization gets 407:
// Basic checks user and password; Digest asks with a challenge and accepts an answer that names the
// user (the hash is not checked); NTLM records what came and always answers 407.
class TestProxy {
 public:
  enum class Auth { None, Basic, Digest, NTLM };
  TestProxy(Auth auth, std::string user, std::string password);
  int port() const { return server_.port(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  HttpResponse handle(const HttpRequest &r);
  Auth auth_;
  std::string user_, password_;
  HttpTestServer server_;
};

// Certificates made with the openssl command in `dir`: ca.pem (the test's CA), localhost.pem/key
// (for localhost and 127.0.0.1, signed by the CA), otherhost.pem/key (for other.invalid, signed by
// the CA), selfsigned.pem/key (for localhost and 127.0.0.1, signed by nobody the test trusts).
// Returns false when openssl failed.
bool make_test_certificates(const std::string &dir);

// An HTTPS server (openssl s_server -WWW) serving the files of `www_dir` with the given certificate;
// it ends with the thread that makes it (support/die_with_parent.h), however the test process ends.
class TlsTestServer {
 public:
  TlsTestServer(const std::string &www_dir, const std::string &cert, const std::string &key);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer &) = delete;
  TlsTestServer &operator=(const TlsTestServer &) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A stand-in for the relay service: answers each request document from the fixture of its Action
// ("CONNECT", "ACTIVE", "EXECSQL"); a missing fixture answers the empty text.
class RelayStandIn {
 public:
  RelayStandIn();
  std::string url() const { return server_.url("/ws/wsquil.exe"); }
  void set_answer(const std::string &action, const std::string &answer);
  // The request documents received (bytes as sent) and their Action texts.
  std::vector<std::string> documents() const;
  std::vector<std::string> actions() const;

 private:
  HttpResponse handle(const HttpRequest &r);
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> actions_;
  HttpTestServer server_;
};

}  // namespace kvtest
