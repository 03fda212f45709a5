// Shared helpers: delimited-field splitting, text cleaning and escaping.
#pragma once
#include <string>
#include <string_view>

namespace Funciones {

// Field `i` (1 = first) of a line whose fields are separated by `del`; double quotes protect
// delimiters and are removed. `escape` is accepted and ignored. `cortar` trims the field.
// Throws std::out_of_range("List index out of bounds (i-1)") for i < 1 with a non-empty line.
std::string saco_campo(std::string_view s, int i, char32_t del, char32_t escape, bool cortar);

// Cleaning of text written into answers: the cleaning of Funciones_Xml::EscXml, then "?" and the
// characters U+008B..U+00FF removed; cut to `largo` characters when above 0; no trimming.
std::string EscXmlAscii(std::string_view source, int largo);

// "$" and the Latin-1 characters U+00A0..U+00FF (except U+00AD) as decimal character references.
std::string EscXmlFirmaIso(std::string_view source);

}  // namespace Funciones

// ---- Configuration reader and the unit's start-up ---------------------------------------------

namespace kv {
class TStringList;
}
class THttpsClient;

namespace Funciones {

// A key of a section of an ini file, looked up first in the registry cache under HKEY_CURRENT_USER
// "Software\Korvantel\<base name>\Ini\<grupo>" and then in the file (whose value is then cached).
// `ini_file` empty: the executable's ini file. In Tesavorin: InifilesX::get_ini. A file that is
// there but cannot be read (or a folder in its place) counts as missing, with a line on standard
// error.
std::string get_ini(const std::string &ini_file, const std::string &grupo, const std::string &clave);
// The Windows folder: WINDIR when set and not empty (without a trailing "/"), else "/etc".
std::string get_windows_dir();

// The executable's file name (from /proc/self/exe), and its folder with a trailing "/".
std::string exe_name();
std::string exe_dir();

// Globals of the unit, made by initialization() and used by nothing.
extern kv::TStringList *log_de_la_aplicacion;
extern bool tiene_log;
extern THttpsClient *cliente_https;  // auditorias only; null in Tesavorin

// The unit's start-up: the text list, the flag and, in auditorias, the process-wide HTTPS client
// (whose proxy set-up writes the registry). The program kind must be set first (platform/program.h).
void initialization();

}  // namespace Funciones
