// For a child just forked to run a server for a test: the server gets SIGKILL when the test's
// process ends, however it ends (a test killed by a timeout included), rather than run on as an
// orphan. The kernel sends it when the thread that forked ends, so a server is started from a
// thread that outlives it (the test's main thread). A parent already gone ends the child at once.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kvtest {

inline void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

}  // namespace kvtest
