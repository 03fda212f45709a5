// The mail client: registered programs and the remembered choice in the registry store, the
// hand-off to the mail program through xdg-email (a recording stand-in on PATH), and Outlook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/mapi.h"
#include "platform/registry.h"
#include "shared/Obj_MapiMail.h"
#include "support/scratch.h"

using namespace Obj_MapiMail;

namespace {

// Each test gets a scratch registry and a script named xdg-email placed first on PATH. The script
// writes each argument followed by a NUL to the log file and exits with KV_TEST_XDG_EXIT.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = kvtest::make_scratch_dir(std::string("mail-") + info->name());
    setenv("KV_REGISTRY_DIR", (dir_ + "registry").c_str(), 1);
    bin_ = dir_ + "bin";
    mkdir(bin_.c_str(), 0755);
    // The log file exists only once the script has run; xdg_called relies on that.
    log_ = dir_ + "xdg-email.args";
    // Records its arguments NUL-separated; exits with KV_TEST_XDG_EXIT (0 by default).
    const std::string script = bin_ + "/xdg-email";
    // ": >" empties the log, so each run records only its own arguments.
    std::ofstream(script) << "#!/bin/sh\n"
                             ": > \"$KV_TEST_XDG_LOG\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$KV_TEST_XDG_LOG\"; done\n"
                             "echo 'xdg-email stand-in: message opened'\n"
                             "exit ${KV_TEST_XDG_EXIT:-0}\n";
    chmod(script.c_str(), 0755);
    // Falls back to a fixed PATH when none is set, so TearDown always has a value to restore.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    setenv("KV_TEST_XDG_LOG", log_.c_str(), 1);
    unsetenv("KV_TEST_XDG_EXIT");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KV_TEST_XDG_EXIT");
  }

  // Creates one empty key per name under Clients\Mail in LocalMachine; the mail client lists these
  // key names as the registered programs.
  static void register_programs(const std::vector<std::string> &names) {
    for (const auto &n : names) {
      kv::TRegistry reg(kv::HKey::LocalMachine);
      ASSERT_TRUE(reg.OpenKey("SOFTWARE\\Clients\\Mail\\" + n, true));
    }
  }

  // True once the script has written its log, that is, once the hand-off ran.
  bool xdg_called() const { return std::ifstream(log_).good(); }
  // Splits the log at each NUL, so arguments with spaces, quotes or line breaks come back exactly
  // as passed.
  std::vector<std::string> xdg_args() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  std::string dir_, bin_, log_, old_path_;
};

TEST(MailCollections, AddMailAndAddAttachment) {
  TRecipients r;
  // An empty address is dropped even when it has a name.
  r.AddMail("", "Nadie");
  EXPECT_EQ(r.Count(), 0);
  // Address and name are trimmed, and an empty name takes the address.
  r.AddMail("  ana@x.com ", "  Ana Pérez ");
  r.AddMail(" bob@x.com ", "");
  // An address of blanks only is kept, trimmed to "".
  r.AddMail("   ", "Blancos");
  ASSERT_EQ(r.Count(), 3);
  EXPECT_EQ(r.get_item(0).email, "ana@x.com");
  EXPECT_EQ(r.get_item(0).Name, "Ana Pérez");
  EXPECT_EQ(r.get_item(1).email, "bob@x.com");
  EXPECT_EQ(r.get_item(1).Name, "bob@x.com");
  EXPECT_EQ(r.get_item(2).email, "");
  EXPECT_EQ(r.get_item(2).Name, "Blancos");

  TAttachments a;
  // The file name is kept untrimmed, and an empty display name takes the file name.
  a.AddAttachment("/tmp/a b.pdf", "");
  a.AddAttachment(" /tmp/c.txt ", "Informe");
  ASSERT_EQ(a.Count(), 2);
  EXPECT_EQ(a.get_item(0).DisplayName, "/tmp/a b.pdf");
  EXPECT_EQ(a.get_item(1).FileName, " /tmp/c.txt ");
  EXPECT_EQ(a.get_item(1).DisplayName, "Informe");
}

