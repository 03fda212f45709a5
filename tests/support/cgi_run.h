// One request run straight on a CGI program, as a web server runs it: the CGI environment, the
// request's body on standard input, the answer on standard output, its complaints on standard error.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace kvtest {

struct CgiRun {
  std::string out;  // standard output: the CGI headers, a blank line, the body
  std::string err;  // standard error
  int wait_status = -1;
  // From the start of the program to its end, when a web server sees the answer complete.
  std::chrono::duration<double> elapsed{};
  std::chrono::steady_clock::time_point ended{};

  // The status that the answer's "Status:" header gives; 200 when it gives none, 0 when the
  // answer has no headers at all.
  int status() const;
  // What follows the headers.
  std::string body() const;
};

// Runs `program` with `env` as its whole environment, plus the test process's driver list
// (ODBCSYSINI, see support/main.cpp) and a sanitizer build's settings, and `body` on standard input.
// Its standard input, output and error pass through the files cgi.in, cgi.out and cgi.err of `dir`
// (a folder name ending in "/"). Waits for the program to end.
CgiRun run_cgi(const std::string &program, const std::string &dir, std::vector<std::string> env,
               const std::string &body);

}  // namespace kvtest
