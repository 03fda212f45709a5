// The text decoders and the cleaning and field helpers. The first byte picks the parameters (field
// number, delimiter, length), the rest is the text.
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/text.h"
#include "shared/Funciones.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The low three bits pick the delimiter, the high five bits the field number, the lowest bit the
  // escape flag, and sel - 16 the length.
  const unsigned sel = data[0];
  std::string_view s = kv_fuzz::as_view(data + 1, size - 1);

  kv_fuzz::check_utf8(kv::decode_text_bytes(s), "decode_text_bytes");
  std::u32string u = kv::to_u32(s);
  std::string back = kv::to_utf8(u);
  kv_fuzz::check_utf8(back, "to_u32/to_utf8");
  // Only valid UTF-8 must come back unchanged, with one u32 character per code point.
  if (kv::is_valid_utf8(s)) {
    kv_fuzz::check(back == s, "valid UTF-8 changed by to_u32/to_utf8");
    kv_fuzz::check(kv::cp_length(s) == u.size(), "cp_length");
  }
  std::string a2u = kv::ansi_to_utf8(s);
  kv_fuzz::check_utf8(a2u, "ansi_to_utf8");
  std::string u2a = kv::utf8_to_ansi(s);
  // ASCII survives the conversion to the code page, whatever bytes stand around it.
  std::size_t lt_in = 0, lt_out = 0;
  // '<' is the ASCII character whose count is compared.
  for (char c : s) lt_in += c == '<';
  for (char c : u2a) lt_out += c == '<';
  kv_fuzz::check(lt_in == lt_out, "utf8_to_ansi lost or made an ASCII character");
  (void)kv::ansi_to_utf8(u2a);
  (void)kv::split_lines(s);
  (void)kv::trim(s);
  (void)kv::json_escape(s);

  const char32_t dels[] = {U',', U';', U'|', U'\t', U'"', U' ', U'\u00e9', U'\u20ac'};
  // Some delimiters take more than one byte in UTF-8: é takes two and € takes three.
  char32_t del = dels[sel & 7];
  int field = static_cast<int>(sel >> 3);  // 0..31
  try {
    // The flag shares its bit with the delimiter index, so sel = 1 gives ';' with the flag true,
    // and the odd-indexed delimiters always get true.
    std::string f = Funciones::saco_campo(s, field, del, U'\\', (sel & 1) != 0);
    kv_fuzz::check_utf8(f, "saco_campo");
  } catch (const std::out_of_range &) {
    // Only field 0, that is sel 0..7, may throw.
    kv_fuzz::check(field < 1, "saco_campo threw for a field number of 1 or more");
  }
  // largo runs from -16 to 239, and sel = 16 gives 0; the length bound in code points is checked
  // only when largo is positive.
  int largo = static_cast<int>(sel) - 16;
  std::string esc = Funciones::EscXmlAscii(s, largo);
  kv_fuzz::check_utf8(esc, "EscXmlAscii");
  if (largo > 0) kv_fuzz::check(kv::cp_length(esc) <= static_cast<std::size_t>(largo), "EscXmlAscii length");
  // Only the output for ansi_to_utf8's result is checked as UTF-8; the raw text is just run
  // through.
  kv_fuzz::check_utf8(Funciones::EscXmlFirmaIso(a2u), "EscXmlFirmaIso");
  (void)Funciones::EscXmlFirmaIso(s);
  return 0;
}
