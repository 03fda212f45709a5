// The lighttpd of the end-to-end fixture ends with the test process that started it, however that
// ends: here the process is a child of the test, killed with SIGKILL once lighttpd answers, as a
// timeout kills a test. Nothing stops lighttpd but its parent's end. (openssl s_server, which the
// HTTPS client's tests fork, ends the same way: support/die_with_parent.h.)
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/die_with_parent.h"
#include "support/lighttpd.h"

namespace {

namespace fs = std::filesystem;

// What a child reports: the server's pid and a folder of its to remove, or 0 and why it failed.
struct Started {
  pid_t pid = 0;
  std::string rest;
};

// Runs `start` in a child process, which reports the server and then waits to be killed.
Started start_in_child(const std::function<Started()> &start, pid_t &child) {
  int fds[2];
  if (pipe(fds) != 0) return {0, "pipe() failed"};
  const pid_t test = getpid();
  child = fork();
  if (child == 0) {
    close(fds[0]);
    kvtest::die_with_parent(test);  // nor does it outlive a test that fails
    Started s;
    try {
      s = start();
    } catch (const std::exception &e) {
      s = {0, e.what()};
    }
    const std::string line = std::to_string(s.pid) + " " + s.rest + "\n";
    if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (in.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  Started s;
  std::istringstream line(in);
  line >> s.pid;
  std::getline(line >> std::ws, s.rest);
  if (in.empty()) s.rest = "the child reported nothing";
  return s;
}

// Running, and not a process that has ended but that nobody has reaped yet (state Z).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(") ");
  return close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
}

std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

TEST(LighttpdFixture, EndsWhenTheTestProcessIsKilled) {
  if (access("/usr/sbin/lighttpd", X_OK) != 0) {
    GTEST_SKIP() << "lighttpd is not installed";
  }
  pid_t child = -1;
  const Started server = start_in_child(
      [] {
        auto *lighttpd = new kvtest::Lighttpd("lighttpd-orphan");  // the child is killed, never done with it
        lighttpd->Start();
        return Started{lighttpd->pid(), lighttpd->dir()};
      },
      child);
  if (server.pid > 0) {
    EXPECT_EQ(program_of(server.pid), "lighttpd") << "the pid reported is not lighttpd's";
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_GT(server.pid, 0) << server.rest;

  // The kernel signals it at once; 60 s holds on a loaded machine.
  for (int i = 0; i < 600 && running(server.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool left = running(server.pid);
  if (left) kill(server.pid, SIGKILL);
  EXPECT_FALSE(left) << "lighttpd (pid " << server.pid << ") outlived the test process that started it";
  std::error_code ec;
  fs::remove_all(server.rest, ec);  // the child's scratch folder, which its end leaves
}

}  // namespace
