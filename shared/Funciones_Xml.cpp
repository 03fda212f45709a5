/*
 * Reads values of child elements from a parsed XML document. Each reader tries FindNode's exact
 * match first and falls back to IXMLFind_Child_Node's case-insensitive, prefix-free search;
 * numbers pass through EscXml before parsing, and dates are rearranged into day/month/year text
 * before being parsed.
 */
#include "shared/Funciones_Xml.h"

#include "platform/numbers.h"
#include "platform/text.h"

namespace Funciones_Xml {

namespace {

std::string text_of(const kv::IXMLNode &n) { return n && n.IsTextElement() ? n.Text() : std::string(); }

// The exact lookup first; the tolerant search only when it finds nothing.
std::string child_text(const kv::IXMLNode &nodo, std::string_view nombre_nodo) {
  kv::IXMLNode found = nodo.ChildNodes().FindNode(nombre_nodo);
  // An exact match that is not a text element gives the empty text, without trying the tolerant
  // search.
  if (found) return text_of(found);
  return text_of(IXMLFind_Child_Node(nodo, nombre_nodo));
}

}  // namespace

std::string NodeName_sin_NS(std::string_view NodeName) {
  if (NodeName.find(':') == std::string_view::npos) return std::string(NodeName);
  // Only field 2 is kept, so a:b:c gives b; saco_campo also removes double quotes.
  return saco_campo(NodeName, 2, U':', U'\0', false);
}

kv::IXMLNode IXMLFind_Child_Node(const kv::IXMLNode &Root, std::string_view Nodename) {
  kv::IXMLNode result;
  if (!Root) return result;
  // Only ASCII letters are folded, on both sides, so names that differ in the case of other
  // letters do not match.
  const std::string wanted = kv::upper_ascii(Nodename);
  kv::IXMLNodeList children = Root.ChildNodes();
  for (int i = 0; i < children.Count(); ++i) {
    kv::IXMLNode child = children[i];
    if (kv::upper_ascii(NodeName_sin_NS(child.NodeName())) == wanted) result = child;
  }
  return result;
}

std::string IXmlValorStr(const kv::IXMLNode &nodo, std::string_view nombre_nodo) {
  return kv::trim(child_text(nodo, nombre_nodo));
}

int IXmlValorInt(const kv::IXMLNode &nodo, std::string_view nombre_nodo) {
  // EscXml trims and drops line breaks, so the text reaches read_int without surrounding
  // whitespace or newlines.
  return kv::read_int(EscXml(child_text(nodo, nombre_nodo), 0));
}

double IXmlValorReal(const kv::IXMLNode &nodo, std::string_view nombre_nodo) {
  return kv::read_real(EscXml(child_text(nodo, nombre_nodo), 0));
}

kv::TDateTime IXmlValorDate(const kv::IXMLNode &nodo, std::string_view nombre_nodo,
                            std::string_view formatDate) {
  std::string s = text_of(nodo.ChildNodes().FindNode(nombre_nodo));
  if (kv::cp_length(s) > 10) s = kv::cp_left(s, 10);
  if (formatDate == "yyyy-MM-dd" || formatDate == "yyyy/MM/dd")
    s = kv::cp_substr(s, 0, 4) + kv::cp_substr(s, 5, 2) + kv::cp_substr(s, 8, 2);
  return strYYYYMMDDtodate(s);
}

kv::TDateTime strYYYYMMDDtodate(std::string_view s) {
  std::string text = kv::cp_substr(s, 6, 2) + "/" + kv::cp_substr(s, 4, 2) + "/" + kv::cp_substr(s, 0, 4);
  return kv::try_str_to_date(text).value_or(0.0);
}

}  // namespace Funciones_Xml
