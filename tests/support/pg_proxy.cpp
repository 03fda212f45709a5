#include "support/pg_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Codes of the startup packets that are no startup: requests for encryption, which a server may
// decline with one byte 'N', and a cancel request, after which the connection carries nothing else.
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;
constexpr std::uint32_t kCancelRequest = 80877102;

// How long a connection being dropped waits for its server to end the session before the client
// learns of the drop: long enough for a loaded machine, short enough for a server that hangs.
constexpr std::chrono::seconds kServerEndWait{20};

std::uint32_t be32(const std::string &s, std::size_t at) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The NUL-terminated string at `at` of a message; `at` moves past it.
std::string cstring(const std::string &msg, std::size_t &at) {
  const std::size_t end = msg.find('\0', at);
  if (end == std::string::npos) {
    at = msg.size();
    return {};
  }
  std::string s = msg.substr(at, end - at);
  at = end + 1;
  return s;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A blocking connect to the server, then non-blocking like every socket of the proxy.
int connect_server(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) close_fd(fd);
  }
  freeaddrinfo(res);
  if (fd >= 0) set_nonblocking(fd);
  return fd;
}

struct Conn {
  int cfd = -1;  // the client's side
  int sfd = -1;  // the server's side

  // Client to server.
  std::string from_client;  // read, not yet whole messages
  bool startup = true;      // the next packet is a startup packet (no type byte)
  bool raw = false;         // a cancel request: no messages to read
  bool in_group = false;    // an extended-protocol group is open
  int group = 0;            // the number of the open statement
  std::map<std::string, std::string> prepared;  // statement name -> text
  std::string to_server;
  bool holding = false;
  Clock::time_point hold_until;
  std::string held;
  long syncs_sent = 0;  // Query and Sync messages on their way: each gets one ReadyForQuery
  bool client_eof = false;
  bool client_dead = false;  // nothing can be written to it
  bool server_shut = false;  // the server was told that nothing more comes

  // Server to client.
  std::string from_server;
  std::string to_client;
  bool server_ready = false;  // the ReadyForQuery of the login came
  long readies = 0;           // ReadyForQuery messages since the login's
  long drop_at_ready = -1;    // drop-after: the count of readies that completes the answer
  bool server_eof = false;

  bool dropping = false;  // the server was told to end; the client learns of it once it did
  Clock::time_point drop_deadline;
  bool done = false;
};

}  // namespace

struct PgProxy::Impl {
  std::string host;
  int server_port = 0;
  Plan plan;
  int listen_fd = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> statements;
  int open_connections = 0;
  Clock::time_point reached_at{};
  Clock::time_point client_left{};  // when the client of the held statement's connection went
  bool hold_begun = false;
  bool hold_over = false;
  bool acted = false;
  bool dropped = false;
  Clock::time_point dropped_at{};
  bool stop = false;

  std::list<Conn> conns;  // the proxy thread's alone

  void run();
  void accept_one();
  void client_bytes(Conn &c, const char *p, std::size_t n);
  void client_message(Conn &c, const std::string &msg);
  void server_bytes(Conn &c, const char *p, std::size_t n);
  void begin_drop(Conn &c);
  void finish(Conn &c);
  void release(Conn &c);
  void flush(Conn &c);
};

PgProxy::PgProxy(const std::string &server_host, int server_port, Plan plan) : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.host = server_host;
  m.server_port = server_port;
  m.plan = plan;
  m.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m.listen_fd < 0 || bind(m.listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(m.listen_fd, 64) != 0 || getsockname(m.listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string why = std::strerror(errno);
    close_fd(m.listen_fd);
    close_fd(m.wake[0]);
    close_fd(m.wake[1]);
    throw std::runtime_error("the proxy cannot listen: " + why);
  }
  m.port = ntohs(a.sin_port);
  m.thread = std::thread([&m] { m.run(); });
}

PgProxy::~PgProxy() {
  Impl &m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.stop = true;
  }
  const char b = 0;
  (void)!write(m.wake[1], &b, 1);
  m.thread.join();
  for (Conn &c : m.conns) {
    close_fd(c.cfd);
    close_fd(c.sfd);
  }
  close_fd(m.listen_fd);
  close_fd(m.wake[0]);
  close_fd(m.wake[1]);
}

int PgProxy::port() const { return impl_->port; }

std::vector<std::string> PgProxy::statements() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->statements;
}

bool PgProxy::acted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->acted;
}

std::chrono::steady_clock::time_point PgProxy::reached_at() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reached_at;
}

std::chrono::steady_clock::time_point PgProxy::client_left_held_at() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->client_left;
}

bool PgProxy::wait_idle(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [this] {
    return impl_->open_connections == 0 && (!impl_->hold_begun || impl_->hold_over);
  });
}

void PgProxy::Impl::accept_one() {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (dropped && plan.refuse_after_drop &&
        (plan.refuse_for.count() == 0 || Clock::now() < dropped_at + plan.refuse_for)) {
      close(fd);
      return;
    }
  }
  const int server = connect_server(host, server_port);
  if (server < 0) {
    close(fd);
    return;
  }
  Conn &c = conns.emplace_back();
  c.cfd = fd;
  c.sfd = server;
  std::lock_guard<std::mutex> lock(mu);
  ++open_connections;
}

