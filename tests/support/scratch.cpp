#include "support/scratch.h"

#include <unistd.h>

#include <filesystem>

namespace kvtest {

std::string make_scratch_dir(const std::string &name) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KV_BINARY_DIR) / "scratch" / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string() + "/";
}

}  // namespace kvtest
