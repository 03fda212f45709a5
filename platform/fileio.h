// Writing files where other users may have planted links: the settings store and the request log
// live in folders that are not always ours alone (the log defaults to /tmp).
//
// No writer here ever opens a file through a symbolic link at its own name, and a folder on the way
// is entered through a link only when that link belongs to root or to this process's user: a link
// someone else planted is refused, whatever the kernel's own link protections are set to.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Owns a file descriptor and closes it when it goes, however the scope is left.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// Appends what is left to read from `fd` to `*out`, at most `limit` bytes, retrying interrupted
// reads. Returns 0, or the errno of the read that failed (what was read before it stays in `*out`).
// May throw bad_alloc.
int read_to_end(int fd, std::string *out, std::size_t limit = SIZE_MAX);

struct FileWriteOptions {
  mode_t mode = 0600;    // of a file that is created
  bool durable = false;  // flush the data and the folder to disk before returning
};

// Replaces a file's content as a whole: readers see the old bytes or the new ones, never a mix.
// The new content goes to a file created exclusively in the target's folder and is then renamed over
// the target. Where the file system allows, that file stays unnamed while it is written and gets a
// name "<target's name>.tmp.<12 hex digits>" just before the rename; elsewhere it has that name from
// the start. Every failure path removes it, but a process killed after the file got its name and
// before the rename leaves it behind: remove_stale_temporaries clears such leftovers. A link at the
// target's name is replaced, never written through. Returns false on any failure and puts the
// reason into `*error` when given; never throws.
bool write_file_atomic(const std::string &path, std::string_view bytes, const FileWriteOptions &options = {},
                       std::string *error = nullptr);

// Removes the temporary files that write_file_atomic names for `path` (and nothing else: only
// regular files named exactly as it names them) whose last change is at least `min_age_seconds`
// old, so that a write in progress in another process keeps its file. Failures are ignored: a
// leftover that stays costs only its room. Never throws.
void remove_stale_temporaries(const std::string &path, int min_age_seconds);

// A file kept open for the life of the process and rewritten in place, each time under an
// exclusive lock: used for a log that must always show the lines of the one request in hand.
// After a write that succeeds the file holds exactly its bytes. Before the first old byte is
// overwritten, the room for the new content is reserved, so a write that fails for want of space or
// under a file-size limit leaves the file as it was; a write that fails later (an I/O error) or a
// process killed mid-write can leave the new bytes over the start of the old ones. Nothing is
// renamed and no other file is created, so no stray file is ever left.
//
// The file is opened on the first write: created with `mode` when missing, refused when its name is
// a link, when it is not a regular file, when it has other names (hard links) or when it belongs to
// another user than root or this process's user. A refusal is final for that path.
class RewrittenFile {
 public:
  explicit RewrittenFile(mode_t mode = 0640) : mode_(mode) {}
  ~RewrittenFile();
  RewrittenFile(const RewrittenFile &) = delete;
  RewrittenFile &operator=(const RewrittenFile &) = delete;

  enum class Result { Written, Busy, Failed };
  // Makes the file at `path` hold exactly `bytes`. Busy when another process holds the file's lock
  // (nothing is written; that writer's content stands). Failed when the file cannot be opened, the
  // room cannot be reserved (the file is left as it was) or it cannot be written; the reason is in
  // `error()`. Switching to another path closes the former file.
  Result rewrite(const std::string &path, std::string_view bytes);
  const std::string &error() const { return error_; }

 private:
  bool open(const std::string &path);

  mode_t mode_;
  int fd_ = -1;
  bool refused_ = false;
  std::string path_;
  std::string error_;
};

}  // namespace kv
