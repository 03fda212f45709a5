// The waits of a process that serves one request (as the programs bound them): the time its calls
// spend on servers that do not answer adds up to the request's wait however its logins end, a
// commit is never cut (the server could still commit it after the request answered that it
// failed), and after a cut the process closes every session and exits normally. Each case runs in
// a child process of its own, since the request's wait is the whole process's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/odbc.h"
#include "platform/server_wait.h"
#include "support/dbfixture.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `body` in a child process and returns its wait status; what the child writes to `report`
// (a file) is the parent's to read.
int in_child(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A PostgreSQL server in name only, on a loopback port, that takes every login and answers none
// of them, or refuses each after a while as a pooler does whose wait for a server ran out.
class FakeServer {
 public:
  explicit FakeServer(int refuse_after_s) : refuse_after_s_(refuse_after_s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();  // lives as long as the child that made it
  }
  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    const auto start = Clock::now();
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        // An SSL request (8 bytes, code 80877103) is declined; anything else is read and left.
        if (n == 8 && buf[4] == 0x04 && buf[5] == static_cast<char>(0xd2) && buf[6] == 0x16 && buf[7] == 0x2f)
          (void)!::write(c, "N", 1);
      }
      if (refuse_after_s_ > 0 && seconds_since(start) >= refuse_after_s_) {
        static const char msg[] = "SFATAL\0C08P01\0Mquery_wait_timeout\0";
        const std::uint32_t len = htonl(static_cast<std::uint32_t>(4 + sizeof msg));
        std::string e = "E";
        e.append(reinterpret_cast<const char *>(&len), 4);
        e.append(msg, sizeof msg);  // the fields, and the terminating zero
        (void)!::write(c, e.data(), e.size());
        break;
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  int refuse_after_s_;
};

// The logins of one request (auditorias makes two, one after the other) to a server that does not
// answer share the request's wait, whichever limit ends the first: the layer's cut, the driver's
// own login timeout, or the pooler's refusal after its wait.
TEST(RequestWait, LoginsShareTheRequestsWait) {
  struct Case {
    const char *name;
    int refuse_after_s;  // 0: never answers
    bool driver_timeout;  // the first login ends by the driver's own timeout, before the cut
  } cases[] = {
      {"a server that never answers: the driver's login timeout ends the first login", 0, true},
      {"a pooler that refuses after 4 s", 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    double waited = 0;
    const std::string report = ::testing::TempDir() + "request_wait_" + std::to_string(::getpid());
    const int status = in_child([&] {
      FakeServer server(c.refuse_after_s);
      const std::string alias = "kv_fake_server";
      kvtest::add_raw_data_source(kvtest::process_odbc_ini(), alias, "PostgreSQL Unicode",
                                  "Servername=127.0.0.1\nPort=" + std::to_string(server.port()) +
                                      "\nDatabase=korvantel\nCommLog=0\nDebug=0\n");
      ::setenv("ODBCINI", kvtest::process_odbc_ini().c_str(), 1);
      kv::server_wait::bound_request(std::chrono::seconds(6));
      const auto t = Clock::now();
      int failures = 0;
      bool first_by_driver = false;
      for (int i = 0; i < 2; ++i) {
        kv::TOdbcConnection conn(kv::TOdbcKind::FireDAC);
        try {
          conn.OpenDsn(alias, "sysdba", "secret");
        } catch (const kv::TOdbcError &e) {
          ++failures;
          if (i == 0) first_by_driver = std::string(e.what()).find("timeout expired") != std::string::npos;
          std::fprintf(stderr, "login %d: %s\n", i + 1, e.what());
        }
      }
      if (first_by_driver != c.driver_timeout) return 4;
      FILE *f = std::fopen(report.c_str(), "w");
      std::fprintf(f, "%.2f\n", seconds_since(t));
      std::fclose(f);
      return failures == 2 ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    FILE *f = std::fopen(report.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%lf", &waited), 1);
    std::fclose(f);
    std::remove(report.c_str());
    // Both logins together: the request's 6 s and the watchdog's quarter second, with room for a
    // loaded machine, never a second full wait (10 s and more).
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 8.5);
  }
}

class RequestWaitDb : public kvtest::DbBackendTest {
 protected:
  // A connection of the test's database, named so that the server's list of sessions shows it.
  void open(kv::TOdbcConnection &c, const std::string &name) {
    c.OpenDsn(db().alias, db().user, db().password);
    if (is_postgres()) c.Execute("SET application_name = '" + name + "'");
  }
  std::string sessions_named(const std::string &name) {
    return kvtest::query_value(db(), "select count(*) from pg_stat_activity where application_name = '" + name + "';");
  }
};

// A statement cut behind a lock that another program holds on: the request gives up, closing every
// connection throws nothing (one holds an open unit, one was cut, one is idle), the process exits
// normally, and the server ends every session of it within a few seconds, while the other program
// still holds its lock (a session waiting on a lock would otherwise stay until the lock goes).
TEST_P(RequestWaitDb, AfterACutEverySessionEndsAndTheProcessExitsNormally) {
  if (!is_postgres()) GTEST_SKIP() << "a file database is never cut";
  const std::string name = "kv_cut_" + std::to_string(::getpid());
  const std::string holder_name = name + "_holder";
  kvtest::run_sql(db(), "insert into KRV00001 (codigo, nombre) values (90, 'PDA90'), (91, 'PDA91');");
  // Another program (psql) holds the row for 15 s.
  const std::string holder_sql = "set application_name = '" + holder_name +
                                 "'; begin; update KRV00001 set nombre = 'held' where codigo = 90; "
                                 "select pg_sleep(15); commit;";
  const pid_t holder_program = ::fork();
  if (holder_program == 0) {
    ::setenv("PGPASSWORD", db().password.c_str(), 1);
    ::execlp("psql", "psql", "-X", "-q", "-o", "/dev/null", "-U", db().user.c_str(), "-d", db().database.c_str(), "-c",
             holder_sql.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(holder_program, 0);
  std::string holding;
  for (int i = 0; i < 100 && holding != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holding = kvtest::query_value(db(), "select count(*) from pg_stat_activity where application_name = '" +
                                            holder_name + "' and query like '%pg_sleep%';");
  }
  ASSERT_EQ(holding, "1") << "the other program did not take the lock";
  const auto start = Clock::now();
  const int status = in_child([&] {
    kv::TOdbcConnection holder(kv::TOdbcKind::FireDAC), waiter(kv::TOdbcKind::FireDAC), idle(kv::TOdbcKind::FireDAC);
    open(holder, name);
    open(waiter, name);
    open(idle, name);
    holder.BeginTransaction();
    holder.Execute("update KRV00001 set nombre = 'held' where codigo = 91");
    kv::server_wait::bound_request(std::chrono::seconds(3));
    waiter.BeginTransaction();
    try {
      waiter.Execute("update KRV00001 set nombre = 'waited' where codigo = 90");
      return 4;  // the lock is held: the statement cannot have ended
    } catch (const kv::TOdbcError &e) {
      if (e.SQLState != "HYT00") return 5;
    }
    kv::close_all_connections();
    return 0;
  });
  std::string left;
  for (int i = 0; i < 50 && (left = sessions_named(name)) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double waited = seconds_since(start);
  int holder_status = 0;
  ::waitpid(holder_program, &holder_status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(left, "0") << "sessions of the process still open on the server";
  EXPECT_LT(waited, 14.0) << "the sessions ended only when the other program let its lock go";
}

// A commit waits for the server however long it takes, while a read is still cut: cut, a slow
// commit would still be committed by the server after the request had answered that it failed. A
// change outside a unit runs in a unit of its own, so it is cut and rolled back like any statement
// of a unit.
TEST_P(RequestWaitDb, ACallThatMayCommitIsNeverCut) {
  if (!is_postgres()) GTEST_SKIP() << "a file database is never cut";
  kvtest::run_sql(db(), R"(
    create table kv_slow (n integer);
    insert into kv_slow values (1);
    create function kv_sleep() returns trigger language plpgsql as $$
      begin perform pg_sleep(5); return coalesce(new, old); end $$;
    create constraint trigger kv_slow_commit after insert on kv_slow
      deferrable initially deferred for each row execute function kv_sleep();
    create trigger kv_slow_delete before delete on kv_slow for each row when (old.n = 2)
      execute function kv_sleep();
    create constraint trigger kv_slow_delete_commit after delete on kv_slow
      deferrable initially deferred for each row when (old.n = 1) execute function kv_sleep();
  )");
  struct Case {
    const char *name;
    std::function<void(kv::TOdbcConnection &)> action;
    bool cut;
    const char *rows_after;  // select string_agg(n::text, ',' order by n) from kv_slow
  } cases[] = {
      {"a commit that waits 5 s",
       [](kv::TOdbcConnection &c) {
         c.BeginTransaction();
         c.Execute("insert into kv_slow values (2)");
         c.Commit();
       },
       false, "1,2"},
      {"a delete outside a unit that waits 5 s: cut, and nothing deleted",
       [](kv::TOdbcConnection &c) { c.Execute("delete from kv_slow where n = 2"); }, true, "1,2"},
      {"a delete outside a unit that waits 5 s at its commit",
       [](kv::TOdbcConnection &c) { c.Execute("delete from kv_slow where n = 1"); }, false, "2"},
      {"a read that waits 5 s", [](kv::TOdbcConnection &c) { c.Execute("select pg_sleep(5)"); }, true, "2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int status = in_child([&] {
      kv::TOdbcConnection conn(kv::TOdbcKind::FireDAC);
      open(conn, "kv_slow");
      kv::server_wait::bound_request(std::chrono::seconds(3));
      try {
        c.action(conn);
        return 0;
      } catch (const kv::TOdbcError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return e.SQLState == "HYT00" ? 6 : 7;
      }
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.cut ? 6 : 0);
    EXPECT_EQ(kvtest::query_value(db(), "select string_agg(n::text, ',' order by n) from kv_slow;"), c.rows_after);
  }
}

KV_INSTANTIATE_DB_TEST(RequestWaitDb);

}  // namespace
