// The warehouse service's request log file: what it holds after every line, with requests running
// at once, and where someone planted a link at its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auditorias/objetos_ws.h"
#include "platform/text.h"
#include "support/scratch.h"

using objetos_ws::grabo_log;
using objetos_ws::log_pagina;

namespace {

std::string scratch() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return kvtest::make_scratch_dir(std::string("request-log-") + info->name());
}

TEST(RequestLog, AfterEveryLineTheFileHoldsTheListInTheAnsiCodePage) {
  const std::string dir = scratch();
  ::setenv("KV_LOG_FILE", (dir + "log.txt").c_str(), 1);
  kv::TStringList first;
  log_pagina = &first;
  for (const char *m : {"CONECTADO", "Dep\xc3\xb3sito \xe2\x82\xac", "ubicaci\xc3\xb3n B-02", "\xe4\xb8\xad"}) {
    grabo_log(m);
    EXPECT_EQ(kv::read_file_bytes(dir + "log.txt"), kv::utf8_to_ansi(first.Text()));
  }
  EXPECT_NE(kv::read_file_bytes(dir + "log.txt").find("Dep\xf3sito \x80\r\n"), std::string::npos);

  // Another list (a later page object) starts the file again, even from a shorter content.
  kv::TStringList second;
  second.Add("09:00:00:00 - ya en la lista");
  log_pagina = &second;
  grabo_log("uno");
  EXPECT_EQ(kv::read_file_bytes(dir + "log.txt"), kv::utf8_to_ansi(second.Text()));
  log_pagina = nullptr;
}

TEST(RequestLog, PlantedLinkIsNotWrittenThroughAndIsReportedOnce) {
  const std::string dir = scratch();
  { std::ofstream(dir + "victim") << "keep"; }
  ASSERT_EQ(::symlink((dir + "victim").c_str(), (dir + "log.txt").c_str()), 0);
  ::setenv("KV_LOG_FILE", (dir + "log.txt").c_str(), 1);

  const std::string err_file = dir + "stderr";
  int saved = ::dup(2);
  int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  ::dup2(err, 2);
  kv::TStringList lista;
  log_pagina = &lista;
  for (int i = 0; i < 5; ++i) grabo_log("linea " + std::to_string(i));
  log_pagina = nullptr;
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);

  EXPECT_EQ(lista.Count(), 5);  // the request goes on with its lines in memory
  EXPECT_EQ(kv::read_file_bytes(dir + "victim"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "log.txt"));
  const auto report = kv::split_lines(kv::read_file_bytes(err_file));
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("request log"), std::string::npos) << report[0];
  EXPECT_NE(report[0].find(dir + "log.txt"), std::string::npos) << report[0];
}

// Requests running at once write the same file. Whenever it is looked at (under its lock, as a
// writer would) it holds the first lines of one request only, numbered without a gap; so it does
// at the end. (A line written while the file is held elsewhere, by a look among others, is skipped,
// so the last writer's final lines may be missing.) No other file appears.
TEST(RequestLog, RequestsRunningAtOnceNeverMixTheirLines) {
  constexpr int kRequests = 3, kLines = 300;
  const std::string dir = scratch();
  const std::string path = dir + "log.txt";
  ::setenv("KV_LOG_FILE", path.c_str(), 1);

  std::vector<pid_t> pids;
  for (int r = 0; r < kRequests; ++r) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      log_pagina = new kv::TStringList();
      for (int i = 0; i < kLines; ++i) grabo_log("R" + std::to_string(r) + " " + std::to_string(i));
      _exit(0);
    }
    pids.push_back(pid);
  }

  auto check = [&](const std::string &bytes, bool final) {
    if (bytes.empty()) return;
    ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    const auto lines = kv::split_lines(bytes);
    const std::string request = lines[0].substr(lines[0].find(" - ") + 3, 2);
    for (std::size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(lines[i].substr(lines[i].find(" - ") + 3), request + " " + std::to_string(i)) << bytes;
    if (final) {
      EXPECT_LE(lines.size(), static_cast<std::size_t>(kLines));
    }
  };

  int looks = 0;
  for (bool running = true; running;) {
    running = false;
    for (pid_t pid : pids) running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    std::string bytes = kv::read_file_bytes(path);
    ::close(fd);
    check(bytes, false);
    ++looks;
  }
  EXPECT_GT(looks, 0);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  check(kv::read_file_bytes(path), true);
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"log.txt"});
}

}  // namespace
