// The configuration reader: registry cache first, then the ini file; the plain ini reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/program.h"
#include "platform/registry.h"
#include "platform/stringlist.h"
#include "shared/Funciones.h"
#include "shared/InifilesX.h"
#include "support/scratch.h"

namespace {

class GetIni : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = kvtest::make_scratch_dir("get_ini-" + name);
    win_ = dir_ + "windows";
    work_ = dir_ + "work";
    std::filesystem::create_directories(win_);
    std::filesystem::create_directories(work_);
    ::setenv("KV_REGISTRY_DIR", (dir_ + "registry").c_str(), 1);
    ::setenv("WINDIR", win_.c_str(), 1);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    kv::set_program(kv::Program::Auditorias);
  }
  void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  // The cached value, or "<none>" when the registry lacks it.
  std::string cached(const std::string &base, const std::string &grupo, const std::string &clave) {
    kv::TRegistry reg;
    if (!reg.OpenKeyReadOnly("Software\\Korvantel\\" + base + "\\Ini\\" + grupo)) return "<no key>";
    return reg.ValueExists(clave) ? reg.ReadString(clave) : "<none>";
  }

  std::string dir_, win_, work_;
  std::filesystem::path old_cwd_;
};

TEST_F(GetIni, RegistryValueWinsOverTheFile) {
  write("ZOBRIN.INI", "[CONFIG]\nUSER=from-file\n");
  kv::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\ZOBRIN\\Ini\\CONFIG", true));
  reg.WriteString("USER", "from-registry");
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "from-registry");
}

TEST_F(GetIni, FileValueIsFoundIgnoringCaseAndCached) {
  write("ZOBRIN.INI", "user=before\n[config]\nuser=abc\n");
  EXPECT_EQ(cached("ZOBRIN", "CONFIG", "USER"), "<no key>");
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "abc");
  EXPECT_EQ(cached("ZOBRIN", "CONFIG", "USER"), "abc");
  // From now on the registry answers, even when the file changes.
  write("ZOBRIN.INI", "[CONFIG]\nUSER=changed\n");
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "abc");
}

TEST_F(GetIni, FileCases) {
  struct Case {
    const char *file;
    const char *grupo;
    const char *clave;
    const char *value;
  } cases[] = {
      {"[A]\nk=1\n[B]\nx=2\n", "A", "x", "2"},           // later sections are walked too
      {" [CONFIG]\nUSER=abc\n", "CONFIG", "USER", ""},   // a blank before the section line
      {"[CONFIG] \nUSER=abc\n", "CONFIG", "USER", ""},   // and after it
      {"USER=abc\n[CONFIG]\n", "CONFIG", "USER", ""},    // lines before the section are no keys
      {"[CONFIG]\nUSER = abc\n", "CONFIG", "USER", "= abc"},
      {"[CONFIG]\nUSER=a=b \n", "CONFIG", "USER", "a=b "},  // untrimmed
      {"[CONFIG]\nUSERX=1\nUSER=2\n", "CONFIG", "USER", "2"},
      {"[CONFIG]\r\nUSER=crlf\r\n", "CONFIG", "USER", "crlf"},
      {"\xEF\xBB\xBF[CONFIG]\nUSER=A\xC3\xB1o\n", "CONFIG", "USER", "A\xC3\xB1o"},  // UTF-8 mark
      {"[CONFIG]\nUSER=A\xF1o\n", "CONFIG", "USER", "A\xC3\xB1o"},                  // ANSI code page
      {"[CONFIG]\n\"US\"ER=q\n", "CONFIG", "USER", "R=q"},  // quotes leave the key, not the value position
      {"", "CONFIG", "USER", ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string file = "case" + std::to_string(n++) + ".ini";
    write(file, c.file);
    EXPECT_EQ(Funciones::get_ini(file, c.grupo, c.clave), c.value) << c.file;
  }
}

TEST_F(GetIni, KeyLineWithoutEqualsGivesEmptyTextAndCachesIt) {
  write("ZOBRIN.INI", "[CONFIG]\nUSER\nUSER=later\n");
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "");
  EXPECT_EQ(cached("ZOBRIN", "CONFIG", "USER"), "");
  // The empty value counts as absent: the file is read again and the first match is still the bare key.
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "");
}

TEST_F(GetIni, MissingFileFallsBackToTheWindowsFolder) {
  write(win_ + "/ZOBRIN.INI", "[CONFIG]\nPASS=win\n");
  EXPECT_EQ(Funciones::get_ini(dir_ + "nowhere/ZOBRIN.INI", "CONFIG", "PASS"), "win");
  EXPECT_EQ(cached("ZOBRIN", "CONFIG", "PASS"), "win");
  EXPECT_EQ(Funciones::get_ini("OTHER.INI", "CONFIG", "PASS"), "");  // no file anywhere
  EXPECT_EQ(cached("OTHER", "CONFIG", "PASS"), "");  // the asked key is listed all the same
}

TEST_F(GetIni, EmptyFileNameMeansTheExecutablesIniFile) {
  const std::string exe = Funciones::exe_name();
  ASSERT_FALSE(exe.empty());
  write(win_ + "/" + exe + ".ini", "[S]\nK=windows\n");
  EXPECT_EQ(Funciones::get_ini("", "S", "K"), "windows");
  EXPECT_EQ(cached(exe, "S", "K"), "windows");
  write(work_ + "/" + exe + ".ini", "[S]\nJ=current\n");
  EXPECT_EQ(Funciones::get_ini("", "S", "J"), "current");
}

