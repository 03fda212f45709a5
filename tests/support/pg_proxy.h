// A PostgreSQL wire-protocol proxy for tests: a loopback port in front of a server, passing bytes
// both ways, that reads what clients send as PostgreSQL's protocol, lists their statements, and can
// hold one statement for a while, or lose the connection just before or just after it.
//
// A statement is one simple Query message, or one extended-protocol group: the messages from the
// first after a Sync up to and including the next Sync (its text is that of its Parse messages, or
// of the prepared statement that its Bind names). Statements are numbered from 1 in the order they
// arrive, across every connection through the proxy: a program that makes one call at a time gives
// the same numbers on every run.
//
// The proxy runs in a thread of its own; every socket it opened is closed, and the thread ended,
// when the object is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class PgProxy {
 public:
  enum class Action {
    Pass,        // every byte passes
    Hold,        // statement N and what follows on its connection reach the server `hold` later; if
                 // the client has gone meanwhile, the server gets them all the same and then the end
                 // of the connection (it runs them in their transaction, and rolls back at the end)
    DropBefore,  // instead of statement N, the connection ends on both sides
    DropAfter,   // statement N reaches the server; once the server's answer to it is complete, the
                 // connection ends on both sides and the client never sees that answer
    HoldWithoutClient,  // as Hold, but the client's side of the connection ends as soon as statement
                        // N has come (a client whose connection broke while the statement was on its
                        // way): the server's session goes on in its transaction until the statement
                        // reaches it `hold` later, then gets the end of the connection
    // A drop ends the server's side first, and the client's once the server has ended the session
    // (or 20 s later): whatever the client then asks on a new connection finds the dropped
    // session's transaction settled.
  };
  struct Plan {
    Action action = Action::Pass;
    int statement = 0;
    std::chrono::seconds hold{0};
    // After a drop, every new connection is closed as soon as it arrives: for good, or with
    // `refuse_for` above zero only that long after the drop (a server that comes back).
    bool refuse_after_drop = false;
    std::chrono::seconds refuse_for{0};
  };

  // Starts listening on a free port of 127.0.0.1; `server_host` ("localhost", "127.0.0.1"...) and
  // `server_port` name the server. Throws std::runtime_error when it cannot listen.
  PgProxy(const std::string &server_host, int server_port, Plan plan);
  // A proxy that passes everything.
  PgProxy(const std::string &server_host, int server_port) : PgProxy(server_host, server_port, Plan()) {}
  ~PgProxy();
  PgProxy(const PgProxy &) = delete;
  PgProxy &operator=(const PgProxy &) = delete;

  int port() const;
  // The text of each statement so far, in arrival order (statement N is element N-1).
  std::vector<std::string> statements() const;
  // True once the plan's statement arrived and the plan was carried out: the statement held and
  // released, or the connection dropped.
  bool acted() const;
  // When the plan's statement arrived (for a drop after it: when its answer was complete); the
  // clock's epoch until then.
  std::chrono::steady_clock::time_point reached_at() const;
  // When the client of the held statement's connection closed it while the statement was held (a
  // program that gave up on it); the clock's epoch when it did not.
  std::chrono::steady_clock::time_point client_left_held_at() const;
  // Waits until no connection through the proxy is open (the server has ended every session, held
  // ones included) and the plan's hold, if it began, is over. False when `timeout` passed first.
  bool wait_idle(std::chrono::steady_clock::duration timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvtest
