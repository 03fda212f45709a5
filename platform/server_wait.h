// How long a call into a database driver may wait on its server, and the thread that cuts a call
// that waits longer. A database server that does not answer (its login, a statement, or a pooler
// such as PgBouncer waiting for a server connection) holds a call for as long as it lets it:
// minutes, while the web server gives up on the request after 60 s. A call that may wait is run
// between the begin and end of a ServerWait; when it has not returned within its wait, the
// connection's socket is shut down, and the driver's wait ends in a communication error.
//
// psqlODBC's login timeout reaches libpq's connect_timeout only, not the statements that the
// driver itself runs inside SQLConnect once logged in (PgBouncer answers the login from its cache
// and then makes them wait for a server), and its query timeout is the server's
// statement_timeout, which does not run while PgBouncer waits and, set through a pooler, stays on
// a server connection that other clients then use. Neither serves as the bound; the login timeout
// is set a second short of it, and whichever limit ends a login, its time is counted alike. SQLite's
// waits are its busy timeout, the data source's own setting: a connection without a socket is
// never cut.
//
// A call that may commit is never cut: the server would go on and commit it after the request
// had answered that it failed (a COMMIT waiting on a synchronous standby or a stalled disk
// commits once the wait ends, whatever became of the client). Such a call waits as long as the
// server takes; a server that freezes during it leaves the request to the web server's timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::server_wait {

// Each call waits at most this long on its own, and a cut does not stop the calls after it, unless
// the process bounds its waits for one request (bound_request).
constexpr std::chrono::seconds kPerCall{14};

// For a process that serves one request: the time its calls spend on servers that do not answer
// (calls that fail, whatever ended them: a cut, the driver's own login timeout, a pooler's refusal
// after its wait) adds up to `budget` at most. A call may wait for what is left of it; once one
// was cut or too little is left, the request gives up: nothing more is sent to any server, so a
// server that does not answer holds the request once, whatever connections it opens. Calls that
// succeed spend nothing, so a long upload whose server answers is never cut for its length.
void bound_request(std::chrono::seconds budget);

// True when the request has given up on its servers: the caller sends nothing.
bool given_up();

// What is left of the request's wait (the per-call wait where the process bounds no request).
std::chrono::steady_clock::duration left();

// The login timeout to give the driver for the next login, in whole seconds: a second short of
// the login's wait.
unsigned long login_timeout_seconds();

// How a call may be cut.
enum class Kind {
  Login,      // the sockets that appear while it runs are cut
  Statement,  // the connection's sockets are cut
  MayCommit,  // never cut (see above); its time is counted if it fails
  Close,      // a disconnection: the goodbye is sent even after the request gave up, and a server
              // that does not take it holds it a moment only; never counted
};

// One call in progress, from before the driver is called to after it returned.
class Call {
 public:
  // `sockets`: the connection's, for a statement; ignored for a login. A statement on a connection
  // without sockets (a file database) is neither bounded nor counted.
  Call(Kind kind, const std::vector<int> &sockets);
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  // Ends the call; `failed`: whether the driver reported a failure. Returns true when the call was
  // cut at its deadline (the connection is then dead). A call not ended is taken as failed.
  bool end(bool failed);
  // The wait the call was given, for its message: "28 s".
  std::string limit_text() const;
  // For a login, after end(): the sockets it opened.
  std::vector<int> opened() const;

 private:
  Kind kind_;
  bool armed_ = false;
  bool ended_ = false;
  bool cut_ = false;
  std::uint64_t id_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration limit_{};
  std::vector<int> before_;  // a login's: the sockets open before it
};

// The whole wait a request may spend, or the per-call wait, for messages: "28 s".
std::string budget_text();

}  // namespace kv::server_wait
