/*
 * TMailClient collects a message (subject, body, three recipient lists and attachments) and hands
 * it to the mail program the user chose. The constructor lists the subkeys of the machine's
 * mail-clients key. It selects the one remembered under this program's settings key, or else the
 * first. The combo filled by Cargo_Combo_Programas changes that choice and remembers it. Send
 * routes a program whose name holds OUTLOOK through COM automation, which builds and displays an
 * item. Any other program goes through the Simple MAPI object, which is given the chosen index.
 * initialization creates one client for the process.
 */
#include "shared/Obj_MapiMail.h"


#include <stdexcept>

#include "platform/com.h"
#include "platform/mapi.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Obj_MapiMail {

namespace {

// settings_key appends the program key to this root; for "/opt/app/MOTREL.exe" it gives
// "Software\\Korvantel\\PELUNO".
constexpr const char *kSettingsRoot = "Software\\Korvantel\\";
constexpr const char *kMailClientsKey = "SOFTWARE\\Clients\\Mail\\";
constexpr const char *kOutlookProgId = "Outlook.Application";

std::string settings_key() { return kSettingsRoot + program_key(); }

// An automation call that gave no object where one was needed.
kv::com::DispatchPtr need(kv::com::DispatchPtr p, const char *what) {
  // Turns a missing object into an exception, which SendOutlook's catch handles instead of a null
  // pointer being used.
  if (!p) throw kv::com::EOleSysError(std::string("No object returned by ") + what);
  return p;
}

}  // namespace

// Stays null until initialization runs.
TMailClient *cliente_correo = nullptr;

// --- collections ------------------------------------------------------------------------------

TAttachment &TAttachments::add() {
  // Items are held through unique_ptr, so a reference returned here stays valid while later items
  // are added.
  items_.push_back(std::make_unique<TAttachment>());
  return *items_.back();
}

// at() throws std::out_of_range for a bad index; a negative index becomes a huge size_t and throws
// the same way.
TAttachment &TAttachments::get_item(int index) { return *items_.at(static_cast<std::size_t>(index)); }
const TAttachment &TAttachments::get_item(int index) const { return *items_.at(static_cast<std::size_t>(index)); }

void TAttachments::AddAttachment(const std::string &FileName, const std::string &DisplayName) {
  TAttachment &a = add();
  a.FileName = FileName;
  a.DisplayName = DisplayName.empty() ? FileName : DisplayName;
}

TRecipient &TRecipients::add() {
  items_.push_back(std::make_unique<TRecipient>());
  return *items_.back();
}

TRecipient &TRecipients::get_item(int index) { return *items_.at(static_cast<std::size_t>(index)); }
const TRecipient &TRecipients::get_item(int index) const { return *items_.at(static_cast<std::size_t>(index)); }

void TRecipients::AddMail(const std::string &Email, const std::string &Name) {
  // Only a truly empty Email is skipped; one of blanks only passes the test and is stored as an
  // empty address after trimming.
  if (Email.empty()) return;
  TRecipient &r = add();
  r.email = kv::trim(Email);
  r.Name = Name.empty() ? r.email : kv::trim(Name);
}

// --- registry ---------------------------------------------------------------------------------

std::string program_key(const std::string &exe_path) {
  std::string name = exe_path;
  // Only '/' separates folders here, so "C:\\x\\a.exe" keeps its backslashes and loses only
  // ".exe".
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // The last dot ends the name, so "a.b.exe" gives "a.b".
  if (dot != std::string::npos) name.erase(dot);
  if (kv::upper_ascii(name) == "MOTREL") return "PELUNO";
  return name;
}

std::string program_key() { return program_key(kv::exe_path()); }

std::string get_reg(const std::string &name) {
  kv::TRegistry reg(kv::HKey::CurrentUser);
  // When the key is missing, the call opens nothing, creates nothing and gives the empty text.
  if (!reg.OpenKey(settings_key(), false)) return {};
  return reg.ReadString(name);
}

void set_reg(const std::string &name, const std::string &value) {
  kv::TRegistry reg(kv::HKey::CurrentUser);
  reg.OpenKey(settings_key(), true);
  reg.WriteString(name, value);
}

// --- mail client ------------------------------------------------------------------------------

TMailClient::TMailClient() : SimpleMapiMail(std::make_unique<kv::TJclEmail>()) {
  {
    // When the key is missing the list stays empty and fClientIndex becomes -1, so Send refuses.
    kv::TRegistry reg(kv::HKey::LocalMachine);
    if (reg.OpenKeyReadOnly(kMailClientsKey)) {
      for (const std::string &n : reg.GetKeyNames()) FMailClients.Add(n);
    }
  }
  const std::string remembered = get_reg("MailClient");
  // The first program is the default; the remembered name is matched ignoring ASCII case, and a
  // name no longer listed leaves the index at 0.
  fClientIndex = FMailClients.Empty() ? -1 : 0;
  for (int i = 0; i < FMailClients.Count(); ++i) {
    if (kv::iequals_ascii(FMailClients[i], remembered)) {
      fClientIndex = i;
      break;
    }
  }
}

TMailClient::~TMailClient() = default;

