#include "platform/server_wait.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kv::server_wait {

namespace {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// A request with less than this left gives up rather than start a call that would be cut at once.
constexpr std::chrono::seconds kLeast{1};
// A disconnection's wait.
constexpr std::chrono::seconds kClose{1};

// Set once, before any call, by the program's start (bound_request).
bool g_request = false;
Duration g_budget = kPerCall;
// Time spent in calls that failed, and whether one was cut: written by calls on any thread.
std::atomic<Duration::rep> g_spent{0};
std::atomic<bool> g_cut_seen{false};

Duration remaining() { return g_budget - Duration(g_spent.load()); }

std::string seconds_text(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return std::to_string(std::max(1LL, std::llround(s))) + " s";
}

// The stream sockets open in this process, in ascending order.
std::vector<int> open_sockets() {
  std::vector<int> fds;
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (const dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The sockets of `now` that are not in `before` (both in ascending order).
std::vector<int> new_sockets(const std::vector<int> &before, const std::vector<int> &now) {
  std::vector<int> fresh;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(fresh));
  return fresh;
}

// One thread that cuts a call in progress once its deadline has passed. A login is cut by shutting
// down every socket that appeared since it began, again and again until it returns (libpq moves on
// to the server's next address); a statement by shutting down its connection's sockets. Only
// shutdown(2) is used, never close(2): the driver still owns the descriptors and closes them
// itself. The programs make one call at a time; where threads make calls at once (the tests), each
// has its own deadline, though a login cut then also cuts what another thread opened meanwhile.
class Watchdog {
 public:
  // The process's watchdog, made on first use by whichever thread comes first. A child made by
  // fork(2) gets its own, since the parent's thread is not in it; the parent's object is left as
  // it is (its mutex may be held).
  static Watchdog &get() {
    static std::atomic<Watchdog *> current{nullptr};
    const pid_t me = ::getpid();
    Watchdog *w = current.load(std::memory_order_acquire);
    while (w == nullptr || w->owner_ != me) {
      auto fresh = std::unique_ptr<Watchdog>(new Watchdog(me));
      if (current.compare_exchange_strong(w, fresh.get(), std::memory_order_acq_rel)) {
        w = fresh.release();  // kept until the process ends, with its thread
        std::thread([w] { w->run(); }).detach();
        break;
      }
      // Another thread made it first: `w` is now the one it made.
    }
    return *w;
  }

  // Arming and ending are a lock each, with no wake-up: the thread looks at the deadlines four
  // times a second, so a call is cut at most a quarter of a second after its deadline. `sockets`:
  // the connection's, or for a login, those open before it. Returns the call's number for disarm.
  std::uint64_t arm(Clock::time_point deadline, const std::vector<int> &sockets, bool login) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = ++last_id_;
    calls_.emplace(id, Armed{deadline, sockets, login, false});
    return id;
  }
  // Ends a call; true when its deadline passed and its connection was cut.
  bool disarm(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    const bool fired = it->second.fired;
    calls_.erase(it);
    return fired;
  }

 private:
  struct Armed {
    Clock::time_point deadline;
    std::vector<int> sockets;
    bool login;
    bool fired;
  };

  explicit Watchdog(pid_t owner) : owner_(owner) {}

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Once cut, a login is cut again soon: the driver may try the server's next address.
      bool cut_login = false;
      for (const auto &entry : calls_) cut_login = cut_login || (entry.second.fired && entry.second.login);
      tick_.wait_for(lock, cut_login ? std::chrono::milliseconds(50) : std::chrono::milliseconds(250));
      const auto now = Clock::now();
      for (auto &entry : calls_) {
        Armed &call = entry.second;
        if (now < call.deadline) continue;
        call.fired = true;
        const std::vector<int> targets = call.login ? new_sockets(call.sockets, open_sockets()) : call.sockets;
        for (int fd : targets) ::shutdown(fd, SHUT_RDWR);
      }
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable tick_;  // never notified: the thread only waits on it with a timeout
  std::map<std::uint64_t, Armed> calls_;
  std::uint64_t last_id_ = 0;
};

}  // namespace

void bound_request(std::chrono::seconds budget) {
  g_request = true;
  g_budget = budget;
}

bool given_up() { return g_request && (g_cut_seen || remaining() < kLeast); }

Duration left() {
  if (!g_request) return kPerCall;
  return std::max(Duration::zero(), remaining());
}

unsigned long login_timeout_seconds() {
  // A second short of the cut, so that a login the driver can bound ends with the driver's own
  // message ("timeout expired"; libpq counts whole seconds and may end up to one early); the cut
  // is for what the driver does not bound. libpq takes nothing under 2 s.
  const Duration wait = g_request ? remaining() : Duration(kPerCall);
  const long long whole = std::chrono::duration_cast<std::chrono::seconds>(wait).count() - 1;
  return static_cast<unsigned long>(std::max(2LL, whole));
}

std::string budget_text() { return seconds_text(g_budget); }

Call::Call(Kind kind, const std::vector<int> &sockets) : kind_(kind), start_(Clock::now()) {
  limit_ = kind_ == Kind::Close ? Duration(kClose) : g_request ? remaining() : Duration(kPerCall);
  if (kind_ == Kind::MayCommit) return;
  if (kind_ == Kind::Statement && sockets.empty()) return;  // a file database: nothing to cut
  if (kind_ == Kind::Login) before_ = open_sockets();
  Watchdog &watchdog = Watchdog::get();
  id_ = watchdog.arm(start_ + limit_, kind_ == Kind::Login ? before_ : sockets, kind_ == Kind::Login);
  armed_ = true;
}

Call::~Call() {
  if (!ended_) end(true);
}

bool Call::end(bool failed) {
  if (ended_) return cut_;
  ended_ = true;
  if (armed_ && Watchdog::get().disarm(id_)) cut_ = true;
  if (kind_ == Kind::Close) return cut_;
  if (cut_) g_cut_seen = true;
  // A file database's statement never reaches a server: its waits are its own setting.
  if ((failed || cut_) && (armed_ || kind_ == Kind::MayCommit)) g_spent += (Clock::now() - start_).count();
  return cut_;
}

std::string Call::limit_text() const { return seconds_text(limit_); }

std::vector<int> Call::opened() const { return new_sockets(before_, open_sockets()); }

}  // namespace kv::server_wait
