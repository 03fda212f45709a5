#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"
#include "platform/xml.h"
#include "shared/Funciones_Xml.h"
#include "support/die_with_parent.h"

namespace kvtest {

// ---- requests -------------------------------------------------------------------------------------

std::string HttpRequest::header(const std::string &name) const {
  // Values come back as read_request stored them, trimmed of surrounding spaces. An empty result
  // cannot tell a missing header from an empty one; has_header does that.
  for (const auto &h : headers)
    if (kv::iequals_ascii(h.first, name)) return h.second;
  return "";
}

// Collects every value of a repeated header in the order sent, so two Set-Cookie lines give two
// entries; no match gives an empty vector.
std::vector<std::string> HttpRequest::headers_named(const std::string &name) const {
  std::vector<std::string> out;
  for (const auto &h : headers)
    if (kv::iequals_ascii(h.first, name)) out.push_back(h.second);
  return out;
}

// Also true for a header line that had no colon, which read_request stores with an empty value.
bool HttpRequest::has_header(const std::string &name) const {
  for (const auto &h : headers)
    if (kv::iequals_ascii(h.first, name)) return true;
  return false;
}

namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE ending the test process. Any zero or negative
// return gives false, with an unknown part already sent.
bool send_all(int fd, const std::string &bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more bytes into `buf`; false on end of stream, error or stop.
bool read_more(int fd, std::string &buf, const std::atomic<bool> *stopping) {
  // Waits in 100 ms slices, so a set stop flag is seen within about a tenth of a second even when
  // the peer stays silent. A null flag, as the proxy passes, waits until data, end of stream or an
  // error.
  for (;;) {
    if (stopping && stopping->load()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    // A failing poll, including one interrupted by a signal, ends the read as if the peer had
    // closed.
    if (r < 0) return false;
    if (r == 0) continue;
    // Appends at most one 16 KiB read per call; callers loop until their buffer holds what they
    // need.
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::string lower(std::string s) { return kv::lower_ascii(s); }

// Parses one request from the front of `buf`, reading more as needed. False at end of stream.
bool read_request(int fd, std::string &buf, HttpRequest &req, const std::atomic<bool> *stopping) {
  // Bytes after the blank line stay in buf: they are this request's body or the start of the next
  // request on the same connection. That is why serve keeps buf across calls.
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, buf, stopping)) return false;
  std::string head = buf.substr(0, head_end);
  // Drops the head and its four-byte terminator, so buf now starts at the body.
  buf.erase(0, head_end + 4);
  std::istringstream lines(head);
  std::string line;
  // The request line, e.g. 'GET /a HTTP/1.1', splits on spaces into method, target and a version
  // that is read but not kept.
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  std::string version;
  first >> req.method >> req.target >> version;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // A header line without a colon is kept whole as a name with an empty value rather than
    // dropped.
    if (colon == std::string::npos) {
      req.headers.emplace_back(line, "");
      continue;
    }
    req.headers.emplace_back(line.substr(0, colon), kv::trim(line.substr(colon + 1)));
  }
  // Only the value 'chunked', in any case, picks chunked decoding; otherwise Content-Length
  // decides the body length.
  if (lower(req.header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!read_more(fd, buf, stopping)) return false;
      // Each chunk starts with its size in hex, and strtoul stops at the first non-hex character,
      // so '1a;x' gives 26.
      std::size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      // Waits for the chunk data plus its trailing CRLF, then drops both; a size of 5 needs 7
      // bytes in buf.
      while (buf.size() < size + 2)
        if (!read_more(fd, buf, stopping)) return false;
      req.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      // The zero-size chunk ends the body; its erase of two bytes took the final CRLF of
      // '0\r\n\r\n'.
      if (size == 0) break;
    }
  } else {
    // A missing or non-numeric Content-Length gives 0, so the body is empty and anything after the
    // head is left for the next request.
    std::size_t len = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    while (buf.size() < len)
      if (!read_more(fd, buf, stopping)) return false;
    req.body = buf.substr(0, len);
    buf.erase(0, len);
  }
  return true;
}

// Content-Length is always written from the body, so a handler adding its own would send two. For
// HEAD it still gives the size of the omitted body.
std::string render(const HttpResponse &r, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const auto &h : r.headers) out += h.first + ": " + h.second + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  // Only marks the response; serve is what closes the socket when close is set.
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += r.body;
  return out;
}