TEST(MailRegistry, ProgramKey) {
  const std::map<std::string, std::string> cases = {
      {"/opt/bin/MOTREL", "PELUNO"},   {"/opt/bin/motrel.exe", "PELUNO"}, {"/x/MoTrEl", "PELUNO"},
      {"/x.y/auditorias", "auditorias"}, {"/srv/Tesavorin.exe", "Tesavorin"}, {"/x/motrel2", "motrel2"},
  };
  // program_key takes the file name without its directory and ".exe". Any casing of motrel maps to
  // PELUNO; other names, including motrel2, are kept as they are.
  for (const auto &[path, key] : cases) EXPECT_EQ(program_key(path), key) << path;
  // With no argument the running program is used, which is this test binary.
  EXPECT_EQ(program_key(), "mail_test");
}

TEST_F(MailTest, GetRegAndSetRegUseTheProgramKey) {
  EXPECT_EQ(get_reg("MailClient"), "");
  // get_reg does not create the key.
  EXPECT_FALSE(kv::TRegistry(kv::HKey::CurrentUser).KeyExists("Software\\Korvantel\\mail_test"));
  // set_reg creates the key under CurrentUser in Software\Korvantel\<program key>.
  set_reg("MailClient", "Evolution");
  EXPECT_EQ(get_reg("MailClient"), "Evolution");
  kv::TRegistry reg(kv::HKey::CurrentUser);
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Korvantel\\mail_test"));
  EXPECT_EQ(reg.ReadString("MailClient"), "Evolution");
}

TEST_F(MailTest, RemembersTheChoiceIgnoringCase) {
  register_programs({"Mozilla Thunderbird", "Evolution", "Claws"});
  set_reg("MailClient", "EVOLUTION");
  TMailClient m;
  kv::TComboBox combo;
  combo.Items.Add("stale");
  // The combo is cleared first, so "stale" is gone. The registered programs are listed, and the
  // remembered one is selected by a case-insensitive match, shown with its registered spelling.
  m.Cargo_Combo_Programas(combo);
  ASSERT_EQ(combo.Items.Count(), 3);
  ASSERT_GE(combo.ItemIndex, 0);
  EXPECT_EQ(combo.Items[combo.ItemIndex], "Evolution");

  // Choosing another program remembers it for the next client.
  const int claws = combo.Items.IndexOf("Claws");
  ASSERT_GE(claws, 0);
  // Choosing an item stores it through set_reg at once, so the next client selects it.
  combo.Choose(claws);
  EXPECT_EQ(get_reg("MailClient"), "Claws");
  TMailClient next;
  kv::TComboBox combo2;
  next.Cargo_Combo_Programas(combo2);
  EXPECT_EQ(combo2.Items[combo2.ItemIndex], "Claws");
}

TEST_F(MailTest, ForgottenProgramFallsBackToTheFirst) {
  register_programs({"Evolution", "Claws"});
  set_reg("MailClient", "Outlook Express");
  TMailClient m;
  kv::TComboBox combo;
  m.Cargo_Combo_Programas(combo);
  // An unknown remembered name selects the first program but leaves the stored value as it is.
  EXPECT_EQ(combo.ItemIndex, 0);
  EXPECT_EQ(get_reg("MailClient"), "Outlook Express");  // kept until the user chooses again
  // The first program goes through the hand-off.
  m.MailTo().AddMail("a@x.com", "");
  // Send uses the selected program; a program other than Outlook goes through xdg-email.
  EXPECT_TRUE(m.Send());
  EXPECT_TRUE(xdg_called());
}

TEST_F(MailTest, NoRegisteredProgram) {
  TMailClient m;
  kv::TComboBox combo;
  m.Cargo_Combo_Programas(combo);
  EXPECT_EQ(combo.Items.Count(), 0);
  // With nothing registered, the combo stays empty with ItemIndex -1.
  EXPECT_EQ(combo.ItemIndex, -1);
  m.MailTo().AddMail("a@x.com", "");
  ::testing::internal::CaptureStderr();
  // Send then returns false and writes this message to stderr instead of starting the hand-off.
  EXPECT_FALSE(m.Send());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Falta definir el cliente de correo a utilizar (Outlook, Hotmail, Thunderbird, etc)"),
            std::string::npos);
  EXPECT_FALSE(xdg_called());
}

