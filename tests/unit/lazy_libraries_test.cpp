// libodbc, libcurl and libxml2 are loaded on first use, not at every start of the programs: the
// programs do not depend on them at link time, and a library that cannot be loaded surfaces as the
// failure of the operation that needed it.
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dblayer/DBobj.h"
#include "platform/odbc.h"
#include "platform/xml.h"

namespace {

std::string run_output(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(LazyLibraries, ProgramsDoNotLoadOdbcHttpNorXmlLibrariesAtStart) {
  int checked = 0;
  for (const char *name : {"auditorias", "Tesavorin"}) {
    std::string program = std::string(KV_BINARY_DIR) + "/bin/" + name;
    if (!std::filesystem::exists(program)) continue;
    std::string libs = run_output("ldd '" + program + "' 2>&1");
    ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;  // ldd did read the program
    EXPECT_EQ(libs.find("libodbc"), std::string::npos) << name << ":\n" << libs;
    EXPECT_EQ(libs.find("libcurl"), std::string::npos) << name << ":\n" << libs;
    EXPECT_EQ(libs.find("libxml2"), std::string::npos) << name << ":\n" << libs;
    EXPECT_EQ(libs.find("libssl"), std::string::npos) << name << ":\n" << libs;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "the programs are not built";
}

// Runs `body` in a child process with a private mount namespace in which `library` is hidden behind
// an empty file before anything loaded it. `body` returns the child's exit status (0: as expected).
void run_without(const char *library, int (*body)()) {
  if (void *h = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(h);
    GTEST_SKIP() << library << " is already loaded in this process";
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    int hidden = 0;
    for (const char *dir : {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/lib/x86_64-linux-gnu",
                            "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"}) {
      char real[PATH_MAX];
      std::string lib = std::string(dir) + "/" + library;
      if (!::realpath(lib.c_str(), real)) continue;
      if (::mount("/dev/null", real, nullptr, MS_BIND, nullptr) == 0) ++hidden;
    }
    if (hidden == 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Parsing without the XML library raises EDOMParseError naming the library.
TEST(LazyLibraries, MissingXmlLibraryRaisesParseErrorNotACrash) {
  run_without("libxml2.so.2", [] {
    try {
      kv::TXMLDocument doc;
      doc.LoadFromXML("<a>x</a>");
      return 1;  // parsed without the library?
    } catch (const kv::EDOMParseError &e) {
      std::fprintf(stderr, "%s\n", e.what());
      return std::strstr(e.what(), "libxml2.so.2") ? 0 : 2;
    } catch (...) {
      return 3;
    }
  });
}

// Without the driver manager a connection fails as any other failed opening: a false result, and a
// reason that names the library.
TEST(LazyLibraries, MissingOdbcLibraryFailsTheConnection) {
  run_without("libodbc.so.2", [] {
    DBConn c;
    TDBParameters p;
    p.Alias = "kvdemo";
    p.Tipo = BDFireDac;
    if (c.Connect(p)) return 1;
    try {
      kv::TOdbcConnection raw(kv::TOdbcKind::FireDAC);
      raw.OpenDsn("kvdemo", "u", "p");
      return 2;
    } catch (const kv::TOdbcError &e) {
      std::fprintf(stderr, "%s\n", e.what());
      return std::strstr(e.what(), "libodbc.so.2") ? 0 : 3;
    } catch (...) {
      return 4;
    }
  });
}

}  // namespace
