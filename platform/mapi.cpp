/*
 * Hands a message to the user's mail program by building an xdg-email argument vector and starting
 * it with posix_spawnp. Arguments turns recipients, subject, body and attachment files into
 * options, with the To addresses joined into one mailto: URI at the end; Send puts the program
 * name in front, starts it and waits for it to finish. Recipient names, address types, Attachments
 * and HtmlBody are not read here.
 */
#include "platform/mapi.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace kv {

void TJclEmail::Clear() {
  Recipients.clear();
  Attachments.Clear();
  AttachmentFiles.Clear();
  Subject.clear();
  Body.clear();
}

void TJclEmail::AddRecipient(const std::string &Address, const std::string &Name, TJclEmailRecipKind Kind,
                             const std::string &AddressType) {
  Recipients.push_back({Address, Name, Kind, AddressType});
}

// Any byte outside letters, digits and -._~@ becomes %XX, so a comma inside an address cannot
// split the list: "a b@x" gives "mailto:a%20b@x", and no addresses give "mailto:".
std::string mailto_uri(const std::vector<std::string> &addresses) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "mailto:";
  bool first = true;
  for (const std::string &a : addresses) {
    if (!first) uri += ',';
    first = false;
    for (unsigned char c : a) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
      if (keep) {
        uri += static_cast<char>(c);
      } else {
        uri += '%';
        // High nibble, then low; c is unsigned, so bytes above 127 encode too (',' gives "%2C").
        uri += hex[c >> 4];
        uri += hex[c & 15];
      }
    }
  }
  return uri;
}

std::vector<std::string> TJclEmail::Arguments() const {
  // Every outside text is the value of an option (or inside the mailto: URI), so none can be taken
  // for an option; xdg-email refuses empty option values, so empty ones are left out.
  std::vector<std::string> args{"--utf8"};
  std::vector<std::string> to;
  for (const TJclEmailRecip &r : Recipients) {
    if (r.Address.empty()) continue;
    switch (r.Kind) {
      case TJclEmailRecipKind::rkTO: to.push_back(r.Address); break;
      case TJclEmailRecipKind::rkCC: args.insert(args.end(), {"--cc", r.Address}); break;
      case TJclEmailRecipKind::rkBCC: args.insert(args.end(), {"--bcc", r.Address}); break;
      // Originator addresses are dropped, like empty addresses of any kind.
      case TJclEmailRecipKind::rkOriginator: break;
    }
  }
  if (!Subject.empty()) args.insert(args.end(), {"--subject", Subject});
  if (!Body.empty()) args.insert(args.end(), {"--body", Body});
  for (const std::string &f : AttachmentFiles) {
    if (!f.empty()) args.insert(args.end(), {"--attach", f});
  }
  args.push_back(mailto_uri(to));
  return args;
}

bool TJclEmail::Send(bool /*ShowDialog*/) {
  std::vector<std::string> args = Arguments();
  args.insert(args.begin(), "xdg-email");
  std::vector<char *> argv;
  // The pointers point into args, which must outlive the spawn; the vector ends with nullptr.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard output may be the program's answer (a CGI response): the mail program's chatter goes
  // to standard error instead.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-email", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    throw EJclMapiError("The mail program could not be started (xdg-email): " + std::string(std::strerror(rc)));
  }
  int status = 0;
  // Retried only on EINTR; any other failure gives false, not an exception.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal, or exiting nonzero, gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kv
