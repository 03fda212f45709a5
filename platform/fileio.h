// Writing files where other users may have planted links: the settings store and the request log
// live in folders that are not always ours alone (the log defaults to /tmp).
//
// Neither helper ever opens a file through a symbolic link at its own name, and a folder on the way
// is entered through a link only when that link belongs to root or to this process's user: a link
// someone else planted is refused, whatever the kernel's own link protections are set to.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

namespace kv {

struct FileWriteOptions {
  mode_t mode = 0600;    // of a file that is created
  bool durable = false;  // flush the data and the folder to disk before returning
};

// Replaces a file's content as a whole: readers see the old bytes or the new ones, never a mix.
// The new content goes to a file created exclusively in the target's folder (unnamed where the file
// system allows, so a process killed mid-write leaves nothing behind; otherwise a random name,
// removed on every failure path) and is then renamed over the target. A link at the target's name
// is replaced, never written through. Returns false on any failure and puts the reason into
// `*error` when given; never throws.
bool write_file_atomic(const std::string &path, std::string_view bytes, const FileWriteOptions &options = {},
                       std::string *error = nullptr);

// A file kept open for the life of the process and rewritten in place, each time under an
// exclusive lock, so that after every write it holds exactly the bytes last written: used for a
// log that must always show the lines of the one request in hand. Nothing is renamed and no other
// file is created, so a process killed at any moment leaves no stray file.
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
  // (nothing is written; that writer's content stands). Failed when the file cannot be opened or
  // written; the reason is in `error()`. Switching to another path closes the former file.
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
