// Scratch folders for tests.
#pragma once
#include <string>

namespace kvtest {

// A new empty folder under the build tree's scratch area, its name made of `name` and a unique
// suffix (mkdtemp). It is removed, with what it holds, when the process exits (set KV_KEEP_SCRATCH
// to keep it for a look after a failure).
std::string make_scratch_dir(const std::string &name);

}  // namespace kvtest
