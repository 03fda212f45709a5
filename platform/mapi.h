// Stand-in for the JCL Simple MAPI message object: the message is handed to the user's mail
// program through `xdg-email` (looked up on PATH), which opens it for the user to send.
//
// xdg-email speaks mailto: addresses, so recipient names and attachment display names do not
// reach the mail program; addresses, subject, body and attached files do. Text is passed as UTF-8
// (with --utf8). The program is started with an argument vector, never through a shell.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stringlist.h"

namespace kv {

// The mail program could not be started at all.
class EJclMapiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TJclEmailRecipKind { rkOriginator, rkTO, rkCC, rkBCC };

struct TJclEmailRecip {
  std::string Address;
  std::string Name;
  TJclEmailRecipKind Kind = TJclEmailRecipKind::rkTO;
  std::string AddressType;
};

class TJclEmail {
 public:
  // Empties the recipients, the attachments, the subject and the body.
  void Clear();
  // Position of the mail program among those registered; xdg-email always uses the user's
  // default program, so it is only kept.
  int SelectedClientIndex = -1;
  std::vector<TJclEmailRecip> Recipients;
  void AddRecipient(const std::string &Address, const std::string &Name, TJclEmailRecipKind Kind,
                    const std::string &AddressType);
  TStringList Attachments;      // names shown
  TStringList AttachmentFiles;  // files attached
  std::string Subject;
  std::string Body;
  bool HtmlBody = false;

  // Opens the message in the mail program and waits for xdg-email to finish. True when it reports
  // success; false when it fails (for example an attachment that does not exist). Throws
  // EJclMapiError when xdg-email cannot be started (not on PATH). `ShowDialog` is accepted: the
  // message is always shown to the user.
  bool Send(bool ShowDialog);

  // The arguments given to xdg-email (after the program name).
  std::vector<std::string> Arguments() const;
};

// A mailto: URI of addresses (percent-encoded, comma-separated).
std::string mailto_uri(const std::vector<std::string> &addresses);

}  // namespace kv
