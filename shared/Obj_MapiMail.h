// Mail client: hands a message (subject, plain-text body, To/CC/BCC recipients, attachments) to the
// user's mail program, which shows it for the user to send. The mail programs are those registered
// under HKEY_LOCAL_MACHINE "SOFTWARE\Clients\Mail\"; the user's choice is remembered per program
// under HKEY_CURRENT_USER "Software\Korvantel\<program key>" as the value "MailClient".
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/stringlist.h"
#include "platform/vcl.h"

namespace kv {
class TJclEmail;
}

namespace Obj_MapiMail {

struct TAttachment {
  std::string FileName;     // the file attached
  std::string DisplayName;  // the name it is shown under
};

class TAttachments {
 public:
  TAttachments() = default;
  TAttachments(const TAttachments &) = delete;
  TAttachments &operator=(const TAttachments &) = delete;
  // Appends a new empty item and returns it.
  TAttachment &add();
  TAttachment &get_item(int index);
  const TAttachment &get_item(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }
  // An empty DisplayName becomes FileName; nothing is trimmed or tested.
  void AddAttachment(const std::string &FileName, const std::string &DisplayName);

 private:
  std::vector<std::unique_ptr<TAttachment>> items_;
};

struct TRecipient {
  std::string email;
  std::string Name;
};

class TRecipients {
 public:
  TRecipients() = default;
  TRecipients(const TRecipients &) = delete;
  TRecipients &operator=(const TRecipients &) = delete;
  TRecipient &add();
  TRecipient &get_item(int index);
  const TRecipient &get_item(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }
  // Nothing for an empty Email; otherwise the trimmed address, named by the trimmed Name or, when
  // Name is empty, by the trimmed address.
  void AddMail(const std::string &Email, const std::string &Name);

 private:
  std::vector<std::unique_ptr<TRecipient>> items_;
};

class TMailClient {
 public:
  // Reads the registered mail programs and the remembered choice.
  TMailClient();
  ~TMailClient();
  TMailClient(const TMailClient &) = delete;
  TMailClient &operator=(const TMailClient &) = delete;

  const std::string &GetSubject() const { return fSubject; }
  void SetSubject(const std::string &s) { fSubject = s; }
  kv::TStringList &Body() { return fBody; }
  void SetBody(const kv::TStringList &b) { fBody.Assign(b); }
  TAttachments &AttachmentFiles() { return fAttachments; }
  TRecipients &MailTo() { return fTo; }
  TRecipients &MailCC() { return fCC; }
  TRecipients &MailBCC() { return fBCC; }

  // Empties the attachments, the body and the recipients; the subject stays.
  void Clear();
  // Hands the message to the chosen mail program. No program chosen: an error dialog and false.
  // A program whose name holds OUTLOOK goes through Outlook automation (failing to reach Outlook
  // raises), any other through Simple MAPI.
  bool Send();
  // Fills the combo with the registered programs, selects the chosen one and listens to changes.
  void Cargo_Combo_Programas(kv::TComboBox &Combo);

 private:
  // The user chose a program in the combo: it becomes the choice and is remembered.
  void ComboProgramasChange(kv::TComboBox &Sender);
  // Whether a server of the class named by `progid` runs; raises when the class is not registered.
  static bool IsObjectActive(const std::string &progid);
  bool SendMapi();
  bool SendOutlook();

  std::unique_ptr<kv::TJclEmail> SimpleMapiMail;
  std::string fSubject;
  kv::TStringList fBody;
  int fClientIndex = -1;
  kv::TStringList FMailClients;
  TAttachments fAttachments;
  TRecipients fTo;
  TRecipients fCC;
  TRecipients fBCC;
};

// The program key of an executable: its file name without folder and extension, except that MOTREL
// (in any case) uses PELUNO.
std::string program_key(const std::string &exe_path);
// The program key of this process (from /proc/self/exe).
std::string program_key();

// The string value `name` under HKEY_CURRENT_USER "Software\Korvantel\<program key>"; empty when
// the key or the value is missing. The key is not created.
std::string get_reg(const std::string &name);
// Writes the string value, creating the key when missing.
void set_reg(const std::string &name, const std::string &value);

// The process-wide mail client made by initialization(); nothing reads it.
extern TMailClient *cliente_correo;

// Module start-up (the warehouse service runs it at start): creates the process-wide mail client.
void initialization();

}  // namespace Obj_MapiMail
