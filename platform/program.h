// Which of the two programs runs the shared library. Where a shared module behaves differently in
// the accounting-entry program (its configuration start-up, its HTTPS client), the module asks here.
// Each program's main sets it before the module initialisations; it starts as Auditorias.
#pragma once
#include <string>

namespace kv {

enum class Program { Auditorias, Tesavorin };

Program program();
void set_program(Program p);
inline bool is_tesavorin() { return program() == Program::Tesavorin; }

// The running executable's full path ("" when it cannot be read).
std::string exe_path();

}  // namespace kv
