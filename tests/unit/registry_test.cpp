// The registry store: keys and values, types, atomic writes shared by many processes.
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/fileio.h"
#include "platform/text.h"
#include "shared/HttpsClient.h"
#include "support/scratch.h"

using kv::HKey;
using kv::TRegistry;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kvtest::make_scratch_dir(std::string("registry-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("KV_REGISTRY_DIR", dir_.c_str(), 1);
  }
  std::string dir_;
};

TEST_F(RegistryTest, KeysAndValuesIgnoreCaseAndKeepTheirTypes) {
  TRegistry reg;
  EXPECT_FALSE(reg.OpenKeyReadOnly("Software\\Korvantel\\Proxy"));
  EXPECT_FALSE(reg.OpenKey("Software\\Korvantel\\Proxy", false));
  ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\Proxy", true));
  reg.WriteString("Host", "proxy.lan");
  reg.WriteInteger("Port", 3128);
  reg.WriteString("Note", "a \"quoted\" \\ text\r\nwith two lines\tand a tab");
  reg.CloseKey();

  TRegistry again;
  ASSERT_TRUE(again.OpenKeyReadOnly("\\SOFTWARE\\korvantel\\PROXY\\"));
  EXPECT_EQ(again.CurrentPath(), "Software\\Korvantel\\Proxy");
  EXPECT_EQ(again.ReadString("HOST"), "proxy.lan");
  EXPECT_EQ(again.ReadInteger("port"), 3128);
  EXPECT_EQ(again.ReadString("note"), "a \"quoted\" \\ text\r\nwith two lines\tand a tab");
  EXPECT_EQ(again.ReadString("missing"), "");
  EXPECT_THROW(again.ReadInteger("missing"), kv::ERegistryException);
  EXPECT_THROW(again.WriteString("HOST", "x"), kv::ERegistryException);  // read only

  try {
    again.ReadString("PORT");
    FAIL() << "an integer read as a string must raise";
  } catch (const kv::ERegistryException &e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'PORT'");
  }
  EXPECT_THROW(again.ReadInteger("HOST"), kv::ERegistryException);

  ASSERT_TRUE(again.OpenKey("Software", false));
  EXPECT_EQ(again.GetKeyNames(), std::vector<std::string>{"Korvantel"});
  EXPECT_TRUE(again.KeyExists("software\\KORVANTEL"));
  EXPECT_FALSE(again.KeyExists("Software\\Other"));
}

TEST_F(RegistryTest, HivesAreSeparateFiles) {
  TRegistry hkcu(HKey::CurrentUser), hklm(HKey::LocalMachine);
  ASSERT_TRUE(hklm.OpenKey("SOFTWARE\\Clients\\Mail\\Thunderbird", true));
  EXPECT_FALSE(hkcu.OpenKey("SOFTWARE\\Clients\\Mail", false));
  ASSERT_TRUE(hklm.OpenKey("SOFTWARE\\Clients\\Mail", false));
  EXPECT_EQ(hklm.GetKeyNames(), std::vector<std::string>{"Thunderbird"});
  EXPECT_TRUE(std::filesystem::exists(kv::registry_hive_file(HKey::LocalMachine)));
  EXPECT_FALSE(std::filesystem::exists(kv::registry_hive_file(HKey::CurrentUser)));
}

TEST_F(RegistryTest, WritingWhatIsThereWritesNothing) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("A\\B", true));
  reg.WriteString("S", "v");
  reg.WriteInteger("N", 7);
  const std::string file = kv::registry_hive_file(HKey::CurrentUser);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);  // it may hold a proxy password

  TRegistry other;
  ASSERT_TRUE(other.OpenKey("a\\b", true));
  other.WriteString("s", "v");
  other.WriteInteger("n", 7);
  EXPECT_FALSE(other.WriteStringIfMissing("S", "other"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // never replaced by a rename

  // A value written again keeps the name it was created with; another type replaces it.
  other.WriteInteger("s", 1);
  TRegistry check;
  ASSERT_TRUE(check.OpenKeyReadOnly("A\\B"));
  EXPECT_EQ(check.GetValueNames(), (std::vector<std::string>{"S", "N"}));
  EXPECT_EQ(check.GetDataType("S"), kv::TRegDataType::rdInteger);
}

TEST_F(RegistryTest, WriteIfMissingLooksAtTheFileAsItIsNow) {
  TRegistry first, second;
  ASSERT_TRUE(first.OpenKey("K", true));
  ASSERT_TRUE(second.OpenKey("K", true));  // its snapshot lacks HOST
  first.WriteString("HOST", "set.by.admin");
  EXPECT_FALSE(second.WriteStringIfMissing("HOST", ""));
  EXPECT_EQ(second.ReadString("HOST"), "set.by.admin");
}

TEST_F(RegistryTest, DamagedLinesAreSkipped) {
  ASSERT_TRUE(kv::write_file_atomic(kv::registry_hive_file(HKey::CurrentUser),
                                    "[K]\n\"A\"=\"1\"\ngarbage\n\"B\"=dword:zz\n\"C\"=dword:0000000a\n\"D\"=\"open\n"));
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("K"));
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(reg.ReadInteger("C"), 10);
}

