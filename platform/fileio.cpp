#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace kv {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int read_to_end(int fd, std::string *out, std::size_t limit) {
  char buf[65536];
  for (std::size_t got = 0; got < limit;) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out->append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

std::string errno_text(const std::string &what, int err) { return what + ": " + std::strerror(err); }

// A link may be followed when root or this process's user made it: nobody else can have planted it.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Opens the folder of `path` (O_PATH), walking it one name at a time so that a link planted by
// another user on the way is never followed. `*name` receives the file's own name.
UniqueFd open_parent(const std::string &path, std::string *name, std::string *error) {
  std::size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    *error = "not a file name: " + path;
    return UniqueFd();
  }
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  UniqueFd cur(::open(!dir.empty() && dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) {
    *error = errno_text("cannot open the folder of " + path, errno);
    return UniqueFd();
  }
  std::size_t pos = 0;
  while (pos < dir.size()) {
    std::size_t end = dir.find('/', pos);
    std::string part = dir.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    int next = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOTDIR) {
      // Either not a folder at all or a link: a link is followed only when its owner is trusted.
      struct stat st {};
      if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!trusted_owner(st.st_uid)) {
          *error = "refused a link planted by another user in the folder of " + path + ": " + part;
          return UniqueFd();
        }
        next = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      } else {
        errno = ENOTDIR;
      }
    }
    if (next < 0) {
      *error = errno_text("cannot open the folder of " + path, errno);
      return UniqueFd();
    }
    cur = UniqueFd(next);
  }
  return cur;
}

bool write_all(int fd, std::string_view bytes, off_t offset = -1) {
  while (!bytes.empty()) {
    ssize_t n = offset < 0 ? ::write(fd, bytes.data(), bytes.size()) : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return true;
}

std::string random_suffix() {
  unsigned char raw[6];
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    // Only the name's uniqueness rests on this; the exclusive create guards against a clash.
    static unsigned counter = 0;
    unsigned long v = (static_cast<unsigned long>(::getpid()) << 20) ^ ++counter;
    for (auto &b : raw) b = static_cast<unsigned char>(v), v >>= 8;
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kTemporarySuffixDigits = 12;  // random_suffix's six bytes

std::string temporary_name(const std::string &base) { return base + std::string(kTemporaryInfix) + random_suffix(); }

bool is_temporary_name(std::string_view candidate, std::string_view base) {
  if (candidate.size() != base.size() + kTemporaryInfix.size() + kTemporarySuffixDigits) return false;
  if (candidate.substr(0, base.size()) != base || candidate.substr(base.size(), kTemporaryInfix.size()) != kTemporaryInfix)
    return false;
  for (char c : candidate.substr(base.size() + kTemporaryInfix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Gives the unnamed file `fd` a fresh name in `dir`; empty on failure (errno set).
std::string link_unnamed(int fd, int dir, const std::string &base) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = temporary_name(base);
    // Linking by descriptor needs a capability that ordinary users lack; /proc does the same for them.
    if (::linkat(fd, "", dir, tmp.c_str(), AT_EMPTY_PATH) == 0) return tmp;
    if (errno == EEXIST) continue;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return tmp;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace

bool write_file_atomic(const std::string &path, std::string_view bytes, const FileWriteOptions &options,
                       std::string *error) {
  std::string reason;
  bool ok = false;
  try {
    std::string name;
    UniqueFd dir = open_parent(path, &name, &reason);
    if (dir.get() < 0) {
      if (error) *error = reason;
      return false;
    }
    // An unnamed file vanishes with the process that made it; it gets a name only once complete.
    UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode));
    std::string tmp;
    if (file.get() < 0) {
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        reason = errno_text("cannot create a temporary file for " + path, errno);
      } else {
        for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
          tmp = temporary_name(name);
          file = UniqueFd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             options.mode));
          if (file.get() < 0 && errno != EEXIST) break;
        }
        if (file.get() < 0) {
          reason = errno_text("cannot create a temporary file for " + path, errno);
          tmp.clear();
        }
      }
    }
    if (file.get() >= 0) {
      bool named = !tmp.empty();
      if (!write_all(file.get(), bytes) || (options.durable && ::fsync(file.get()) != 0)) {
        reason = errno_text("cannot write " + path, errno);
      } else if (!named && (tmp = link_unnamed(file.get(), dir.get(), name)).empty()) {
        reason = errno_text("cannot name the temporary file for " + path, errno);
      } else if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        reason = errno_text("cannot replace " + path, errno);
      } else {
        tmp.clear();
        ok = true;
        if (options.durable) {
          // The rename itself reaches the disk with the folder.
          UniqueFd sync(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (sync.get() >= 0) ::fsync(sync.get());
        }
      }
      if (!tmp.empty()) ::unlinkat(dir.get(), tmp.c_str(), 0);
    }
  } catch (const std::exception &e) {
    reason = e.what();
    ok = false;
  }
  if (!ok && error) *error = reason;
  return ok;
}