// Tries each address getaddrinfo returns, IPv4 or IPv6, and keeps the first that connects. Returns
// -1 when the name does not resolve or every attempt fails; the caller must close the descriptor.
int connect_to(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Takes three input bytes as one 24-bit group and emits four table characters, six bits each. A
// one- or two-byte tail is padded with '==' or '='. A 5-byte input gives one full group plus a
// 2-byte tail: 4 + 4 = 8 characters.
std::string base64(const std::string &in) {
  static const char *tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[n >> 18 & 63];
    out += tbl[n >> 12 & 63];
    out += tbl[n >> 6 & 63];
    out += tbl[n & 63];
  }
  // After the loop, i counts the bytes in full groups, so size minus i is the tail length: 0, 1 or
  // 2.
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += tbl[n >> 18 & 63];
    out += tbl[n >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[n >> 18 & 63];
    out += tbl[n >> 12 & 63];
    out += tbl[n >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace

// ---- the server -----------------------------------------------------------------------------------

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  // Binding port 0 lets the system pick a free port, which getsockname then reads back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once listen_fd_ and port_ are set, because accept_loop reads them
  // from its own thread; a throw before this line leaves no thread running.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters here. The flag stops accept_loop within one 100 ms poll, and joining it first
// means no new worker can appear. Shutting down each open connection then wakes any worker blocked
// in poll or recv. Workers are moved out under the lock but joined after it is released, because
// each worker's serve takes mu_ at its end and would otherwise wait forever.
HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto &t : workers) t.join();
}

// Always the IPv4 loopback literal, matching the address the constructor bound.
std::string HttpTestServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so the caller may inspect it while workers keep appending.
std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpTestServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// A poll timeout, a poll error or a failed accept all just loop back to check stopping_ again.
void HttpTestServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The fd and its worker are recorded together under mu_, so the destructor, taking the same
    // lock, sees both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves requests one after another on one connection (keep-alive). It stops when the client
// closes, a read fails, the server stops, a send fails or the response asks to close.
void HttpTestServer::serve(int fd) {
  std::string buf;
  for (;;) {
    HttpRequest req;
    if (!read_request(fd, buf, req, &stopping_)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before the handler runs, so requests() shows it even when the
      // handler throws.
      requests_.push_back(req);
    }
    HttpResponse resp;
    try {
      // A handler exception becomes a 500 whose body is the exception's message, rather than
      // escaping the worker thread, which would terminate the process.
      resp = handler_(req);
    } catch (const std::exception &e) {
      resp.status = 500;
      resp.reason = "Internal Server Error";
      resp.body = e.what();
    }
    // A client's Connection: close makes the server close after answering.
    if (lower(req.header("Connection")) == "close") resp.close = true;
    // HEAD gets the headers, with the full Content-Length, but no body.
    if (!send_all(fd, render(resp, req.method == "HEAD")) || resp.close) break;
  }
  // shutdown, close and removal from conn_fds_ happen in one locked step. The destructor therefore
  // never shuts down a descriptor number already closed here and possibly reused.
  std::lock_guard<std::mutex> lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(conn_fds_, fd);
}

// Binds port 0 to learn a free loopback port, then frees it again. A later connect is refused
// unless another socket has taken the port meanwhile.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(addr.sin_port);
}

// ---- the proxy ------------------------------------------------------------------------------------

