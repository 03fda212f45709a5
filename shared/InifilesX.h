// The plain ini-file reader.
#pragma once
#include <string>

namespace InifilesX {

// The key `clave` of section `grupo` of `ini_file`, the empty text when the file, the section or the
// key is missing; also when the file cannot be read, and then standard error says why. Sections and keys are compared without regard to ASCII case; blanks around keys
// and values and a pair of enclosing quotes around a value are removed; the first section of the
// name is the one read. A file name without a folder is looked up in the Windows folder
// (Funciones::get_windows_dir). `ini_file` empty: WINDIR (empty when not set), "/" and the
// executable's name with the extension ".ini".
std::string get_ini(const std::string &ini_file, const std::string &grupo, const std::string &clave);

}  // namespace InifilesX
