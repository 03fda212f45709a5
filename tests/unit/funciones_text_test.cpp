/*
 * Tests the text helpers: field extraction from delimited lines, where Funciones and Funciones_Xml
 * must give the same answer, and three XML cleaners that differ in trimming, accent folding and
 * numeric references. Each test runs a table of inputs and expected outputs in a loop and echoes
 * the input on failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "shared/Funciones.h"
#include "shared/Funciones_Xml.h"

namespace {

// field counts from 1. cortar trims blanks and control characters around the result, so " b "
// gives "b" and "\tk\r\n" gives "k".
struct CampoCase {
  const char *line;
  int field;
  char32_t del;
  bool cortar;
  const char *expected;
};

// A double quote starts a stretch where the delimiter is kept and the quotes are dropped, even in
// mid-field ("ab"c,d"e" gives abc,de). An unclosed quote runs to the end of the line. A pipe
// splits fields even inside quotes. A field past the end, or any field of an empty line, is empty.
TEST(SacoCampo, FieldsOfDelimitedLines) {
  const CampoCase cases[] = {
      {"a,b,c", 2, U',', false, "b"},
      {"a,b,c", 4, U',', false, ""},
      {"a,,c", 2, U',', false, ""},
      {"a,", 2, U',', false, ""},
      {"\"x,y\",z", 1, U',', false, "x,y"},
      {"\"x,y\",z", 2, U',', false, "z"},
      {"ab\"c,d\"e", 1, U',', false, "abc,de"},
      {"ab\"c,d\"e", 2, U',', false, ""},
      {"\"say \"\"hi\"\"\",x", 1, U',', false, "say hi"},
      {"\"say \"\"hi\"\"\",x", 2, U',', false, "x"},
      {"\"a,b", 1, U',', false, "a,b"},
      {"\"a,b", 2, U',', false, ""},
      {"a|b,c", 2, U',', false, "b"},
      {"a|b,c", 3, U',', false, "c"},
      {"\"a|b\",c", 1, U',', false, "a"},
      {"\"a|b\",c", 3, U',', false, "c"},
      {"a\"b\"c", 1, U'"', false, "ab"},
      {"a\"b\"c", 2, U'"', false, "c"},
      {" a , b ", 2, U',', false, " b "},
      {" a , b ", 2, U',', true, "b"},
      {"\tk\r\n", 1, U'=', true, "k"},
      {"ns:Campo", 2, U':', false, "Campo"},
      {"a:b:c", 2, U':', false, "b"},
      {"año;ñu", 2, U';', false, "ñu"},
      {"", 0, U',', false, ""},
      {"", -3, U',', false, ""},
      {"", 5, U',', false, ""},
  };
  // Each row is checked against both units, so a change to one must be matched in the other.
  for (const auto &c : cases) {
    EXPECT_EQ(Funciones::saco_campo(c.line, c.field, c.del, U'\0', c.cortar), c.expected)
        << "line '" << c.line << "' field " << c.field;
    EXPECT_EQ(Funciones_Xml::saco_campo(c.line, c.field, c.del, U'\0', c.cortar), c.expected);
  }
}

// On a non-empty line an index below 1 throws, and the message carries the index minus one (0
// becomes -1). The empty-line rows above return empty for 0 and -3 instead.
TEST(SacoCampo, IndexBelowOneRaisesOnNonEmptyLine) {
  try {
    Funciones::saco_campo("a,b", 0, U',', U'\0', false);
    FAIL() << "expected an exception";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
  }
}

// largo caps the length; 0 or a negative value means no cap.
struct EscCase {
  const char *in;
  int largo;
  const char *out;
};

// The cap applies before trimming: " abc" cut to 2 is " a", then trimmed to "a". Angle brackets
// and CR LF are dropped and & is escaped. Accented vowels and ñ fold to ASCII, while ü and ¿ stay.
TEST(EscXml, CleansAndTrims) {
  const EscCase cases[] = {
      {"  Año  ", 0, "Ano"},
      {"a<b>&c", 0, "ab&amp;c"},
      {"Camión\r\n", 0, "Camion"},
      {"Müller ¿sí?", 0, "Müller ¿si?"},
      {"abcdef", 3, "abc"},
      {" abc", 2, "a"},
      {"abcdef", -1, "abcdef"},
      {"Espa\u00C3\u00B1a", 0, "Espana"},
      {"\u00C3\u0081rbol", 0, "Arbol"},
      {"\u00C3\u00A1rbol", 0, "A\u00A1rbol"},
      {"\u00C3\u2018u", 0, "Nu"},
      {"tab\there", 0, "tab\there"},
      {"", 0, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Funciones_Xml::EscXml(c.in, c.largo), c.out) << c.in;
}

TEST(EscXmlAscii, CleansWithoutTrimming) {
  const EscCase cases[] = {
      {"¿Qué?", 0, "Que"},
      {"Müller", 0, "Mller"},
      {"say \"hi\"", 0, "say \"hi\""},
      {" x ", 0, " x "},
      {"\u00C3\u00A1rbol", 0, "Arbol"},
      {"café €5", 0, "cafe €5"},
      {"a\u0080b\u008Ac\u008Bd", 0, "a\u0080b\u008Acd"},
      {"ÁÉÍÓÚñÑ", 0, "AEIOUnN"},
      {"back\\slash", 0, "back\\slash"},
      {"abcdef", 4, "abcd"},
      {"", 0, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Funciones::EscXmlAscii(c.in, c.largo), c.out) << c.in;
}

// $ and Latin-1 characters from A0 to FF become decimal references (ñ 241, nbsp 160), except the
// soft hyphen. Markup characters, € and C1 controls pass unchanged.
TEST(EscXmlFirmaIso, WritesReferences) {
  const std::pair<const char *, const char *> cases[] = {
      {"precio $5 ñ", "precio &#036;5 &#241;"},
      {"a&b<c>", "a&b<c>"},
      {"soft\u00ADhyphen", "soft\u00ADhyphen"},
      {"a\u00A0b", "a&#160;b"},
      {"€", "€"},
      {"¡ÿ", "&#161;&#255;"},
      {"\u0080\u009F", "\u0080\u009F"},
      {"", ""},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(Funciones::EscXmlFirmaIso(in), out) << in;
}

}  // namespace