void PgProxy::Impl::client_bytes(Conn &c, const char *p, std::size_t n) {
  if (c.raw) {
    c.to_server.append(p, n);
    return;
  }
  c.from_client.append(p, n);
  std::size_t at = 0;
  while (!c.dropping) {
    const std::size_t left = c.from_client.size() - at;
    if (c.startup) {
      if (left < 8) break;
      const std::uint32_t len = be32(c.from_client, at);
      if (len < 8) {  // not PostgreSQL's protocol: pass it on as it is
        c.raw = true;
        c.to_server += c.from_client.substr(at);
        at = c.from_client.size();
        break;
      }
      if (left < len) break;
      const std::uint32_t code = be32(c.from_client, at + 4);
      if (code == kSslRequest || code == kGssEncRequest) {
        c.to_client += 'N';  // no encryption: the client goes on in the clear or gives up
      } else {
        c.to_server += c.from_client.substr(at, len);
        c.startup = false;
        if (code == kCancelRequest) c.raw = true;
      }
      at += len;
      if (c.raw) {
        c.to_server += c.from_client.substr(at);
        at = c.from_client.size();
      }
      continue;
    }
    if (left < 5) break;
    const std::uint32_t len = be32(c.from_client, at + 1);
    if (len < 4) {
      c.raw = true;
      c.to_server += c.from_client.substr(at);
      at = c.from_client.size();
      break;
    }
    if (left < 1 + std::size_t{len}) break;
    client_message(c, c.from_client.substr(at, 1 + len));
    at += 1 + len;
  }
  c.from_client.erase(0, at);
}

void PgProxy::Impl::client_message(Conn &c, const std::string &msg) {
  const char type = msg[0];
  const bool opens = type == 'Q' || (!c.in_group && std::strchr("PBDECHS", type) != nullptr);
  const bool closes = type == 'Q' || type == 'S';
  if (opens) {
    std::lock_guard<std::mutex> lock(mu);
    statements.emplace_back();
    c.group = static_cast<int>(statements.size());
    c.in_group = type != 'Q';
    if (c.group == plan.statement && (plan.action == Action::Hold || plan.action == Action::HoldWithoutClient)) {
      c.holding = true;
      reached_at = Clock::now();
      c.hold_until = reached_at + plan.hold;
      hold_begun = true;
    }
  }
  if (opens && c.group == plan.statement && plan.action == Action::DropBefore) {
    begin_drop(c);
    return;
  }
  // The statement's text.
  std::size_t at = 5;
  std::string text;
  if (type == 'Q') {
    text = cstring(msg, at);
  } else if (type == 'P') {
    const std::string name = cstring(msg, at);
    text = cstring(msg, at);
    c.prepared[name] = text;
  } else if (type == 'B' || (type == 'D' && msg.size() > 5 && msg[5] == 'S')) {
    // The prepared statement that a Bind runs, or a Describe describes.
    if (type == 'B') cstring(msg, at);  // the portal
    if (type == 'D') ++at;
    auto it = c.prepared.find(cstring(msg, at));
    if (it != c.prepared.end()) text = it->second;
  }
  if (!text.empty() && (opens || c.in_group)) {
    std::lock_guard<std::mutex> lock(mu);
    std::string &s = statements[c.group - 1];
    // A Bind or Describe after its own group's Parse adds nothing; without one, they name what
    // they do with the prepared statement.
    if (type == 'Q' || type == 'P')
      s += (s.empty() ? "" : "; ") + text;
    else if (s.empty())
      s = (type == 'B' ? "execute: " : "describe: ") + text;
  }
  (c.holding ? c.held : c.to_server) += msg;
  if (closes && c.group == plan.statement && plan.action == Action::HoldWithoutClient && !c.client_eof) {
    shutdown(c.cfd, SHUT_RDWR);
    c.client_eof = true;
    c.client_dead = true;
    c.to_client.clear();
  }
  if (closes) {
    ++c.syncs_sent;
    c.in_group = false;
    if (c.group == plan.statement && plan.action == Action::DropAfter) c.drop_at_ready = c.syncs_sent;
  }
}

void PgProxy::Impl::server_bytes(Conn &c, const char *p, std::size_t n) {
  c.from_server.append(p, n);
  std::size_t at = 0;
  while (!c.dropping) {
    const std::size_t left = c.from_server.size() - at;
    if (left < 5) break;
    const std::uint32_t len = be32(c.from_server, at + 1);
    if (len < 4) {  // not PostgreSQL's protocol: pass the rest on as it is
      if (c.drop_at_ready < 0) c.to_client += c.from_server.substr(at);
      at = c.from_server.size();
      break;
    }
    if (left < 1 + std::size_t{len}) break;
    const char type = c.from_server[at];
    // Once the statement to drop after has gone to the server, its answer is kept from the client.
    if (c.drop_at_ready < 0) c.to_client.append(c.from_server, at, 1 + len);
    at += 1 + len;
    if (type == 'Z') {
      if (!c.server_ready)
        c.server_ready = true;
      else
        ++c.readies;
      if (c.drop_at_ready >= 0 && c.readies >= c.drop_at_ready) begin_drop(c);
    }
  }
  c.from_server.erase(0, at);
}

