/*
 * Keeps the running program in a process-wide atomic with relaxed ordering, and reads the
 * executable's path from the /proc/self/exe link.
 */
#include "platform/program.h"

#include <atomic>
#include <filesystem>

namespace kv {

namespace {
std::atomic<Program> g_program{Program::Auditorias};
}

Program program() { return g_program.load(std::memory_order_relaxed); }
void set_program(Program p) { g_program.store(p, std::memory_order_relaxed); }

std::string exe_path() {
  std::error_code ec;
  // The error-code overload never throws; any failure yields an empty path.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace kv
