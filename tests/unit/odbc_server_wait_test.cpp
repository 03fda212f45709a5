// A database server that stops answering holds no call for more than the layer's wait (14 s, in a
// process that does not bound a request's waits as the programs do; see odbc_request_wait_test):
// the call fails with SQLSTATE HYT00, the connection is dead from then on (its calls fail at once,
// its closing does not wait), and a login fails as any failed opening does. SQLite's waits are its
// busy timeout, the data source's own setting, which the layer never cuts.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/odbc.h"
#include "support/dbfixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Connects to the PostgreSQL server the fixture uses (PGHOST, PGPORT): a host name, or a socket
// folder.
int connect_to_server() {
  const char *h = std::getenv("PGHOST");
  const char *p = std::getenv("PGPORT");
  const std::string host = h && *h ? h : "localhost", port = p && *p ? p : "5432";
  if (host[0] == '/') {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/.s.PGSQL.%s", host.c_str(), port.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// A relay on a loopback port to the PostgreSQL server. Once frozen it passes nothing more and
// accepts nothing more (the kernel still completes the connections it is asked for): to the
// driver, the server has stopped answering, as a stopped server, or a pooler waiting for one, does.
class FreezableRelay {
 public:
  FreezableRelay() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FreezableRelay() {
    stop_ = true;
    thread_.join();
    for (auto &[a, b] : pairs_) {
      close(a);
      close(b);
    }
    close(listen_fd_);
  }
  int port() const { return port_; }
  void freeze() { frozen_ = true; }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto &[a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0 || frozen_) continue;
      if (fds[0].revents & POLLIN) {
        const int client = accept(listen_fd_, nullptr, nullptr);
        const int server = client >= 0 ? connect_to_server() : -1;
        if (server >= 0) pairs_.emplace_back(client, server);
        else if (client >= 0) close(client);
        continue;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto &pair = pairs_[(i - 1) / 2];
        const int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) {
          shutdown(to, SHUT_WR);
          continue;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<std::pair<int, int>> pairs_;  // driver side, server side
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ServerWaitTest : public kvtest::DbBackendTest {};

TEST_P(ServerWaitTest, AServerThatStopsAnsweringIsCut) {
  if (!is_postgres()) GTEST_SKIP() << "needs a server reached over a socket";
  FreezableRelay relay;
  const std::string alias = db().alias + "_relay";
  kvtest::add_raw_data_source(kvtest::process_odbc_ini(), alias, "PostgreSQL Unicode",
                              "Servername=127.0.0.1\nPort=" + std::to_string(relay.port()) +
                                  "\nDatabase=" + db().database + "\n");
  TDBParameters p = db().params();
  p.Alias = alias;

  DBConn c;
  ASSERT_TRUE(c.Connect(p));
  TKorQuery q(&c);
  q.SQL().Add("select count(*) as n from KRV00001");
  q.SetActive(true);
  q.SetActive(false);

  relay.freeze();
  // A statement waits no longer than the layer's wait, and says why it failed.
  auto t = Clock::now();
  try {
    q.SetActive(true);
    ADD_FAILURE() << "the statement on a server that does not answer succeeded";
  } catch (const kv::TOdbcError &e) {
    EXPECT_EQ(e.SQLState, "HYT00") << e.what();
    EXPECT_NE(std::string(e.what()).find("did not answer within 14 s"), std::string::npos) << e.what();
  }
  const double waited = seconds_since(t);
  EXPECT_GE(waited, 11.0);
  EXPECT_LT(waited, 20.0);
  // The connection is dead: its next call fails at once, and closing it does not wait.
  t = Clock::now();
  q.SetActive(false);
  EXPECT_THROW(q.ExecSQL(), kv::TOdbcError);
  c.DeConnect();
  EXPECT_FALSE(c.IsConnected());
  EXPECT_LT(seconds_since(t), 2.0);

  // A login to a server that does not answer fails as any failed opening does, reason and all.
  DBConn late;
  t = Clock::now();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(late.Connect(p));
  const std::string err = testing::internal::GetCapturedStderr();
  // It waited for the server its own time (the driver's login timeout ends it a second or two
  // before the cut): the cut of the statement before it does not reach it.
  EXPECT_GE(seconds_since(t), 11.0);
  EXPECT_LT(seconds_since(t), 20.0);
  EXPECT_FALSE(late.IsConnected());
  EXPECT_NE(err.find(": connecting to the data source " + alias + " as " + db().user + ": "), std::string::npos) << err;
}

TEST_P(ServerWaitTest, SQLitesBusyWaitIsNotCut) {
  if (is_postgres()) GTEST_SKIP() << "SQLite's own wait";
  // Another connection holds the write lock for longer than the layer's wait; the data source's
  // busy timeout (60 s) lets the statement wait for it.
  DBConn holder, waiter;
  ASSERT_TRUE(holder.Connect(db().params()));
  ASSERT_TRUE(waiter.Connect(db().params()));
  holder.BeginTransaction();
  TKorQuery h(&holder), w(&waiter);
  h.SQL().Add("insert into KRV00001 (codigo, nombre) values (80, 'PDA80')");
  h.ExecSQL();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(14));
    holder.EndTransaction();
  });
  const auto t = Clock::now();
  w.SQL().Add("insert into KRV00001 (codigo, nombre) values (81, 'PDA81')");
  EXPECT_NO_THROW(w.ExecSQL());
  EXPECT_GE(seconds_since(t), 13.0);
  release.join();
  EXPECT_EQ(kvtest::query_value(db(), "select count(*) from KRV00001 where codigo in (80, 81);"), "2");
}

KV_INSTANTIATE_DB_TEST(ServerWaitTest);

}  // namespace
