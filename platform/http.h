// The HTTP client of the platform, on libcurl: one connection (kept alive between requests) and one
// cookie store per client, GET/POST/PUT with a body in memory, a multipart form upload, extra header
// lines, an HTTP proxy with none/basic/digest/NTLM authentication.
//
// TLS: only TLS 1.2 or newer is offered, and the server's certificate chain and host name are
// verified. The trusted certificates are the file named by KV_CA_FILE when that is set and not
// empty, else libcurl's default store (the system's). Redirections are not followed.
// Nothing is logged: user names and passwords never reach any output.
#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

// A request that did not complete: name resolution, connection, TLS (an untrusted certificate
// included), protocol. An HTTP error status is no failure.
class EHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ProxyAuth { None, Basic, Digest, NTLM };

struct HttpProxy {
  std::string Host;  // empty: no proxy
  int Port = 0;      // used as given; a port outside 1..65535 makes every request fail
  std::string User;
  std::string Password;
  ProxyAuth Auth = ProxyAuth::None;
};

// One part of a multipart form: a field (no file name) or a file.
struct HttpFormPart {
  std::string Name;
  std::string Data;
  std::string FileName;     // set: the part is a file
  std::string ContentType;  // for a file; default application/octet-stream
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // Header lines sent with every request, before the extra lines of each request.
  std::vector<std::string> DefaultHeaders;
  // Content type of requests with a body; an empty text sends none.
  std::string ContentType;

  void SetProxy(const HttpProxy &proxy);
  void ClearProxy();
  bool UsesProxy() const { return !proxy_.Host.empty(); }
  const HttpProxy &Proxy() const { return proxy_; }
  // HTTP (server) credentials, sent with basic authentication; empty user: none.
  void SetCredentials(const std::string &user, const std::string &password);

  // Receives the body as it arrives, so a request that fails halfway leaves what came.
  using Sink = std::function<void(const char *data, std::size_t size)>;

  // Sends one request and returns its status code. `method` is GET, POST, PUT or any other verb;
  // `body` is sent when not null. `extra_headers` are complete header lines, appended after the
  // default lines (duplicates of a header are sent as they are). Throws EHttpError on a failure.
  long Request(const std::string &method, const std::string &url, const std::string *body,
               const std::vector<std::string> &extra_headers, const Sink &sink);
  // A multipart/form-data POST of `parts`; the content type is the form's own.
  long PostForm(const std::string &url, const std::vector<HttpFormPart> &parts,
                const std::vector<std::string> &extra_headers, const Sink &sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  HttpProxy proxy_;
};

}  // namespace kv