TEST_F(GetIni, CachedValueOfAnotherTypeRaises) {
  kv::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Korvantel\\ZOBRIN\\Ini\\CONFIG", true));
  reg.WriteInteger("USER", 5);
  EXPECT_THROW(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), kv::ERegistryException);
}

TEST_F(GetIni, UnwritableRegistryStillReadsTheFile) {
  ::setenv("KV_REGISTRY_DIR", "/proc/kv-no-such-folder", 1);
  write("ZOBRIN.INI", "[CONFIG]\nUSER=abc\n");
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "abc");
}

TEST_F(GetIni, TesavorinReadsThePlainIniFile) {
  kv::set_program(kv::Program::Tesavorin);
  write(win_ + "/ZOBRIN.INI", "[config]\n  user = \"abc\" \n");
  EXPECT_EQ(Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER"), "abc");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "registry"));  // no registry access
}

TEST_F(GetIni, PlainReader) {
  write(win_ + "/plain.ini",
        "; comment\n[Other]\nkey=other\n[ Sec ]\n  Key = \"quoted\" \nsingle='q'\nbare\nempty=\n[sec]\nkey2=second\n");
  struct Case {
    const char *grupo, *clave, *value;
  } cases[] = {
      {"SEC", "KEY", "quoted"}, {"sec", "single", "q"}, {"Sec", "empty", ""}, {"Sec", "bare", ""},
      {"Sec", "key2", ""},      // only the first section of a name is read
      {"Other", "key", "other"}, {"Missing", "key", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(InifilesX::get_ini("plain.ini", c.grupo, c.clave), c.value) << c.grupo << "/" << c.clave;
  // A path with a folder is read where it is.
  write(work_ + "/here.ini", "[S]\nK=here\n");
  EXPECT_EQ(InifilesX::get_ini("./here.ini", "S", "K"), "here");
  EXPECT_EQ(InifilesX::get_ini("here.ini", "S", "K"), "");  // a bare name lives in the Windows folder
  // An empty name: WINDIR, "/", the executable's ini name.
  write(win_ + "/" + Funciones::exe_name() + ".ini", "[S]\nK=exe\n");
  EXPECT_EQ(InifilesX::get_ini("", "S", "K"), "exe");
}

// A file that is there but cannot be read answers as a missing one; only it puts a line on standard
// error, naming the file.
TEST_F(GetIni, UnreadableFileAnswersEmptyAndSaysWhy) {
  std::filesystem::create_directory(work_ + "/FOLDER.INI");
  std::filesystem::create_directory(win_ + "/folder.ini");
  ASSERT_EQ(::mkfifo((work_ + "/FIFO.INI").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((win_ + "/fifo.ini").c_str(), 0600), 0);
  struct Case {
    bool plain;  // InifilesX::get_ini, else Funciones::get_ini
    std::string file;
    const char *line;  // what the line on standard error holds; none when null
  } cases[] = {
      {false, "MISSING.INI", nullptr},
      {true, "missing.ini", nullptr},
      {true, work_ + "/nowhere/missing.ini", nullptr},
      {false, "FOLDER.INI", "FOLDER.INI\" is a folder"},
      {true, "folder.ini", "folder.ini\": it is a folder"},
      {false, "FIFO.INI", "FIFO.INI\": not a regular file"},
      {true, "fifo.ini", "fifo.ini\": not a regular file"},
      {false, "/proc/self/mem", "mem\": Input/output error"},  // a read that fails
      {true, "/proc/self/mem", "mem\": Input/output error"},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    const std::string value =
        c.plain ? InifilesX::get_ini(c.file, "S", "K") : Funciones::get_ini(c.file, "S", "K");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, "") << c.file;
    if (!c.line) {
      EXPECT_EQ(err, "") << c.file;
      continue;
    }
    EXPECT_NE(err.find(c.line), std::string::npos) << c.file << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.file << ": " << err;
  }
}

// The unit's start-up: Tesavorin gets the text list and the flag only, and leaves the registry
// alone; auditorias also gets the process-wide HTTPS client, whose proxy set-up writes the registry.
TEST_F(GetIni, UnitStartUpPerProgram) {
  kv::set_program(kv::Program::Tesavorin);
  Funciones::initialization();
  ASSERT_NE(Funciones::log_de_la_aplicacion, nullptr);
  EXPECT_EQ(Funciones::log_de_la_aplicacion->Count(), 0);
  EXPECT_FALSE(Funciones::tiene_log);
  EXPECT_EQ(Funciones::cliente_https, nullptr);
  EXPECT_FALSE(std::filesystem::exists(kv::registry_hive_file(kv::HKey::CurrentUser)));

  kv::set_program(kv::Program::Auditorias);
  Funciones::initialization();
  EXPECT_NE(Funciones::cliente_https, nullptr);
  kv::TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Korvantel\\Proxy"));
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"HOST", "PORT", "AUTENTICATION", "USER", "PASS"}));
}

TEST_F(GetIni, WindowsFolder) {
  ::setenv("WINDIR", "/some/dir/", 1);
  EXPECT_EQ(Funciones::get_windows_dir(), "/some/dir");
  ::unsetenv("WINDIR");
  EXPECT_EQ(Funciones::get_windows_dir(), "/etc");
  ::setenv("WINDIR", "", 1);
  EXPECT_EQ(Funciones::get_windows_dir(), "/etc");
}

}  // namespace