TEST_F(MailTest, HandOffCarriesTheMessage) {
  register_programs({"Mozilla Thunderbird"});
  const std::string f1 = dir_ + "informe final.pdf", f2 = dir_ + "datos.csv";
  std::ofstream(f1) << "x";
  std::ofstream(f2) << "y";
  TMailClient m;
  // Outside text that a shell would interpret, and an address dressed as an option.
  m.MailTo().AddMail(" ana@x.com ", "Ana");
  // An address starting with "--" would act as an option if it were passed on its own.
  m.MailTo().AddMail("--attach=/etc/passwd", "");
  m.MailTo().AddMail("pé rez@x.com", "");
  m.MailCC().AddMail("cc@x.com", "Copia");
  m.MailBCC().AddMail("bcc@x.com", "");
  m.MailBCC().AddMail("  ", "");  // an empty address is not handed over
  m.AttachmentFiles().AddAttachment(f1, "Informe");
  m.AttachmentFiles().AddAttachment(f2, "");
  m.SetSubject("Stock $(touch /tmp/pwned); `id` 'q' \"dq\"");
  m.Body().Add("Línea 1");
  m.Body().Add("--subject x");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(m.Send());
  // The script's echo does not reach this process's stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Expected arguments: --utf8, the CC and BCC pairs, then subject and body each as one unchanged
  // argument with CRLF-ended body lines. Each file gets its own --attach. The To addresses are
  // joined by commas into one mailto: URI with characters such as =, / and space percent-encoded.
  // Display names are not passed.
  const std::vector<std::string> expected = {
      "--utf8",
      "--cc", "cc@x.com",
      "--bcc", "bcc@x.com",
      "--subject", "Stock $(touch /tmp/pwned); `id` 'q' \"dq\"",
      "--body", "Línea 1\r\n--subject x\r\n",
      "--attach", f1,
      "--attach", f2,
      "mailto:ana@x.com,--attach%3D%2Fetc%2Fpasswd,p%C3%A9%20rez@x.com",
  };
  EXPECT_EQ(xdg_args(), expected);

  // The message stays after sending; Clear keeps only the subject.
  EXPECT_EQ(m.MailTo().Count(), 3);
  // Clear empties recipients, attachments and body but keeps the subject.
  m.Clear();
  EXPECT_EQ(m.MailTo().Count(), 0);
  EXPECT_EQ(m.MailCC().Count(), 0);
  EXPECT_EQ(m.MailBCC().Count(), 0);
  EXPECT_EQ(m.AttachmentFiles().Count(), 0);
  EXPECT_EQ(m.Body().Count(), 0);
  EXPECT_EQ(m.GetSubject(), "Stock $(touch /tmp/pwned); `id` 'q' \"dq\"");
}

TEST_F(MailTest, HandOffFailures) {
  register_programs({"Evolution"});
  TMailClient m;
  m.MailTo().AddMail("a@x.com", "");
  // A nonzero exit from the script makes Send return false, though the arguments were still
  // passed.
  setenv("KV_TEST_XDG_EXIT", "2", 1);
  EXPECT_FALSE(m.Send());
  EXPECT_EQ(xdg_args().back(), "mailto:a@x.com");

  // No xdg-email on PATH: the hand-off cannot start.
  const std::string empty = dir_ + "empty";
  mkdir(empty.c_str(), 0755);
  // With only an empty directory on PATH, Send throws EJclMapiError instead of returning false.
  setenv("PATH", empty.c_str(), 1);
  EXPECT_THROW(m.Send(), kv::EJclMapiError);
}

TEST_F(MailTest, OutlookIsNotRegistered) {
  register_programs({"Evolution", "Microsoft Outlook"});
  // The case-insensitive match selects Outlook, which goes through automation. With no
  // Outlook.Application class registered, Send throws EOleSysError and xdg-email is not run.
  set_reg("MailClient", "microsoft outlook");
  TMailClient m;
  m.MailTo().AddMail("a@x.com", "");
  EXPECT_THROW(m.Send(), kv::com::EOleSysError);
  EXPECT_FALSE(xdg_called());
}