TestProxy::TestProxy(Auth auth, std::string user, std::string password)
    : auth_(auth), user_(std::move(user)), password_(std::move(password)),
      server_([this](const HttpRequest &r) { return handle(r); }) {}

// Checks the credentials first and forwards only after they pass. A denial is a 407 with a
// Proxy-Authenticate challenge that leaves the connection open, so a client may retry on it.
HttpResponse TestProxy::handle(const HttpRequest &r) {
  const std::string given = r.header("Proxy-Authorization");
  HttpResponse deny;
  deny.status = 407;
  deny.reason = "Proxy Authentication Required";
  switch (auth_) {
    case Auth::None:
      break;
    case Auth::Basic:
      // The expected value is rebuilt each time; user 'u' and password 'p' encode 'u:p'. The
      // comparison is exact, so the scheme word's case and extra spaces matter.
      if (given != "Basic " + base64(user_ + ":" + password_)) {
        deny.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"test\"");
        return deny;
      }
      break;
    case Auth::Digest:
      // rfind at position 0 is a starts-with test: only the prefix naming the user is compared,
      // and any realm, nonce or response after it is accepted.
      if (given.rfind("Digest username=\"" + user_ + "\"", 0) != 0) {
        deny.headers.emplace_back("Proxy-Authenticate",
                                  "Digest realm=\"test\", nonce=\"0123456789abcdef\", qop=\"auth\"");
        return deny;
      }
      break;
    // No request passes NTLM; tests read what was sent through requests().
    case Auth::NTLM:
      deny.headers.emplace_back("Proxy-Authenticate", "NTLM");
      return deny;
  }
  // Forward an absolute-form http:// request to its origin.
  const std::string prefix = "http://";
  if (r.target.rfind(prefix, 0) != 0) return HttpResponse{400, "Bad Request", {}, "not a proxy request", true};
  std::string rest = r.target.substr(prefix.size());
  std::size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(hostport.c_str() + colon + 1);
  int fd = connect_to(host, port);
  if (fd < 0) return HttpResponse{502, "Bad Gateway", {}, "origin unreachable", true};
  std::string out = r.method + " " + path + " HTTP/1.1\r\n";
  for (const auto &h : r.headers) {
    std::string n = lower(h.first);
    // Proxy-* headers are dropped so credentials do not reach the origin. Length and connection
    // headers are dropped because the request is rewritten with its own Content-Length and
    // Connection: close.
    if (n.rfind("proxy-", 0) == 0 || n == "connection" || n == "transfer-encoding" || n == "content-length") continue;
    out += h.first + ": " + h.second + "\r\n";
  }
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
  send_all(fd, out);
  std::string answer;
  // The origin was asked to close, so the whole answer is read until end of stream. With no stop
  // flag, this waits as long as the origin keeps the socket open.
  while (read_more(fd, answer, nullptr)) {
  }
  ::close(fd);
  HttpResponse resp;
  std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return HttpResponse{502, "Bad Gateway", {}, "bad origin answer", true};
  std::istringstream lines(answer.substr(0, head_end));
  std::string line, version;
  std::getline(lines, line);
  std::istringstream first(line);
  // Only the status code is taken from the status line; the reason is always replaced by
  // 'Relayed'.
  first >> version >> resp.status;
  resp.reason = "Relayed";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string n = lower(line.substr(0, c));
    // These are dropped because render writes its own Content-Length and the relayed body is
    // passed on as received.
    if (n == "content-length" || n == "connection" || n == "transfer-encoding") continue;
    resp.headers.emplace_back(line.substr(0, c), kv::trim(line.substr(c + 1)));
  }
  resp.body = answer.substr(head_end + 4);
  return resp;
}

// ---- TLS ------------------------------------------------------------------------------------------

