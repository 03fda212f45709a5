// The XML value readers, as tables of cases.
#include "shared/Funciones_Xml.h"

#include <gtest/gtest.h>

#include "platform/datetime.h"

using namespace Funciones_Xml;
using kv::IXMLNode;
using kv::TXMLDocument;

namespace {

// Keeps the document alive for as long as root, the node read from it, is used.
struct Doc {
  TXMLDocument doc;
  IXMLNode root;
  explicit Doc(const std::string &text) {
    doc.LoadFromXML(text);
    root = doc.DocumentElement();
  }
};

// The exact name is tried first. Failing that, children are compared without prefix, ignoring
// ASCII case, and the last match wins. Text is trimmed of blanks and CR LF, while CDATA or comment
// content reads empty.
TEST(FuncionesXml, LookupExactThenTolerant) {
  struct Case {
    const char *xml;
    const char *name;
    const char *text;
  } cases[] = {
      {"<r><Error>1</Error></r>", "Error", "1"},
      {"<r><Error>1</Error></r>", "ERROR", "1"},  // tolerant search
      {"<r><Error>1</Error></r>", "error", "1"},
      {"<r xmlns:x='urn:x'><x:Valor>abc</x:Valor></r>", "x:Valor", "abc"},
      {"<r xmlns:x='urn:x'><x:Valor>abc</x:Valor></r>", "Valor", "abc"},
      {"<r xmlns:x='urn:x'><x:Valor>abc</x:Valor></r>", "valor", "abc"},
      {"<r xmlns:x='urn:x'><x:Valor>abc</x:Valor></r>", "X:VALOR", ""},  // the wanted prefix stays
      {"<r><valor>1</valor><VALOR>2</VALOR></r>", "valor", "1"},
      {"<r><valor>1</valor><VALOR>2</VALOR></r>", "Valor", "2"},  // last match wins
      {"<r><Error/></r>", "Error", ""},
      {"<r><v> abc </v></r>", "v", "abc"},
      {"<r><v>\t abc \r\n</v></r>", "v", "abc"},
      {"<r><v><![CDATA[abc]]></v></r>", "v", ""},
      {"<r><v>a<!--c--></v></r>", "v", ""},
      {"<r/>", "v", ""},
      {"<r><año>ñ</año></r>", "AÑO", ""},  // only ASCII letters change case
      {"<r><año>ñ</año></r>", "AñO", "ñ"},
  };
  for (const auto &c : cases) {
    Doc d(c.xml);
    EXPECT_EQ(IXmlValorStr(d.root, c.name), c.text) << c.xml << " / " << c.name;
  }
  // The exact lookup finds a child that is no text element: the tolerant search is not tried.
  Doc d("<r><dato><x/></dato><DATO>7</DATO></r>");
  // "dato" matches <dato> exactly, whose content is an element, giving 0. "Dato" has no exact
  // match, so the tolerant search reaches <DATO>.
  EXPECT_EQ(IXmlValorInt(d.root, "dato"), 0);
  EXPECT_EQ(IXmlValorInt(d.root, "Dato"), 7);
}

// A leading signed run of digits is read, and $ or x selects hex ($1F is 31). Reading stops at the
// first non-digit (1.5 gives 1). CR LF inside are dropped, so "1\r\n2" reads 12, and a parenthesis
// gives 0.
TEST(FuncionesXml, IntegerReadings) {
  struct Case {
    const char *text;
    int value;
  } cases[] = {
      {"12", 12}, {" 12 ", 12}, {"12x", 12}, {"-12x", -12}, {"$1F", 31}, {"x10", 16}, {"1.5", 1},
      {"(5)", 0}, {"abc", 0},   {"", 0},     {"1\r\n2", 12}, {"<5>", 5}, {"-0", 0},   {"+7", 7},
  };
  for (const auto &c : cases) {
    // The "<5>" row is escaped, because raw brackets would be markup; its text then reads 5.
    Doc d(std::string("<r><v>") + (std::string(c.text) == "<5>" ? "&lt;5&gt;" : c.text) + "</v></r>");
    EXPECT_EQ(IXmlValorInt(d.root, "v"), c.value) << "'" << c.text << "'";
  }
  Doc none("<r/>");
  EXPECT_EQ(IXmlValorInt(none.root, "v"), 0);
  EXPECT_EQ(IXmlValorReal(none.root, "v"), 0.0);
}

// '.' is the only separator, so a comma ends the number (12,5 gives 12). An exponent without
// digits is dropped (1e gives 1).
TEST(FuncionesXml, RealReadings) {
  struct Case {
    const char *text;
    double value;
  } cases[] = {
      {"12.5", 12.5}, {"-0.25", -0.25}, {"1e3", 1000}, {".5", 0.5}, {"5.", 5},   {"12,5", 12},
      {"12.5kg", 12.5}, {"-2x", -2},    {"1e", 1},     {"abc", 0},  {" 3.25 ", 3.25},
  };
  for (const auto &c : cases) {
    Doc d(std::string("<r><v>") + c.text + "</v></r>");
    EXPECT_DOUBLE_EQ(IXmlValorReal(d.root, "v"), c.value) << "'" << c.text << "'";
  }
}

// Digits are taken at the positions that yyyy, MM and dd hold in the format, and the rest of the
// text is ignored. An impossible date such as 30 February gives 0.
TEST(FuncionesXml, DateReadings) {
  const kv::TDateTime march5 = kv::encode_date(2021, 3, 5);
  struct Case {
    const char *xml;
    const char *name;
    const char *format;
    kv::TDateTime value;
  } cases[] = {
      {"<r><d>2021-03-05T10:20:00</d></r>", "d", "yyyy-MM-dd", march5},
      {"<r><d>2021/03/05</d></r>", "d", "yyyy/MM/dd", march5},
      {"<r><d>20210305</d></r>", "d", "yyyyMMdd", march5},
      {"<r><d>20210305 </d></r>", "d", "yyyyMMdd", march5},
      {"<r><d>2021-03-05</d></r>", "d", "YYYY-MM-DD", 0},  // other case: not rearranged
      {"<r><d>20210230</d></r>", "d", "yyyyMMdd", 0},
      {"<r/>", "d", "yyyyMMdd", 0},
      {"<r><d>20210305</d></r>", "D", "yyyyMMdd", 0},  // no tolerant search for dates
      {"<r><d>x</d></r>", "d", "yyyyMMdd", 0},
  };
  for (const auto &c : cases) {
    Doc d(c.xml);
    EXPECT_EQ(IXmlValorDate(d.root, c.name, c.format), c.value) << c.xml << " / " << c.format;
  }
  Doc shifted("<r><d> 20210305</d></r>");  // a leading blank shifts every position
  // The date reader does not trim, unlike the string reader. The trailing blank row passes only
  // because no format position reaches it.
  EXPECT_NE(IXmlValorDate(shifted.root, "d", "yyyyMMdd"), march5);
}

// The digits are read through the short date format in force: under M/d/yyyy, "20210305" gives 3
// May, the day and month trading places.
TEST(FuncionesXml, StrYYYYMMDDtodateReadsUnderTheSettingsInForce) {
  EXPECT_EQ(strYYYYMMDDtodate("20210305"), kv::encode_date(2021, 3, 5));
  EXPECT_EQ(strYYYYMMDDtodate("20210230"), 0);
  EXPECT_EQ(strYYYYMMDDtodate("2021"), 0);
  EXPECT_EQ(strYYYYMMDDtodate(""), 0);
  kv::FormatSettings saved = kv::format_settings();
  kv::format_settings().ShortDateFormat = "M/d/yyyy";
  EXPECT_EQ(strYYYYMMDDtodate("20210305"), kv::encode_date(2021, 5, 3));
  EXPECT_EQ(kv::format_settings().ShortDateFormat, "M/d/yyyy");  // unchanged by the reader
  // Restores the format for later tests.
  kv::format_settings() = saved;
}

TEST(FuncionesXml, NamesWithoutPrefixAndTheTolerantSearch) {
  // The part after the first colon and before the next is kept (a:b:c gives b); a name without a
  // colon is kept whole.
  EXPECT_EQ(NodeName_sin_NS("ns:Campo"), "Campo");
  EXPECT_EQ(NodeName_sin_NS("Campo"), "Campo");
  EXPECT_EQ(NodeName_sin_NS("a:b:c"), "b");
  EXPECT_EQ(NodeName_sin_NS(""), "");

  EXPECT_TRUE(IXMLFind_Child_Node(IXMLNode(), "x").IsNull());
  Doc d("<r xmlns:p='urn:p'><p:Fields>1</p:Fields><!--Fields--><fields>2</fields></r>");
  // Comments are skipped, and both p:Fields and fields match "FIELDS"; the last match wins.
  EXPECT_EQ(IXMLFind_Child_Node(d.root, "FIELDS").Text(), "2");
  // IXMLFind_Child_Node does no exact lookup, and the wanted name keeps its prefix, so "p:Fields"
  // matches nothing.
  EXPECT_TRUE(IXMLFind_Child_Node(d.root, "p:Fields").IsNull());
  // A node that is none reads as an element without children.
  EXPECT_EQ(IXmlValorStr(IXMLNode(), "v"), "");
  EXPECT_EQ(IXmlValorInt(IXMLNode(), "v"), 0);
  EXPECT_EQ(IXmlValorDate(IXMLNode(), "v", "yyyyMMdd"), 0);
}

}  // namespace