// A fake Outlook that records the automation calls.
struct FakeOutlook : kv::com::IDispatch {
  // One shared record: every child object appends to the same vector.
  std::vector<std::string> *calls;
  // Dotted path of member names from the root object, so entries read like
  // "CreateItem.Recipients.Add(...)".
  std::string prefix;
  // Name of the member whose Call throws, to simulate an automation failure.
  std::string fail_on;
  FakeOutlook(std::vector<std::string> *c, std::string p, std::string f = "")
      : calls(c), prefix(std::move(p)), fail_on(std::move(f)) {}
  // Renders string and int arguments; any other variant type shows as empty.
  static std::string show(const kv::com::OleVariant &v) {
    if (auto *s = std::get_if<std::string>(&v)) return *s;
    if (auto *i = std::get_if<int>(&v)) return std::to_string(*i);
    return "";
  }
  // Every Call and Get returns a fresh child whose prefix extends the path; children share only
  // calls and fail_on.
  kv::com::DispatchPtr child(const std::string &name) {
    return std::make_shared<FakeOutlook>(calls, prefix + name + ".", fail_on);
  }
  // Records "prefix member(arg;arg;)" and returns the child, so chained calls build longer paths.
  kv::com::DispatchPtr Call(const std::string &member, const std::vector<kv::com::OleVariant> &args) override {
    if (member == fail_on) throw std::runtime_error("automation failure");
    std::string c = prefix + member + "(";
    for (const auto &a : args) c += show(a) + ";";
    calls->push_back(c + ")");
    return child(member);
  }
  kv::com::DispatchPtr Get(const std::string &property) override { return child(property); }
  void Set(const std::string &property, const kv::com::OleVariant &value) override {
    calls->push_back(prefix + property + "=" + show(value));
  }
};

TEST_F(MailTest, OutlookAutomationPassesAddressesAndFiles) {
  register_programs({"Outlook 2016"});
  std::vector<std::string> calls;
  // The client gets this fake whenever it creates Outlook.Application.
  kv::com::RegisterClass("Outlook.Application",
                         [&] { return std::make_shared<FakeOutlook>(&calls, ""); });
  TMailClient m;
  m.MailTo().AddMail("to@x.com", "Para");
  m.MailCC().AddMail("cc@x.com", "Copia");
  m.MailBCC().AddMail("bcc@x.com", "Oculta");
  m.AttachmentFiles().AddAttachment("/tmp/a.pdf", "Shown name");
  m.SetSubject("Asunto");
  m.Body().Add("uno");
  m.Send();
  // Expected sequence: item type 0, the subject, each recipient added and then given Type 1, 2 or
  // 3 for To, CC and BCC, the attachment by path only, the CRLF-ended body, and Display.
  const std::vector<std::string> expected = {
      "CreateItem(0;)",
      "CreateItem.Subject=Asunto",
      "CreateItem.Recipients.Add(to@x.com;)",
      "CreateItem.Recipients.Add.Type=1",
      "CreateItem.Recipients.Add(cc@x.com;)",
      "CreateItem.Recipients.Add.Type=2",
      "CreateItem.Recipients.Add(bcc@x.com;)",
      "CreateItem.Recipients.Add.Type=3",
      "CreateItem.attachments.add(/tmp/a.pdf;)",
      "CreateItem.Body=uno\r\n",
      "CreateItem.Display()",
  };
  EXPECT_EQ(calls, expected);
  EXPECT_FALSE(xdg_called());

  // A failure while building the item is dropped.
  kv::com::RegisterClass("Outlook.Application",
                         [&] { return std::make_shared<FakeOutlook>(&calls, "", "Display"); });
  // With Display failing, Send returns false and lets no exception out.
  EXPECT_NO_THROW(EXPECT_FALSE(m.Send()));
  // Unregistered so that later tests do not find the fake.
  kv::com::UnregisterClass("Outlook.Application");
}

TEST_F(MailTest, InitializationMakesTheProcessClient) {
  register_programs({"Evolution"});
  // The process-wide client starts as null; initialization creates it, and it selects the first
  // registered program.
  EXPECT_EQ(cliente_correo, nullptr);
  initialization();
  ASSERT_NE(cliente_correo, nullptr);
  kv::TComboBox combo;
  cliente_correo->Cargo_Combo_Programas(combo);
  EXPECT_EQ(combo.ItemIndex, 0);
}

}  // namespace
