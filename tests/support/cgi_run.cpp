/*
 * Runs a CGI program once with its standard input, output and error bound to files in a scratch
 * folder, then reads those files back into a CgiRun, whose status and body split the captured
 * output at its first blank line.
 */
#include "support/cgi_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fileio.h"
#include "platform/text.h"

namespace kvtest {

int CgiRun::status() const {
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // The leading CRLF lets a Status header on the first line match the same search; adding 10 skips
  // that CRLF and "Status: ", so "Status: 404 Not Found" gives 404.
  const std::string headers = "\r\n" + out.substr(0, end);
  const std::size_t s = headers.find("\r\nStatus: ");
  return s == std::string::npos ? 200 : std::atoi(headers.c_str() + s + 10);
}

std::string CgiRun::body() const {
  const std::size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : out.substr(end + 4);
}

CgiRun run_cgi(const std::string &program, const std::string &dir, std::vector<std::string> env,
               const std::string &body) {
  kv::write_file_atomic(dir + "cgi.in", body);
  // The program sees only env, so these are copied in to keep the driver list and sanitizer
  // settings.
  for (const char *name : {"ODBCSYSINI", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char *v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  std::vector<char *> envp;
  // envp points into env's strings, so env must stay unchanged until posix_spawn returns.
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string in = dir + "cgi.in", out = dir + "cgi.out", err = dir + "cgi.err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
  CgiRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  // A failed spawn returns wait_status -1 and empty output.
  if (rc != 0) return run;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  run.ended = std::chrono::steady_clock::now();
  run.elapsed = run.ended - start;
  // Read only after the child has exited, so the files are complete.
  run.out = kv::read_file_bytes(out);
  run.err = kv::read_file_bytes(err);
  return run;
}

}  // namespace kvtest
