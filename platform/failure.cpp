#include "platform/failure.h"

#include <unistd.h>

#include <string>

#include "platform/odbc.h"
#include "platform/program.h"

namespace kv {

namespace {

// One line in the web server's log: line breaks, and NUL bytes that would cut the line for a
// reader of C strings, become blanks.
void append_flat(std::string &out, std::string_view s) {
  for (char c : s) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

}  // namespace

void report_failure(std::string_view action, std::string_view reason, std::string_view statement) {
  std::string line = is_tesavorin() ? "Tesavorin: " : "auditorias: ";
  append_flat(line, action);
  line += ": ";
  append_flat(line, reason);
  if (!statement.empty()) {
    line += "; statement: ";
    append_flat(line, statement);
  }
  line += '\n';
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;  // nowhere to report to; the answer goes on regardless
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string failure_reason(const std::exception &e) {
  std::string reason = e.what();
  if (const auto *db = dynamic_cast<const TOdbcError *>(&e); db && !db->Source.empty()) reason += "; " + db->Source;
  return reason;
}

std::string current_failure_reason() {
  try {
    throw;
  } catch (const std::exception &e) {
    return failure_reason(e);
  } catch (...) {
    return "unknown failure";
  }
}

void report_failure(std::string_view action, const std::exception &e) {
  const auto *db = dynamic_cast<const TOdbcError *>(&e);
  report_failure(action, failure_reason(e), db ? std::string_view(db->Statement) : std::string_view());
}

void report_current_failure(std::string_view action) {
  try {
    throw;
  } catch (const std::exception &e) {
    report_failure(action, e);
  } catch (...) {
    report_failure(action, "unknown failure");
  }
}

}  // namespace kv
