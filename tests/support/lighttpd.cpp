/*
 * Starts a real lighttpd as a forked foreground child that runs the project's CGI programs from a
 * per-server scratch directory, and gives tests a libcurl client and a raw-socket client to call
 * them. Lighttpd first collects programs, files and environment settings. Start then writes a
 * configuration from them, picks a free loopback port, forks, and waits until the port accepts
 * connections, retrying with a new port up to five times. Stop, also run by the destructor, ends
 * the server with SIGTERM, then SIGKILL. auditorias_server keeps one started server per name for
 * the whole process, and http_send turns an HttpRequest into one libcurl transfer.
 */
#include "support/lighttpd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/text.h"
#include "support/dbfixture.h"
#include "support/die_with_parent.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace kvtest {

namespace {

// The system picks a free port for port 0; the socket is closed and the number returned. Another
// process may take the port before lighttpd binds it, which is why Start retries.
int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Start's readiness test: a successful connect means lighttpd is listening. The connection is
// closed at once without sending anything.
bool port_accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A text as a lighttpd configuration string literal.
std::string conf_string(const std::string &s) {
  // Only double quote and backslash are escaped, so the text a"b becomes "a\"b" with the
  // surrounding quotes.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Truncates any existing file; a failed open or write throws with the path.
void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// lighttpd gives a CGI program none of its own environment, so the test's private system
// data-source folder (ODBCSYSINI) and a sanitized build's settings reach the programs only through
// the configuration: without the former they would read the machine's /etc/odbc.ini. Their reports go to files (KV_CGI_SANITIZER_LOG
// names the prefix), because their standard error is lighttpd's log, which no test reads.
void add_inherited_settings(std::vector<std::pair<std::string, std::string>> &env) {
  // A value set with SetEnv wins: an inherited variable is added only when env has no entry of
  // that name, and unset variables are skipped.
  const char *log = std::getenv("KV_CGI_SANITIZER_LOG");
  for (const char *name : {"ODBCSYSINI", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char *value = std::getenv(name);
    if (!value) continue;
    bool given = false;
    for (const auto &e : env) given = given || e.first == name;
    if (given) continue;
    std::string v = value;
    // log_path is appended to every variable except LSAN_OPTIONS and ODBCSYSINI, joined with ':'
    // unless the value was empty. ASAN_OPTIONS=detect_leaks=1 with prefix P becomes
    // detect_leaks=1:log_path=P.
    if (log && *log && std::string(name) != "LSAN_OPTIONS" && std::string(name) != "ODBCSYSINI")
      v += std::string(v.empty() ? "" : ":") + "log_path=" + log;
    env.emplace_back(name, v);
  }
}

}  // namespace

// Creates cgi-bin for programs and their files and htdocs as an empty document root. dir_ is
// joined without a separator, so it is taken to end in '/'.
Lighttpd::Lighttpd(const std::string &name) {
  dir_ = make_scratch_dir("lighttpd-" + name);
  cgi_dir_ = dir_ + "cgi-bin/";
  fs::create_directories(cgi_dir_);
  fs::create_directories(dir_ + "htdocs");
}

Lighttpd::~Lighttpd() { Stop(); }

// Copies the built program from KV_BINARY_DIR/bin, replacing an earlier copy, and makes it
// runnable by everyone. Returns false only when the program is not built.
bool Lighttpd::AddProgram(const std::string &program) {
  fs::path src = fs::path(KV_BINARY_DIR) / "bin" / program;
  if (!fs::exists(src)) return false;
  fs::path dst = fs::path(cgi_dir_) / program;
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  fs::permissions(dst, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return true;
}

void Lighttpd::WriteCgiFile(const std::string &file_name, const std::string &bytes) {
  write_file(cgi_dir_ + file_name, bytes);
}

// A missing file is ignored: the error code absorbs the failure.
void Lighttpd::RemoveCgiFile(const std::string &file_name) {
  std::error_code ec;
  fs::remove(cgi_dir_ + file_name, ec);
}

// Replaces the value of a name already set, keeping its position, or else appends. Settings reach
// the programs only at the next Start, which writes them into the configuration.
void Lighttpd::SetEnv(const std::string &name, const std::string &value) {
  for (auto &e : env_)
    if (e.first == name) {
      e.second = value;
      return;
    }
  env_.emplace_back(name, value);
}

// Sets the log file, registry folder and HOME to paths inside the scratch directory.
void Lighttpd::KeepStateInScratch() {
  SetEnv("KV_LOG_FILE", dir_ + "log.txt");
  SetEnv("KV_REGISTRY_DIR", dir_ + "registry");
  SetEnv("HOME", dir_);
}

// One server per name lives in a function static for the rest of the process and is started only
// on first use. Later calls return that same server, ignoring anything the caller changed since.
Lighttpd &auditorias_server(const std::string &name) {
  static std::map<std::string, std::unique_ptr<Lighttpd>> servers;
  std::unique_ptr<Lighttpd> &s = servers[name];
  if (!s) {
    s = std::make_unique<Lighttpd>(name);
    if (!s->AddProgram("auditorias")) throw std::runtime_error("auditorias is not built");
    s->SetEnv("ODBCINI", process_odbc_ini());
    s->KeepStateInScratch();
    s->Start();
  }
  return *s;
}

std::string Lighttpd::Url(const std::string &program, const std::string &path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/" + program + path_and_query;
}

// An error log not yet written reads as the empty text instead of throwing.
std::string Lighttpd::ErrorLog() const {
  try {
    return kv::read_file_bytes(dir_ + "error.log");
  } catch (...) {
    return "";
  }
}

void Lighttpd::Start() {
  // Does nothing while a server is running.
  if (pid_ > 0) return;
  // Up to five tries, each with a newly picked port and a freshly written configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    // A copy, so inherited settings are added for this run without being stored in env_.
    std::vector<std::pair<std::string, std::string>> env = env_;
    add_inherited_settings(env);
    std::ostringstream conf;
    // cgi.assign with an empty extension and an empty handler runs every file under /cgi-bin/
    // directly as a program.
    conf << "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_cgi\")\n"
         << "server.document-root = " << conf_string(dir_ + "htdocs") << "\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = " << conf_string(dir_ + "error.log") << "\n"
         << "server.max-request-size = 131072\n"
         << "alias.url = (\"/cgi-bin/\" => " << conf_string(cgi_dir_) << ")\n"
         << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" {\n  cgi.assign = (\"\" => \"\")\n}\n";
    // The setenv block is left out when there is nothing to set; entries are comma-separated with
    // none after the last.
    if (!env.empty()) {
      conf << "setenv.add-environment = (\n";
      for (std::size_t i = 0; i < env.size(); ++i)
        conf << "  " << conf_string(env[i].first) << " => " << conf_string(env[i].second)
             << (i + 1 < env.size() ? ",\n" : "\n");
      conf << ")\n";
    }
    std::string conf_path = dir_ + "lighttpd.conf";
    write_file(conf_path, conf.str());

    const std::string log_path = dir_ + "error.log";
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork() failed");
    if (pid == 0) {
      // Its CGI programs end on their own once lighttpd is gone.
      die_with_parent(parent);
      // stdin and stdout go to /dev/null. -D keeps lighttpd in the foreground, so pid_ is the
      // server itself and waitpid sees it exit.
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
      }
      // The programs inherit lighttpd's standard error: into its log, as a deployed web server
      // keeps what its CGI programs report.
      int log = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (log >= 0) dup2(log, 2);
      // A failed exec ends the child with 127, which the wait loop sees as an early exit.
      execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf_path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    pid_ = pid;
    // A loaded machine may take a while; a lighttpd that fails ends the wait at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked every 20 ms for up to 60 s; the first successful connect ends Start.
      if (port_accepts(port_)) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // exited: most likely the port was taken meanwhile; try another
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached on timeout or early exit. Stop does nothing after an exit (pid_ is -1) and otherwise
    // ends the hung server before the next try.
    Stop();
  }
  // After five failures the error log goes into the exception to show why.
  throw std::runtime_error("lighttpd did not start; error log:\n" + ErrorLog());
}

void Lighttpd::Stop() {
  // Sends SIGTERM, then waits up to 250 checks 20 ms apart, about 5 s, before SIGKILL. pid_ is -1
  // afterwards either way, so calling Stop twice is harmless.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---------------------------------------------------------------------------------------------

std::string HttpResponse::Header(const std::string &name) const {
  // Names match ignoring ASCII case; the first of repeated headers wins, and a missing header
  // gives ''.
  for (const auto &h : headers)
    if (kv::iequals_ascii(h.first, name)) return h.second;
  return "";
}

namespace {

size_t on_body(char *p, size_t size, size_t n, void *ud) {
  // libcurl may deliver the body in several pieces, and appending keeps them all. Returning the
  // full size tells libcurl the data was taken; any other value aborts the transfer.
  static_cast<std::string *>(ud)->append(p, size * n);
  return size * n;
}

size_t on_header(char *p, size_t size, size_t n, void *ud) {
  auto *r = static_cast<HttpResponse *>(ud);
  // Called once per header line, including the status line and the closing blank line, which has
  // no colon and is skipped.
  std::string line(p, size * n);
  std::size_t colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response (after 100 Continue)
  } else if (colon != std::string::npos) {
    // Trimming also removes the CRLF ending each line.
    r->headers.emplace_back(kv::trim(line.substr(0, colon)), kv::trim(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

HttpResponse http_send(const HttpRequest &request) {
  // curl_global_init must run once before any handle is made; call_once gives that to the first
  // caller even with several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // One easy handle per call. The body, mime and header list it points at live until the cleanup
  // at the end, since libcurl keeps pointers to them. A transport failure sets error and leaves
  // status unread; an HTTP error status is not an error here.
  HttpResponse r;
  CURL *c = curl_easy_init();
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
  // '*' bypasses any proxy for every host, so loopback requests go straight to lighttpd.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  std::string cookie;
  // Cookies join as 'a=1; b=2' in map order, with values sent unescaped.
  for (const auto &[k, v] : request.cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());

  curl_mime *mime = nullptr;
  curl_slist *headers = nullptr;
  std::string body;
  if (request.method == "POST") {
    // Any file makes the whole POST multipart/form-data, fields first, then files. Without files
    // the form is url-encoded, and without form fields raw_body is sent.
    if (!request.files.empty()) {
      mime = curl_mime_init(c);
      for (const auto &[k, v] : request.form) {
        curl_mimepart *part = curl_mime_addpart(mime);
        curl_mime_name(part, k.c_str());
        curl_mime_data(part, v.data(), v.size());
      }
      for (const auto &f : request.files) {
        curl_mimepart *part = curl_mime_addpart(mime);
        curl_mime_name(part, f.field.c_str());
        curl_mime_filename(part, f.file_name.c_str());
        curl_mime_data(part, f.bytes.data(), f.bytes.size());
        if (!f.content_type.empty()) curl_mime_type(part, f.content_type.c_str());
      }
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else {
      if (!request.form.empty()) {
        for (const auto &[k, v] : request.form) {
          // Keys and values are percent-encoded separately and joined with '=' and '&'; the pair a
          // and 'x y' gives a=x%20y.
          char *ek = curl_easy_escape(c, k.data(), static_cast<int>(k.size()));
          char *ev = curl_easy_escape(c, v.data(), static_cast<int>(v.size()));
          body += (body.empty() ? "" : "&") + std::string(ek) + "=" + ev;
          curl_free(ek);
          curl_free(ev);
        }
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
      } else {
        body = request.raw_body;
        if (!request.content_type.empty())
          headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
      }
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // POSTFIELDS points into body without copying, so body must outlive perform, which is why it
      // is declared outside this block. The explicit size lets raw_body hold NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  } else if (request.method != "GET") {
    // For other methods only the request word changes; no body is set.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    // The status is read only when the transfer succeeded.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  }
  if (mime) curl_mime_free(mime);
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

HttpResponse http_get(const std::string &url, const std::map<std::string, std::string> &cookies) {
  HttpRequest rq;
  rq.url = url;
  rq.cookies = cookies;
  return http_send(rq);
}

// Sends the bytes exactly as given and reads until the server closes or SO_RCVTIMEO expires. A
// failed socket or connect, or a reply without an 'HTTP/1.' start and a complete head, returns the
// response as default-made.
HttpResponse http_raw(int port, const std::string &request, long timeout_seconds) {
  HttpResponse r;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{timeout_seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return r;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  // Returns promptly only when the server closes; otherwise the receive timeout ends the wait and
  // whatever arrived is used.
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  close(s);
  const std::size_t head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return r;
  // The status is the three characters after 'HTTP/1.1 ', so 'HTTP/1.1 404 Not Found' gives 404;
  // the body is everything after the head.
  r.status = std::stol(in.substr(9, 3));
  r.body = in.substr(head_end + 4);
  return r;
}

// A url-encoded POST that keeps the fields in the given order, since form is a vector.
HttpResponse http_post_form(const std::string &url, const std::vector<std::pair<std::string, std::string>> &form,
                            const std::map<std::string, std::string> &cookies) {
  HttpRequest rq;
  rq.method = "POST";
  rq.url = url;
  rq.form = form;
  rq.cookies = cookies;
  return http_send(rq);
}

}  // namespace kvtest