TEST_F(RegistryTest, UnwritableStoreFailsToCreateButDoesNotThrow) {
  ::setenv("KV_REGISTRY_DIR", "/proc/kv-no-such-folder", 1);
  TRegistry reg;
  EXPECT_FALSE(reg.OpenKey("Software\\Korvantel\\Proxy", true));
  EXPECT_FALSE(reg.OpenKeyReadOnly("Software"));
  THttpsClient client;  // connects directly
  EXPECT_FALSE(client.UseHTTPProxy());
}

// Runs `body` in a child process and gives its exit code (-1 when it did not exit) and its standard
// error. With `as_nobody` (when root) the child first drops to the user nobody.
std::pair<int, std::string> in_child(const std::string &dir, bool as_nobody, int (*body)()) {
  const std::string err_file = dir + "child-stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, 2);
    if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string err = kv::read_file_bytes(err_file);
  std::filesystem::remove(err_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// A hive file that is there but cannot be read keeps its bytes: the program starts (its HTTPS
// client connects directly), no key can be created, and standard error says why, once.
TEST_F(RegistryTest, HiveThatCannotBeReadIsLeftAsItIs) {
  const std::string hive = kv::registry_hive_file(HKey::CurrentUser);
  const std::string admin = "; kv registry store\n[Software\\Korvantel\\Proxy]\n\"HOST\"=\"proxy.lan\"\n";
  struct Case {
    const char *what;
    bool as_nobody;
  } cases[] = {{"file without read permission", true}, {"folder in its place", false}, {"fifo in its place", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(hive);
    if (c.as_nobody) {
      ASSERT_TRUE(kv::write_file_atomic(hive, admin));
      ::chmod(hive.c_str(), 0);
      if (::geteuid() == 0) {
        // As root every file is readable: the child runs as the file's owner without that right.
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(hive.c_str(), 65534, 65534), 0);
      }
    } else if (std::string(c.what).find("folder") != std::string::npos) {
      std::filesystem::create_directory(hive);
    } else {
      ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0);
    }
    auto [rc, err] = in_child(dir_, c.as_nobody, [] {
      THttpsClient client;
      if (client.UseHTTPProxy()) return 2;
      TRegistry reg;
      if (reg.OpenKey("Software\\Korvantel\\Proxy", true)) return 3;
      if (reg.OpenKeyReadOnly("Software\\Korvantel\\Proxy")) return 4;
      return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kv::split_lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("cannot read " + hive), std::string::npos) << err;
    if (c.as_nobody) {
      ::chmod(hive.c_str(), 0600);
      EXPECT_EQ(kv::read_file_bytes(hive), admin);
    } else {
      struct stat st {};
      ASSERT_EQ(::lstat(hive.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
    }
  }
}

// A link planted at the hive's name is replaced by the store's own file, never written through.
TEST_F(RegistryTest, LinkAtTheHiveNameIsNotWrittenThrough) {
  // Its content reads as a hive (a comment), so the store does write.
  ASSERT_TRUE(kv::write_file_atomic(dir_ + "victim", "; not a hive\n"));
  ASSERT_EQ(::symlink((dir_ + "victim").c_str(), kv::registry_hive_file(HKey::CurrentUser).c_str()), 0);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("V", "x");
  EXPECT_EQ(kv::read_file_bytes(dir_ + "victim"), "; not a hive\n");
  EXPECT_FALSE(std::filesystem::is_symlink(kv::registry_hive_file(HKey::CurrentUser)));
}

// Many processes that start at once each construct an HTTPS client, whose proxy set-up writes the
// missing values: the store ends well-formed, with the key and its five values, written once each.
TEST_F(RegistryTest, ProcessesStartingAtOnceLeaveOneWellFormedStore) {
  constexpr int kProcesses = 40;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // released together when the pipe closes
      int rc = 0;
      try {
        THttpsClient client;
        TRegistry reg;
        if (!reg.OpenKeyReadOnly("Software\\Korvantel\\Proxy")) rc = 2;
        else if (reg.GetValueNames().size() != 5) rc = 3;
      } catch (...) {
        rc = 4;
      }
      _exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  const std::string text = kv::read_file_bytes(kv::registry_hive_file(HKey::CurrentUser));
  EXPECT_EQ(text,
            "; kv registry store\n[]\n[Software]\n[Software\\Korvantel]\n[Software\\Korvantel\\Proxy]\n"
            "\"HOST\"=\"\"\n\"PORT\"=dword:00000000\n\"AUTENTICATION\"=dword:00000000\n\"USER\"=\"\"\n"
            "\"PASS\"=\"\"\n");
  // No temporary file is left behind.
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);  // the hive and its lock file
}

// Runs the warehouse program once, as the web server would for "GET /", with the store in `dir`.
// Its proxy set-up reads the proxy key and writes the values that are missing. Gives its standard
// error; skips the test when the program is not built.
std::string run_program(const std::string &dir) {
  const std::string built = std::string(KV_BINARY_DIR) + "/bin/auditorias";
  if (!std::filesystem::exists(built)) return "not built";
  // A copy beside its own site.cfg, as it is deployed, so that standard error holds only the store's lines.
  const std::string program = dir + "auditorias";
  std::filesystem::copy_file(built, program, std::filesystem::copy_options::overwrite_existing);
  kv::write_file_atomic(dir + "site.cfg", "DBALIASDEPOSITO=kvnone\r\nDBALIAS=kvnone\r\nDBACCESOADATOS=\r\nDIRWS=\r\nCARGARPACKING=N\r\n");
  std::vector<std::string> env{"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "PATH_INFO=/",
                               "SCRIPT_NAME=/cgi-bin/auditorias", "QUERY_STRING=", "KV_LOG_FILE=" + dir + "log.txt",
                               "KV_REGISTRY_DIR=" + dir, "HOME=" + dir, "PATH=/usr/bin:/bin"};
  for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char *v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string err_file = dir + "program-stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string err = kv::read_file_bytes(err_file);
  std::filesystem::remove(err_file);
  return err;
}

const char kProxy[] = "Software\\Korvantel\\Proxy";

// A hive with a line the store cannot read is left byte for byte, by the program and by writes in
// the process, which run on the lines that could be read; standard error names the file and the
// first such line, once.
TEST_F(RegistryTest, HiveWithALineThatCannotBeReadIsNeverWritten) {
  const std::string head = "; kv registry store\n[Software\\Korvantel\\Proxy]\n\"HOST\"=\"proxy.lan\"\n";
  std::string noise(4096, '\0');
  std::mt19937 random(15);
  for (char &c : noise) c = static_cast<char>(random());
  struct Case {
    const char *what;
    std::string bytes;
    int line;  // 0: where the random bytes have it
    bool host_read;
  } cases[] = {
      {"last line cut inside a text", head + "\"PASS\"=\"secr", 4, true},
      {"last line cut inside a number", head + "\"PORT\"=dword:00000c", 4, true},
      {"a bad line in the middle", head + "\"PORT\"=hex:01\n\"PASS\"=\"secret\"\n", 4, true},
      {"a key line without its bracket", "[Software\\Korvantel\\Proxy\n\"HOST\"=\"proxy.lan\"\n", 1, false},
      {"random bytes", noise, 0, false},
  };
  const std::string hive = kv::registry_hive_file(HKey::CurrentUser);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kv::write_file_atomic(hive, c.bytes));
    const std::string err = run_program(dir_);
    if (err == "not built") GTEST_SKIP() << "the program is not built";
    EXPECT_EQ(kv::read_file_bytes(hive), c.bytes);
    ASSERT_EQ(kv::split_lines(err).size(), 1u) << err;
    const std::string where = hive + " at line " + (c.line ? std::to_string(c.line) : "");
    EXPECT_NE(err.find(where), std::string::npos) << err;

    TRegistry reg;
    if (c.host_read) {
      ASSERT_TRUE(reg.OpenKeyReadOnly(kProxy));
      EXPECT_EQ(reg.ReadString("HOST"), "proxy.lan");
    }
    // Keys and values are made in memory: the open key sees them, the file does not change.
    ASSERT_TRUE(reg.OpenKey(kProxy, true));
    EXPECT_TRUE(reg.WriteStringIfMissing("USER", "admin"));
    reg.WriteInteger("PORT", 3128);
    EXPECT_EQ(reg.ReadString("USER"), "admin");
    EXPECT_EQ(reg.ReadInteger("PORT"), 3128);
    EXPECT_TRUE(reg.DeleteValue("USER"));
    EXPECT_EQ(kv::read_file_bytes(hive), c.bytes);
  }
}

// What a hand-written file carries besides the store's own form is read; the program's write of the
// missing proxy values keeps the administrator's values and comments.
TEST_F(RegistryTest, HandWrittenFileIsReadAndKeepsWhatItHeld) {
  const std::string hive = kv::registry_hive_file(HKey::CurrentUser);
  ASSERT_TRUE(kv::write_file_atomic(hive,
                                    "; proxy of the office, set by hand\r\n"
                                    "\r\n"
                                    "  [ Software \\ Korvantel\\Proxy ]  \r\n"
                                    "\t\"HOST\" = \"proxy.corp\"\r\n"
                                    "; the port of the proxy\r\n"
                                    "\"PORT\"\t=\tdword:00000c38 \r\n"
                                    "   \r\n"));
  const std::string err = run_program(dir_);
  if (err == "not built") GTEST_SKIP() << "the program is not built";
  EXPECT_EQ(err, "");
  EXPECT_EQ(kv::read_file_bytes(hive),
            "; kv registry store\n"
            "; proxy of the office, set by hand\n"
            "[Software\\Korvantel\\Proxy]\n"
            "\"HOST\"=\"proxy.corp\"\n"
            "; the port of the proxy\n"
            "\"PORT\"=dword:00000c38\n"
            "\"AUTENTICATION\"=dword:00000000\n"
            "\"USER\"=\"\"\n"
            "\"PASS\"=\"\"\n");
}

// A write clears the temporary files that killed writers left beside its hive once they are a
// minute old, and nothing else.
TEST_F(RegistryTest, WriteRemovesOldTemporaryFilesOfItsHive) {
  const std::string hive = kv::registry_hive_file(HKey::CurrentUser);
  const std::string other = kv::registry_hive_file(HKey::LocalMachine);
  const struct {
    std::string name;
    bool old, removed;
  } files[] = {
      {hive + ".tmp.0123456789ab", true, true},  {hive + ".tmp.ba9876543210", false, false},
      {other + ".tmp.0123456789ab", true, false}, {hive + ".tmp.0123456789abc", true, false},
      {hive + ".tmp.notours12345", true, false},  {hive + ".tmp.0123456789AB", true, false},
  };
  for (const auto &f : files) {
    ASSERT_TRUE(kv::write_file_atomic(f.name, "left by a killed writer"));
    if (f.old) {
      const timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, f.name.c_str(), times, 0), 0);
    }
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("V", "x");
  for (const auto &f : files) EXPECT_EQ(std::filesystem::exists(f.name), !f.removed) << f.name;
}

