/*
 * Cleans and escapes text for answers and splits delimited lines into fields. EscXml and
 * EscXmlAscii both start from clean_common's ordered replacements, then drop their own extra
 * characters and cut to a length counted in code points, not bytes.
 */
#include "shared/Funciones.h"

#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "shared/Funciones_Xml.h"

namespace {

// The cleaning steps shared by EscXml and EscXmlAscii, in their fixed order.
std::string clean_common(std::string_view source) {
  // The two-character entries starting with U+00C3 must come before the lone U+00C3 entry, which
  // would otherwise turn their first character into A so they never match; no later entry adds
  // another &.
  static const std::pair<const char *, const char *> steps[] = {
      {"&", "&amp;"},        {"<", ""},           {">", ""},
      {"\u00C1", "A"},       {"\u00C9", "E"},     {"\u00CD", "I"},
      {"\u00D3", "O"},       {"\u00DA", "U"},     {"\u00E1", "a"},
      {"\u00E9", "e"},       {"\u00ED", "i"},     {"\u00F3", "o"},
      {"\u00FA", "u"},       {"\u00D1", "N"},     {"\u00F1", "n"},
      {"\u00C3\u00B1", "n"}, {"\u00C3\u00B3", "o"}, {"\u00C3\u00AD", "i"},
      {"\u00C3\u2018", "N"}, {"\n", ""},          {"\r", ""},
      {"\u00C3", "A"},
  };
  std::string s(source);
  for (const auto &[from, to] : steps)
    if (s.find(from) != std::string::npos) s = kv::replace_all(s, from, to);
  return s;
}

// A largo of 0 or less keeps the whole text.
std::string cut(std::string s, int largo) {
  return largo > 0 ? kv::cp_left(s, static_cast<std::size_t>(largo)) : s;
}

}  // namespace

namespace Funciones {

std::string saco_campo(std::string_view s, int i, char32_t del, char32_t /*escape*/, bool cortar) {
  if (s.empty()) return {};
  if (i < 1) throw std::out_of_range("List index out of bounds (" + std::to_string(i - 1) + ")");
  // Delimiters outside quotes become the internal separator "|"; every "|" then cuts, and no
  // quote survives into a field.
  std::u32string work = kv::to_u32(s);
  bool quoted = false;
  for (char32_t &c : work) {
    if (c == U'"') quoted = !quoted;
    if (c == del && !quoted) c = U'|';
  }
  // Example: a,"b,c",d with del ',' and i 2 becomes a|"b,c"|d, so field 2 collects b,c; the loop
  // stops at the separator that ends field i.
  int field = 1;
  std::u32string piece;
  for (char32_t c : work) {
    if (c == U'|') {
      if (field == i) break;
      ++field;
      continue;
    }
    if (field == i && c != U'"') piece.push_back(c);
  }
  // Fewer fields than i, as i 3 on a,b, gives the empty text.
  if (field < i) return {};
  std::string r = kv::to_utf8(piece);
  return cortar ? kv::trim(r) : r;
}


std::string EscXmlAscii(std::string_view source, int largo) {
  std::string s = clean_common(source);
  std::string out;
  out.reserve(s.size());
  // "?", U+0081 and every character from U+008B to U+00FF are dropped.
  for (char32_t c : kv::to_u32(s)) {
    if (c == U'?' || c == 0x81 || (c >= 0x8B && c <= 0xFF)) continue;
    kv::append_utf8(out, c);
  }
  return cut(out, largo);
}

std::string EscXmlFirmaIso(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (char32_t c : kv::to_u32(source)) {
    if (c == U'$') {
      out += "&#036;";
    } else if (c >= 0xA0 && c <= 0xFF && c != 0xAD) {
      out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
    } else {
      kv::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace Funciones

namespace Funciones_Xml {

std::string EscXml(std::string_view source, int largo) {
  std::string s = clean_common(source);
  if (s.find("\u0081") != std::string::npos) s = kv::replace_all(s, "\u0081", "");
  // Trimming comes after the cut, so the result can be shorter than largo.
  return kv::trim(cut(s, largo));
}

}  // namespace Funciones_Xml
