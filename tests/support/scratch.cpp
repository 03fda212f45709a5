#include "support/scratch.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kvtest {

namespace {

// The folders this process made, removed when it exits (a test process runs one test). A child
// forked by a test that exits through exit() runs the same destructors: only the maker removes.
struct Made {
  std::mutex mu;
  pid_t owner = getpid();
  std::vector<std::filesystem::path> dirs;
  ~Made() {
    if (getpid() != owner || std::getenv("KV_KEEP_SCRATCH")) return;
    std::error_code ec;
    for (const auto &d : dirs) std::filesystem::remove_all(d, ec);
  }
};

Made &made() {
  static Made m;
  return m;
}

}  // namespace

std::string make_scratch_dir(const std::string &name) {
  namespace fs = std::filesystem;
  Made &m = made();
  const fs::path root = fs::path(KV_BINARY_DIR) / "scratch";
  fs::create_directories(root);
  std::string base = name;
  for (char &c : base)
    if (c == '/') c = '_';  // a parameterised test's name
  std::string tmpl = (root / (base + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder " + tmpl);
  // Other users (the web server's, when the tests run as root) read and run what is in it.
  fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::lock_guard<std::mutex> lock(m.mu);
  m.dirs.emplace_back(tmpl);
  return tmpl + "/";
}

}  // namespace kvtest