// The connection ends on both sides, the server's first: the client learns of the drop only once
// the server has ended the session (rolled back what was open, or left committed what was
// committed), so that what the client then asks the server finds the outcome settled, as after a
// server that ended the session itself.
void PgProxy::Impl::begin_drop(Conn &c) {
  c.dropping = true;
  c.holding = false;
  c.held.clear();
  c.to_server.clear();
  c.to_client.clear();
  c.drop_deadline = Clock::now() + kServerEndWait;
  if (c.sfd >= 0 && !c.server_shut) shutdown(c.sfd, SHUT_WR);
  c.server_shut = true;
  std::lock_guard<std::mutex> lock(mu);
  if (!dropped) dropped_at = Clock::now();
  dropped = true;
  acted = true;
  reached_at = Clock::now();
}

void PgProxy::Impl::release(Conn &c) {
  c.holding = false;
  c.to_server += c.held;
  c.held.clear();
  std::lock_guard<std::mutex> lock(mu);
  hold_over = true;
  acted = true;
  changed.notify_all();
}

void PgProxy::Impl::finish(Conn &c) {
  if (c.cfd >= 0) shutdown(c.cfd, SHUT_RDWR);
  close_fd(c.cfd);
  close_fd(c.sfd);
  c.done = true;
  std::lock_guard<std::mutex> lock(mu);
  if (c.holding) hold_over = true;  // a connection that ended while held has nothing left to hold
  --open_connections;
  changed.notify_all();
}

// Writes what can be written now, and tells the server the client is gone once all has reached it.
void PgProxy::Impl::flush(Conn &c) {
  if (c.dropping) return;
  if (!c.to_server.empty() && !c.server_eof) {
    const ssize_t w = send(c.sfd, c.to_server.data(), c.to_server.size(), MSG_NOSIGNAL);
    if (w > 0) c.to_server.erase(0, static_cast<std::size_t>(w));
    if (w < 0 && errno != EAGAIN && errno != EINTR) c.to_server.clear();
  }
  if (!c.to_client.empty()) {
    if (c.client_dead) {
      c.to_client.clear();
    } else {
      const ssize_t w = send(c.cfd, c.to_client.data(), c.to_client.size(), MSG_NOSIGNAL);
      if (w > 0) c.to_client.erase(0, static_cast<std::size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        c.client_dead = true;
        c.to_client.clear();
      }
    }
  }
  if (c.client_eof && !c.holding && c.to_server.empty() && !c.server_shut) {
    shutdown(c.sfd, SHUT_WR);
    c.server_shut = true;
  }
  if (c.server_eof && c.to_client.empty()) finish(c);
}

void PgProxy::Impl::run() {
  char buf[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) return;
    }
    const Clock::time_point now = Clock::now();
    for (Conn &c : conns) {
      if (c.holding && now >= c.hold_until) release(c);
      if (c.dropping && now >= c.drop_deadline) finish(c);
      if (!c.done) flush(c);
    }
    conns.remove_if([](const Conn &c) { return c.done; });

    std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    std::vector<std::pair<Conn *, bool>> owners;  // the connection of each further entry; true: its client side
    Clock::time_point next = now + std::chrono::seconds(1);
    for (Conn &c : conns) {
      if (c.holding) next = std::min(next, c.hold_until);
      if (c.dropping) {
        next = std::min(next, c.drop_deadline);
        fds.push_back({c.sfd, POLLIN, 0});
        owners.emplace_back(&c, false);
        continue;
      }
      short cev = 0, sev = 0;
      if (!c.client_eof) cev |= POLLIN;
      if (!c.to_client.empty() && !c.client_dead) cev |= POLLOUT;
      if (!c.server_eof) sev |= POLLIN;
      if (!c.to_server.empty()) sev |= POLLOUT;
      // A side with nothing to wait for is left out: poll reports a closed peer whatever is asked.
      fds.push_back({cev ? c.cfd : -1, cev, 0});
      owners.emplace_back(&c, true);
      fds.push_back({sev ? c.sfd : -1, sev, 0});
      owners.emplace_back(&c, false);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      while (read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) accept_one();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Conn &c = *owners[i - 2].first;
      const bool client = owners[i - 2].second;
      if (c.done || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (client && c.client_eof) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (client) {
        if (n > 0) {
          client_bytes(c, buf, static_cast<std::size_t>(n));
        } else {
          c.client_eof = true;
          if (n < 0) c.client_dead = true;
          if (c.holding) {
            std::lock_guard<std::mutex> lock(mu);
            client_left = Clock::now();
          }
        }
      } else if (c.dropping) {
        if (n <= 0) finish(c);  // the server ended the session: now the client learns of it
      } else if (n > 0) {
        server_bytes(c, buf, static_cast<std::size_t>(n));
      } else {
        c.server_eof = true;
      }
    }
  }
}

}  // namespace kvtest