void TMailClient::Clear() {
  fAttachments.Clear();
  fBody.Clear();
  fTo.Clear();
  fCC.Clear();
  fBCC.Clear();
}

bool TMailClient::Send() {
  if (fClientIndex == -1) {
    kv::MessageDlgError("Falta definir el cliente de correo a utilizar (Outlook, Hotmail, Thunderbird, etc)");
    return false;
  }
  // For example, "Microsoft Outlook" goes to SendOutlook, while "Mozilla Thunderbird" goes to
  // SendMapi.
  if (kv::upper_ascii(FMailClients[fClientIndex]).find("OUTLOOK") != std::string::npos) return SendOutlook();
  return SendMapi();
}

void TMailClient::Cargo_Combo_Programas(kv::TComboBox &Combo) {
  Combo.Clear();
  for (const std::string &n : FMailClients) Combo.Items.Add(n);
  // With no programs listed this is -1, so the combo shows no selection.
  Combo.ItemIndex = fClientIndex;
  Combo.OnChange = [this](kv::TComboBox &Sender) { ComboProgramasChange(Sender); };
}

void TMailClient::ComboProgramasChange(kv::TComboBox &Sender) {
  const int index = Sender.ItemIndex;
  if (index < 0 || index >= FMailClients.Count()) {
    // Nothing chosen: no program is in use, and nothing is remembered.
    fClientIndex = -1;
    return;
  }
  fClientIndex = index;
  // The choice is remembered by name rather than by index, so the constructor finds it again by
  // comparing names.
  set_reg("MailClient", FMailClients[index]);
}

bool TMailClient::IsObjectActive(const std::string &progid) {
  const std::string clsid = kv::com::ProgIDToClassID(progid);
  return kv::com::GetActiveObject(clsid) != nullptr;
}

bool TMailClient::SendMapi() {
  kv::TJclEmail &m = *SimpleMapiMail;
  // Cleared first, so the recipients and attachments of an earlier message are not sent again.
  m.Clear();
  m.SelectedClientIndex = fClientIndex;
  for (int i = 0; i < fTo.Count(); ++i)
    m.AddRecipient(fTo.get_item(i).email, fTo.get_item(i).Name, kv::TJclEmailRecipKind::rkTO, "");
  for (int i = 0; i < fCC.Count(); ++i)
    m.AddRecipient(fCC.get_item(i).email, fCC.get_item(i).Name, kv::TJclEmailRecipKind::rkCC, "");
  for (int i = 0; i < fBCC.Count(); ++i)
    m.AddRecipient(fBCC.get_item(i).email, fBCC.get_item(i).Name, kv::TJclEmailRecipKind::rkBCC, "");
  for (int i = 0; i < fAttachments.Count(); ++i) {
    // Display names and file paths go into two parallel lists, in the same order, one entry per
    // attachment.
    m.Attachments.Add(fAttachments.get_item(i).DisplayName);
    m.AttachmentFiles.Add(fAttachments.get_item(i).FileName);
  }
  m.Subject = fSubject;
  m.Body = fBody.Text();
  m.HtmlBody = false;
  return m.Send(true);
}

bool TMailClient::SendOutlook() {
  // Reaching Outlook is not guarded: when it is not registered the failure leaves Send.
  kv::com::DispatchPtr outlook;
  // A running Outlook is reused; otherwise a new instance is created, and a failure there
  // propagates out of Send.
  if (IsObjectActive(kOutlookProgId)) outlook = kv::com::GetActiveObject(kv::com::ProgIDToClassID(kOutlookProgId));
  if (!outlook) outlook = kv::com::CreateOleObject(kOutlookProgId);

  // Building the item is: a failure there releases Outlook and is dropped.
  try {
    kv::com::DispatchPtr item = need(outlook->Call("CreateItem", {0}), "CreateItem");
    item->Set("Subject", fSubject);
    auto add_recipients = [&](const TRecipients &list, int type) {
      for (int i = 0; i < list.Count(); ++i) {
        // The Recipients collection is fetched again for each address.
        kv::com::DispatchPtr recipients = need(item->Get("Recipients"), "Recipients");
        kv::com::DispatchPtr r = need(recipients->Call("Add", {list.get_item(i).email}), "Recipients.Add");
        r->Set("Type", type);
      }
    };
    // The To, CC and BCC lists are given types 1, 2 and 3 in that order.
    add_recipients(fTo, 1);
    add_recipients(fCC, 2);
    add_recipients(fBCC, 3);
    for (int i = 0; i < fAttachments.Count(); ++i) {
      kv::com::DispatchPtr attachments = need(item->Get("attachments"), "attachments");
      attachments->Call("add", {fAttachments.get_item(i).FileName});
    }
    item->Set("Body", fBody.Text());
    // The item is displayed rather than sent, so true means it was shown for the user to send.
    item->Call("Display", {});
    return true;
  } catch (const std::exception &) {
    // Releases the Outlook object before the failure is dropped.
    outlook.reset();
    return false;
  }
}

// --- module start-up --------------------------------------------------------------------------

void initialization() {
  // A repeated call keeps the existing client rather than making a second one.
  if (!cliente_correo) cliente_correo = new TMailClient();
}

}  // namespace Obj_MapiMail
