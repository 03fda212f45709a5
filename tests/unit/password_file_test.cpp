// A password read from the file that a setting names: what the password is, and the file's rules.
// (A login whose file breaks them: odbc_connect_failure_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dblayer/DBobj.h"
#include "platform/settings.h"
#include "support/scratch.h"

namespace {

constexpr uid_t kNobody = 65534;
const char *const kValueVar = "KV_DB_DEFAULT_PASSWORD";
const char *const kFileVar = "KV_DB_DEFAULT_PASSWORD_FILE";

// Sets the two variables of the administrator's password for a scope, and restores them after.
class PasswordVars {
 public:
  PasswordVars(const char *value, const std::string &file) {
    for (const char *name : {kValueVar, kFileVar}) {
      const char *v = std::getenv(name);
      saved_.push_back(v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string()));
    }
    set(kValueVar, value);
    set(kFileVar, file.empty() ? nullptr : file.c_str());
  }
  ~PasswordVars() {
    set(kValueVar, saved_[0].first ? saved_[0].second.c_str() : nullptr);
    set(kFileVar, saved_[1].first ? saved_[1].second.c_str() : nullptr);
  }

 private:
  static void set(const char *name, const char *v) {
    if (v) ::setenv(name, v, 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<bool, std::string>> saved_;
};

std::string write_file(const std::string &path, const std::string &content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(PasswordFile, ContentAndRules) {
  const std::string dir = kvtest::make_scratch_dir("password-file");
  // Texts that web servers' configurations would read as their own syntax reach the program as written.
  const std::string odd = " $host ${A} ${APACHE_RUN_USER} \"dq\" 'sq' `id` \\x\\ ;#% ";
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    std::string value;  // the password, or, when `fault` is set, nothing
    std::string fault;  // a part of the fault line
  };
  const Case cases[] = {
      {"lf", "Secret1\n", 0600, "Secret1", ""},
      {"crlf", "Secret1\r\n", 0400, "Secret1", ""},
      {"no-end", "Secret1", 0600, "Secret1", ""},
      {"two-ends", "Secret1\n\n", 0600, "Secret1\n", ""},
      {"cr-only", "Secret1\r", 0600, "Secret1\r", ""},
      {"odd", odd + "\n", 0600, odd, ""},
      {"group", "Secret1\n", 0640, "", " grants its group or others access (mode 640): it must be mode 600 or 400"},
      {"others", "Secret1\n", 0604, "", "(mode 604)"},
      {"empty", "", 0600, "", " holds no password"},
      {"only-end", "\r\n", 0600, "", " holds no password"},
      {"nul", std::string("Secret1\0tail\n", 13), 0600, "", " holds a NUL byte"},
      {"longest", std::string(4096, 'k'), 0600, std::string(4096, 'k'), ""},
      {"too-long", std::string(4097, 'k'), 0600, "", " holds more than 4096 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(dir + c.name, c.content, c.mode);
    PasswordVars vars("FromTheVariable", path);
    const kv::SecretSetting s = DBobj::default_password();
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.origin, kFileVar);
    if (c.fault.empty()) {
      EXPECT_EQ(s.fault, "");
    } else {
      EXPECT_EQ(s.fault.rfind(std::string(kFileVar) + ": " + path, 0), 0u) << s.fault;
      EXPECT_NE(s.fault.find(c.fault), std::string::npos) << s.fault;
      EXPECT_EQ(s.fault.find("Secret1"), std::string::npos) << s.fault;
    }
  }

  // No file, a folder, and a file of another user.
  {
    PasswordVars vars(nullptr, dir + "missing");
    EXPECT_EQ(DBobj::default_password().fault, std::string(kFileVar) + ": cannot open " + dir +
                                                    "missing: No such file or directory");
  }
  {
    PasswordVars vars(nullptr, dir);
    EXPECT_EQ(DBobj::default_password().fault, std::string(kFileVar) + ": " + dir + " is not a regular file");
  }
  if (::geteuid() == 0) {
    const std::string path = write_file(dir + "nobodys", "Secret1\n", 0600);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    PasswordVars vars(nullptr, path);
    const kv::SecretSetting s = DBobj::default_password();
    EXPECT_EQ(s.value, "");
    EXPECT_EQ(s.fault, std::string(kFileVar) + ": " + path +
                           " belongs to nobody (uid 65534), not to root (uid 0), the user this program runs as");
  }

  // Without the file setting, the variable holds, and its default without either.
  {
    PasswordVars vars("FromTheVariable", "");
    const kv::SecretSetting s = DBobj::default_password();
    EXPECT_EQ(s.value, "FromTheVariable");
    EXPECT_EQ(s.origin, kValueVar);
    EXPECT_EQ(s.fault, "");
  }
  {
    PasswordVars vars(nullptr, "");
    const kv::SecretSetting s = DBobj::default_password();
    EXPECT_EQ(s.value, "plumvine4");
    EXPECT_EQ(s.origin, "the built-in default of KV_DB_DEFAULT_PASSWORD");
  }
}

}  // namespace
