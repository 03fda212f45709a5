// Scratch folders for tests.
#pragma once
#include <string>

namespace kvtest {

// A new empty folder under the build tree's scratch area, named after `name` and the process.
std::string make_scratch_dir(const std::string &name);

}  // namespace kvtest