namespace {
// True only when the command exits with status 0; its output is discarded, so a failure leaves no
// message.
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

bool make_test_certificates(const std::string &dir) {
  // Makes 'tmp' and 'tmp/' both yield paths like 'tmp/ca.pem'.
  const std::string d = dir.back() == '/' ? dir : dir + "/";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Each leaf gets a new P-256 key and CSR, then is signed with ca.pem and ca.key. Its extension
  // file gives the subjectAltName, CA:FALSE and serverAuth. Both openssl steps must succeed.
  auto leaf = [&](const std::string &name, const std::string &cn, const std::string &san) {
    std::ofstream(d + name + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
                                     << "extendedKeyUsage=serverAuth\n";
    return run("openssl req" + ec + " -keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + cn) &&
           run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
               "ca.key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + d + name + ".ext");
  };
  // The && chain matters: the CA must exist before either leaf is signed, and the first failing
  // command stops the rest. The self-signed certificate carries the same names as localhost.pem
  // but no CA, so only trust tells them apart.
  return run("openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + d +
             "ca.pem -days 2 -subj '/CN=kv test CA' -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign") &&
         leaf("localhost", "localhost", "DNS:localhost,IP:127.0.0.1") &&
         leaf("otherhost", "other.invalid", "DNS:other.invalid") &&
         run("openssl req -x509" + ec + " -keyout " + d + "selfsigned.key -out " + d +
             "selfsigned.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
}

TlsTestServer::TlsTestServer(const std::string &www_dir, const std::string &cert, const std::string &key) {
  // Gives each server in the process its own log file, so two servers serving one directory do not
  // read each other's ACCEPT line.
  static std::atomic<int> counter{0};
  const std::string log = www_dir + "/.s_server-" + std::to_string(counter++) + ".log";
  // Taken before fork so the child can check it still has this parent.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    // Standard output and error both go to the log, where s_server prints the ACCEPT line the
    // parent waits for.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // s_server -WWW serves request paths relative to the current directory.
    if (::chdir(www_dir.c_str()) != 0) _exit(127);
    ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
             key.c_str(), "-WWW", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait for the line "ACCEPT 127.0.0.1:<port>".
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      auto pos = line.find("ACCEPT ");
      if (pos == std::string::npos) continue;
      auto colon = line.rfind(':');
      port_ = std::atoi(line.c_str() + colon + 1);
      return;
    }
    int status;
    // A child that already exited is reaped here and pid_ set to -1, so ok() is false and the
    // destructor sends no signal. If the deadline passes instead, port_ stays 0 and ok() is false,
    // while the child runs until the destructor.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Only a child started and not yet reaped is signalled, then reaped by waitpid.
TlsTestServer::~TlsTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// ---- the relay stand-in ---------------------------------------------------------------------------

RelayStandIn::RelayStandIn() : server_([this](const HttpRequest &r) { return handle(r); }) {}

// A later call for the same action replaces the earlier answer.
void RelayStandIn::set_answer(const std::string &action, const std::string &answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[action] = answer;
}

// The bodies come from the server's record, not from handle, so they are the bytes received,
// before conversion to UTF-8.
std::vector<std::string> RelayStandIn::documents() const {
  std::vector<std::string> out;
  for (const auto &r : server_.requests()) out.push_back(r.body);
  return out;
}

std::vector<std::string> RelayStandIn::actions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return actions_;
}

// The body is converted from ANSI to UTF-8 before parsing. The Action value under the root element
// is recorded even when it has no fixture.
HttpResponse RelayStandIn::handle(const HttpRequest &r) {
  kv::TXMLDocument doc;
  doc.LoadFromXML(kv::ansi_to_utf8(r.body));
  std::string action = Funciones_Xml::IXmlValorStr(doc.DocumentElement(), "Action");
  std::lock_guard<std::mutex> lock(mu_);
  actions_.push_back(action);
  HttpResponse resp;
  resp.headers.emplace_back("Content-Type", "text/xml");
  auto it = answers_.find(action);
  // Without a fixture the answer is 200 with an empty text/xml body.
  if (it != answers_.end()) resp.body = it->second;
  return resp;
}

}  // namespace kvtest
