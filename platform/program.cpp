#include "platform/program.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<Program> g_program{Program::Auditorias};
}

Program program() { return g_program.load(std::memory_order_relaxed); }
void set_program(Program p) { g_program.store(p, std::memory_order_relaxed); }

}  // namespace kv