void remove_stale_temporaries(const std::string &path, int min_age_seconds) {
  try {
    std::string name, error;
    UniqueFd dir = open_parent(path, &name, &error);
    if (dir.get() < 0) return;
    // An O_PATH descriptor cannot list the folder; this one is opened through it, not by name.
    DIR *listing = ::fdopendir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const time_t now = ::time(nullptr);
    std::vector<std::string> stale;
    while (const dirent *e = ::readdir(listing)) {
      if (!is_temporary_name(e->d_name, name)) continue;
      struct stat st {};
      if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (now - st.st_mtime >= min_age_seconds) stale.emplace_back(e->d_name);
    }
    ::closedir(listing);
    for (const auto &f : stale) ::unlinkat(dir.get(), f.c_str(), 0);
  } catch (const std::exception &) {
    // Only a leftover's room is at stake; the write that asked for this goes on.
  }
}

// ---- RewrittenFile ---------------------------------------------------------------------------

RewrittenFile::~RewrittenFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RewrittenFile::open(const std::string &path) {
  std::string name;
  UniqueFd dir = open_parent(path, &name, &error_);
  if (dir.get() < 0) return false;
  // O_NONBLOCK: a fifo planted at the name must not hang the process; it is refused below.
  // Read access too: where the file system cannot reserve room itself, posix_fallocate reads each
  // block before it writes a zero there.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_));
  if (file.get() < 0) {
    error_ = errno == ELOOP ? "refused to write through a link: " + path : errno_text("cannot open " + path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    error_ = errno_text("cannot open " + path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error_ = "refused to write what is not a regular file: " + path;
    return false;
  }
  if (st.st_nlink != 1) {
    error_ = "refused to write a file with other names (hard links): " + path;
    return false;
  }
  if (!trusted_owner(st.st_uid)) {
    error_ = "refused to write a file that belongs to another user: " + path;
    return false;
  }
  fd_ = file.release();
  return true;
}

RewrittenFile::Result RewrittenFile::rewrite(const std::string &path, std::string_view bytes) {
  if (path != path_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    refused_ = false;
    path_ = path;
    error_.clear();
  }
  if (refused_) return Result::Failed;
  if (fd_ < 0 && !open(path)) {
    refused_ = true;
    return Result::Failed;
  }
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Result::Busy;
    if (errno != EINTR) {
      error_ = errno_text("cannot lock " + path, errno);
      return Result::Failed;
    }
  }
  // Overwriting from the start and cutting what is left needs no second file: the common case (the
  // same request's lines, one more each time) only grows it. The room for the new content is
  // reserved first, so a full disk or a file-size limit stops the write before it touches the old
  // bytes; a failed reservation may have grown the file, which is cut back to its former length.
  Result result = Result::Written;
  struct stat st {};
  const off_t size = static_cast<off_t>(bytes.size());
  if (::fstat(fd_, &st) != 0) {
    error_ = errno_text("cannot write " + path, errno);
    result = Result::Failed;
  } else if (int err = size > st.st_size ? ::posix_fallocate(fd_, 0, size) : 0; err != 0) {
    error_ = errno_text("cannot reserve room to write " + path + ", left as it was", err);
    if (::ftruncate(fd_, st.st_size) != 0) error_ += " (but for a tail of zeros)";
    result = Result::Failed;
  } else if (!write_all(fd_, bytes, 0)) {
    error_ = errno_text("cannot write " + path, errno);
    result = Result::Failed;
  } else if (st.st_size > size && ::ftruncate(fd_, size) != 0) {
    error_ = errno_text("cannot shorten " + path, errno);
    result = Result::Failed;
  }
  ::flock(fd_, LOCK_UN);
  return result;
}

}  // namespace kv
