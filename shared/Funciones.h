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
