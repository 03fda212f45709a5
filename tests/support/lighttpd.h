// End-to-end fixture: lighttpd with mod_cgi on a free loopback port, serving a cgi-bin folder of
// real copies of the programs, plus a small HTTP client (libcurl).
#pragma once
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kvtest {

class Lighttpd {
 public:
  // `name` names the scratch folder (unique per process). Nothing runs until Start.
  explicit Lighttpd(const std::string &name);
  ~Lighttpd();  // Stop()
  Lighttpd(const Lighttpd &) = delete;
  Lighttpd &operator=(const Lighttpd &) = delete;

  // The scratch folder and the cgi-bin folder in it (both end with "/").
  const std::string &dir() const { return dir_; }
  const std::string &cgi_dir() const { return cgi_dir_; }

  // Copies build/bin/<program> into the cgi-bin folder (a real copy, so that the program's folder
  // is cgi-bin). Returns false when the program has not been built.
  bool AddProgram(const std::string &program);
  // Writes a file into the cgi-bin folder (e.g. "site.cfg").
  void WriteCgiFile(const std::string &file_name, const std::string &bytes);
  void RemoveCgiFile(const std::string &file_name);
  // An environment variable passed to the CGI programs (setenv.add-environment).
  void SetEnv(const std::string &name, const std::string &value);
  // Points what the programs write (request log, settings store, HOME) into the scratch folder.
  void KeepStateInScratch();

  // Writes the configuration, starts lighttpd on a free loopback port and waits until it
  // accepts connections. Throws std::runtime_error when it does not come up. lighttpd ends with
  // the thread that starts it (support/die_with_parent.h), however the test process ends.
  void Start();
  void Stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>/cgi-bin/<program>" + path_and_query.
  std::string Url(const std::string &program, const std::string &path_and_query = "") const;
  // lighttpd's error log, with what the programs wrote on standard error.
  std::string ErrorLog() const;

 private:
  std::string dir_;
  std::string cgi_dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A server for the whole test process serving `auditorias` on the process's data-source file
// (tests/support/dbfixture.h), its state kept in its scratch folder. Started on first use.
Lighttpd &auditorias_server(const std::string &name);

// A small HTTP client for tests.
struct HttpResponse {
  long status = 0;  // 0 when the request failed
  std::string error;  // curl's message when it failed
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;  // bytes
  // The first header of that name (ASCII case ignored); "" when missing.
  std::string Header(const std::string &name) const;
};

struct HttpFile {
  std::string field;
  std::string file_name;
  std::string content_type;  // "" lets curl choose
  std::string bytes;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // POST body as urlencoded form fields (ignored when files is not empty: multipart then)
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<HttpFile> files;
  std::string raw_body;      // sent as is when form and files are empty and method is POST
  std::string content_type;  // for raw_body
  std::map<std::string, std::string> cookies;
  // Generous: a sanitized program on a machine loaded by a parallel test run can take half a minute.
  long timeout_seconds = 180;
};

HttpResponse http_send(const HttpRequest &request);
// A request written byte by byte to 127.0.0.1:port, for framings and lengths that a client library
// does not send; the connection is read to its end. Status and body only; the status is 0 when no
// answer came.
HttpResponse http_raw(int port, const std::string &request, long timeout_seconds = 120);
HttpResponse http_get(const std::string &url, const std::map<std::string, std::string> &cookies = {});
HttpResponse http_post_form(const std::string &url, const std::vector<std::pair<std::string, std::string>> &form,
                            const std::map<std::string, std::string> &cookies = {});

}  // namespace kvtest
