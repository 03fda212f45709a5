// Writing files in folders that other users can write to: whole replacement through a temporary
// file, and a file rewritten in place under its lock.
#include "platform/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>

#include "platform/text.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

std::string scratch() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return kvtest::make_scratch_dir(std::string("fileio-") + info->test_suite_name() + "-" + info->name());
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void put(const std::string &path, const std::string &bytes) { ASSERT_TRUE(kv::write_file_atomic(path, bytes)); }

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNothingElse) {
  const std::string dir = scratch();
  ASSERT_TRUE(kv::write_file_atomic(dir + "f.txt", std::string(100000, 'a')));
  ASSERT_TRUE(kv::write_file_atomic(dir + "f.txt", "two", kv::FileWriteOptions{0600, true}));
  EXPECT_EQ(kv::read_file_bytes(dir + "f.txt"), "two");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"f.txt"});

  std::string error;
  EXPECT_FALSE(kv::write_file_atomic(dir + "missing/f.txt", "x", {}, &error));
  EXPECT_NE(error.find(dir + "missing/f.txt"), std::string::npos) << error;
  EXPECT_FALSE(kv::write_file_atomic(dir, "x", {}, &error));  // a folder is no file name
}

// A link at the target's name is what a rename replaces; the file it points at keeps its bytes.
TEST(WriteFileAtomic, LinkAtTheNameIsReplacedNotWrittenThrough) {
  const std::string dir = scratch();
  put(dir + "victim", "root's own");
  ASSERT_EQ(::symlink((dir + "victim").c_str(), (dir + "f.txt").c_str()), 0);
  ASSERT_TRUE(kv::write_file_atomic(dir + "f.txt", "new"));
  EXPECT_EQ(kv::read_file_bytes(dir + "victim"), "root's own");
  EXPECT_FALSE(fs::is_symlink(dir + "f.txt"));
  EXPECT_EQ(kv::read_file_bytes(dir + "f.txt"), "new");
}

// A folder on the way may be a link when root or we made it, never when another user did.
TEST(WriteFileAtomic, FolderLinkPlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link owned by another user";
  const std::string dir = scratch();
  fs::create_directory(dir + "real");
  ASSERT_EQ(::symlink("real", (dir + "ours").c_str()), 0);
  ASSERT_EQ(::symlink("real", (dir + "planted").c_str()), 0);
  ASSERT_EQ(::lchown((dir + "planted").c_str(), kNobody, kNobody), 0);

  EXPECT_TRUE(kv::write_file_atomic(dir + "ours/a.txt", "a"));
  std::string error;
  EXPECT_FALSE(kv::write_file_atomic(dir + "planted/b.txt", "b", {}, &error));
  EXPECT_NE(error.find("planted"), std::string::npos) << error;
  EXPECT_EQ(names_in(dir + "real"), std::set<std::string>{"a.txt"});
}

// A process stopped mid-write by a file-size limit: killed by the signal, or told by the error.
// Either way the old content stands and no temporary file is left behind.
TEST(WriteFileAtomic, WriteCutShortKeepsOldContentAndLeavesNoTemporaryFile) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed by SIGXFSZ" : "EFBIG returned");
    const std::string dir = scratch();
    put(dir + "f.txt", "old");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!killed) std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{1 << 16, 1 << 16};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      bool ok = kv::write_file_atomic(dir + "f.txt", std::string(1 << 20, 'x'));
      _exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (killed)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(kv::read_file_bytes(dir + "f.txt"), "old");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"f.txt"});
  }
}

TEST(RewrittenFile, HoldsExactlyTheLastBytesInOneFile) {
  const std::string dir = scratch();
  const std::string path = dir + "log.txt";
  kv::RewrittenFile file(0640);
  ino_t inode = 0;
  for (int i = 0; i < 200; ++i) {
    // Growing, then shrinking: the tail of a longer former content must not survive.
    std::string bytes(i < 100 ? i * 10 : (200 - i), static_cast<char>('a' + i % 26));
    ASSERT_EQ(file.rewrite(path, bytes), kv::RewrittenFile::Result::Written) << file.error();
    ASSERT_EQ(kv::read_file_bytes(path), bytes) << i;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (i == 0) {
      inode = st.st_ino;
      mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    }
    EXPECT_EQ(st.st_ino, inode);  // rewritten in place, never replaced
  }
  EXPECT_EQ(names_in(dir), std::set<std::string>{"log.txt"});
}