// A store that is only read clears them too, on the first opening of each hive in a process, as
// long as no writer holds the hive's lock; links, folders and young files of that name stay.
TEST_F(RegistryTest, OpeningRemovesOldTemporaryFilesOfItsHive) {
  const std::string hive = kv::registry_hive_file(HKey::CurrentUser);
  const std::string other = kv::registry_hive_file(HKey::LocalMachine);
  ASSERT_TRUE(kv::write_file_atomic(hive, "; kv registry store\n[K]\n\"V\"=\"x\"\n"));
  const kv::UniqueFd lock(::open((dir_ + "HKEY_CURRENT_USER.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_GE(lock.get(), 0);
  ASSERT_TRUE(kv::write_file_atomic(dir_ + "outside", "not ours"));
  const auto make_old = [](const std::string &name) {
    const timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  const std::string old_file = hive + ".tmp.0123456789ab", young_file = hive + ".tmp.ba9876543210";
  const std::string other_file = other + ".tmp.0123456789ab", link = hive + ".tmp.00000000000a";
  const std::string folder = hive + ".tmp.00000000000b";
  for (const auto &f : {old_file, young_file, other_file}) ASSERT_TRUE(kv::write_file_atomic(f, "left"));
  ASSERT_EQ(::symlink((dir_ + "outside").c_str(), link.c_str()), 0);
  std::filesystem::create_directory(folder);
  for (const auto &f : {old_file, other_file, link, folder}) make_old(f);

  // A writer holds the lock: its own write clears them, the reader leaves them be.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("K"));
  EXPECT_TRUE(std::filesystem::exists(old_file));
  ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);

  EXPECT_TRUE(reg.KeyExists("K"));
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(young_file));
  EXPECT_TRUE(std::filesystem::exists(other_file));  // that hive was not opened
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(kv::read_file_bytes(dir_ + "outside"), "not ours");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(reg.ReadString("V"), "x");

  // Reading a store that is not there creates nothing.
  ::setenv("KV_REGISTRY_DIR", (dir_ + "none").c_str(), 1);
  EXPECT_FALSE(TRegistry().OpenKeyReadOnly("K"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "none"));
}

}  // namespace
