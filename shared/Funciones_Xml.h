// Values of XML elements, and the text cleaning used before numbers are read from them.
#pragma once
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/xml.h"
#include "shared/Funciones.h"

namespace Funciones_Xml {

// The one field splitter, under this module's name.
inline std::string saco_campo(std::string_view s, int i, char32_t del, char32_t escape, bool cortar) {
  return Funciones::saco_campo(s, i, del, escape, cortar);
}

// Cleans a text into plain, mostly ASCII text; cut to `largo` characters when above 0, then trimmed.
std::string EscXml(std::string_view source, int largo);

// The readers of a child element's value. The child is looked up by its exact name (FindNode) and,
// when there is none, by the tolerant search of IXMLFind_Child_Node. A missing child, or one that is
// not a text element, gives the empty text or 0; nothing raises. A `nodo` that is none reads as an
// element without children.

// The child's text, trimmed.
std::string IXmlValorStr(const kv::IXMLNode &nodo, std::string_view nombre_nodo);
// The child's text cleaned by EscXml (largo 0), read as an integer (kv::read_int).
int IXmlValorInt(const kv::IXMLNode &nodo, std::string_view nombre_nodo);
// The same, read as a real (kv::read_real).
double IXmlValorReal(const kv::IXMLNode &nodo, std::string_view nombre_nodo);
// The exact child's text (no tolerant search, no trimming), its first 10 characters, rearranged to
// yyyyMMdd when `formatDate` is exactly "yyyy-MM-dd" or "yyyy/MM/dd", then strYYYYMMDDtodate.
kv::TDateTime IXmlValorDate(const kv::IXMLNode &nodo, std::string_view nombre_nodo,
                            std::string_view formatDate);

// The last child of `Root`, of any kind, whose name without prefix equals `Nodename` ignoring the
// case of ASCII letters; none when there is none or `Root` is none. A prefix in `Nodename` stays.
kv::IXMLNode IXMLFind_Child_Node(const kv::IXMLNode &Root, std::string_view Nodename);

// A qualified name's local part: field 2 of the name cut at ":"; a name without ":" unchanged.
std::string NodeName_sin_NS(std::string_view NodeName);

// Characters 7-8, "/", 5-6, "/", 1-4 of `s`, parsed as a date under the process-wide format
// settings (which it does not change); 0 when that is not a valid date.
kv::TDateTime strYYYYMMDDtodate(std::string_view s);

}  // namespace Funciones_Xml