// What another user could have put at the name is refused, for good, and nothing is written.
TEST(RewrittenFile, RefusesWhatCouldHaveBeenPlanted) {
  struct Case {
    const char *what;
    void (*plant)(const std::string &dir);
    bool needs_root;
  } cases[] = {
      {"link to a file", [](const std::string &d) { ::symlink((d + "victim").c_str(), (d + "log.txt").c_str()); },
       false},
      {"dangling link", [](const std::string &d) { ::symlink((d + "created").c_str(), (d + "log.txt").c_str()); },
       false},
      {"fifo", [](const std::string &d) { ::mkfifo((d + "log.txt").c_str(), 0666); }, false},
      {"hard link", [](const std::string &d) { ::link((d + "victim").c_str(), (d + "log.txt").c_str()); }, false},
      {"another user's file",
       [](const std::string &d) {
         put(d + "log.txt", "theirs");
         ::chown((d + "log.txt").c_str(), kNobody, kNobody);
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string dir = scratch();
    put(dir + "victim", "keep");
    c.plant(dir);
    kv::RewrittenFile file;
    EXPECT_EQ(file.rewrite(dir + "log.txt", "line\r\n"), kv::RewrittenFile::Result::Failed);
    EXPECT_FALSE(file.error().empty());
    EXPECT_EQ(file.rewrite(dir + "log.txt", "line\r\n"), kv::RewrittenFile::Result::Failed);
    EXPECT_EQ(kv::read_file_bytes(dir + "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir + "created"));
    if (fs::is_regular_file(dir + "log.txt") && !fs::is_symlink(dir + "log.txt")) {
      EXPECT_NE(kv::read_file_bytes(dir + "log.txt"), "line\r\n");
    }
  }
}

// A rewrite that cannot have the room it needs fails before it touches the file: the former content
// stands whole, and the next write that fits goes through. Each case runs in a child process.
TEST(RewrittenFile, WriteWithoutRoomLeavesTheFileAsItWas) {
  enum class Limit { FileSize, FullDisk };
  for (Limit limit : {Limit::FileSize, Limit::FullDisk}) {
    SCOPED_TRACE(limit == Limit::FileSize ? "file-size limit" : "a full 64 KB file system");
    const std::string dir = scratch();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (limit == Limit::FullDisk) {
        // A small file system of its own, seen by this process only and gone with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
          _exit(77);
      } else {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1 << 16, 1 << 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      std::string old;
      for (int i = 0; i < 100; ++i) old += "09:00:00:00 - line " + std::to_string(i) + "\r\n";
      kv::RewrittenFile file;
      if (file.rewrite(dir + "log.txt", old) != kv::RewrittenFile::Result::Written) _exit(1);
      if (file.rewrite(dir + "log.txt", std::string(1 << 20, 'x')) != kv::RewrittenFile::Result::Failed) _exit(2);
      if (file.error().find("left as it was") == std::string::npos) _exit(3);
      if (kv::read_file_bytes(dir + "log.txt") != old) _exit(4);
      if (names_in(dir) != std::set<std::string>{"log.txt"}) _exit(5);
      if (file.rewrite(dir + "log.txt", "short\r\n") != kv::RewrittenFile::Result::Written) _exit(6);
      _exit(kv::read_file_bytes(dir + "log.txt") == "short\r\n" ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) {
      std::printf("no private mount namespace here: the full file system is not tried\n");
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(RewrittenFile, SkipsWhileAnotherHoldsTheLock) {
  const std::string dir = scratch();
  const std::string path = dir + "log.txt";
  kv::RewrittenFile file;
  ASSERT_EQ(file.rewrite(path, "mine\r\n"), kv::RewrittenFile::Result::Written);
  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // another open file: another lock owner
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(file.rewrite(path, "again\r\n"), kv::RewrittenFile::Result::Busy);
  EXPECT_EQ(kv::read_file_bytes(path), "mine\r\n");
  ::close(other);
  EXPECT_EQ(file.rewrite(path, "again\r\n"), kv::RewrittenFile::Result::Written);
  EXPECT_EQ(kv::read_file_bytes(path), "again\r\n");
}

}  // namespace
