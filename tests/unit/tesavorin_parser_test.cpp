// The entry file parser: field cutting, entry numbers, grouping, accounts and sides, dates, the
// file-name prefix, and hostile files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <db/schema_widths.h>

#include "platform/numbers.h"
#include "platform/stringlist.h"
#include "platform/cgi.h"
#include "platform/text.h"
#include "shared/Funciones.h"
#include "tesavorin/Unit1.h"
#include "tesavorin/campos.h"

using Unit1::TAsientos;

namespace {

// An entry line with the given fields (1-based) and every other field of the 21 empty.
std::string linea(const std::map<int, std::string> &campos) {
  std::string s;
  for (int i = 1; i <= 21; ++i) {
    if (i > 1) s += ',';
    auto it = campos.find(i);
    if (it != campos.end()) s += it->second;
  }
  return s;
}

// A line of entry `id` in pesos (code 0) with debit and credit accounts.
std::string pesos(int id, const std::string &debe, const std::string &haber, const std::string &importe = "10") {
  return linea({{1, "5"}, {2, debe}, {3, haber}, {8, std::to_string(id)}, {11, "0"}, {12, importe}});
}

// Settings: bridge account 1 for pesos code 0, bridge account 2 for dollars code 2.
const char *const kSettings = "1,2,0,2";

// The file of these lines, each ended by CR LF.
std::string archivo(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\r\n";
  return s;
}

TAsientos parse(const std::vector<std::string> &lines, const std::string &fecha = "202108") {
  TAsientos a;
  Unit1::leo_asientos_texto(fecha, archivo(lines), a);
  return a;
}

// ---------------------------------------------------------------------------------------------

TEST(TesavorinCampos, AgreesWithSacoCampo) {
  const std::vector<std::string> lines = {
      "",
      "a,b,c",
      "a,,c",
      "a,",
      ",",
      ",,,",
      "\"x,y\",z",
      "ab\"c,d\"e",
      "\"say \"\"hi\"\"\",x",
      "\"a,b",
      "a|b,c",
      "\"a|b\",c",
      "||",
      " a , b ",
      "\"\"",
      "\",\",\",\"",
      "\xC3\xB1" "and\xC3\xBA,\"caf\xC3\xA9,\xE2\x82\xAC\",x",
      std::string("nul\0byte,x", 10),
      "\xFF\xFE,\x80|\xC3",         // malformed UTF-8
      "tab\there,cr\rin,line",
      "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23",
  };
  Unit1::TCampos campos;
  for (const std::string &s : lines) {
    for (std::size_t max : {1u, 3u, 21u, 40u}) {
      campos.corto(s, max);
      for (int i = 1; i <= static_cast<int>(max) + 2; ++i) {
        std::string want = i <= static_cast<int>(max) ? Funciones::saco_campo(s, i, U',', U'\0', false) : "";
        EXPECT_EQ(campos.campo(static_cast<std::size_t>(i)), want)
            << "line [" << s << "] field " << i << " of at most " << max;
      }
    }
  }
}

TEST(TesavorinParser, EntryNumberMustBeAPositiveWholeNumber) {
  struct Case {
    std::string field8;
    int id;  // 0: the line is skipped
  } cases[] = {
      {"12", 12},         {"  12", 12},    {"\"12\"", 12},   {"+12", 12}, {"$C", 12},
      {"2147483647", 2147483647},
      {"12 ", 0},         {"12a", 0},      {"0", 0},         {"-3", 0},   {"", 0},
      {"1.5", 0},         {"2147483648", 0}, {"99999999999999", 0}, {"Asiento", 0},
  };
  for (const Case &c : cases) {
    TAsientos a = parse({kSettings, linea({{2, "4110"}, {3, "1"}, {8, c.field8}})});
    if (c.id == 0) {
      EXPECT_EQ(a.Count(), 0) << c.field8;
    } else {
      ASSERT_EQ(a.Count(), 1) << c.field8;
      EXPECT_EQ(a.get_item(0)->id, c.id) << c.field8;
    }
  }
}

TEST(TesavorinParser, GroupsLinesByEntryInOrderOfFirstLine) {
  TAsientos a = parse({
      kSettings,
      "Dia,Debe,Haber,,,,,Asiento",  // column titles: skipped
      linea({{1, "3"}, {2, "4110"}, {3, "1"}, {8, "5"}, {10, "RUT-A"}, {11, "0"}, {12, "1"}, {20, "17/08/2021"}, {21, "30/09/2021"}}),
      pesos(6, "4120", "1", "2"),
      linea({{1, "9"}, {2, "1"}, {3, "5120"}, {8, "5"}, {10, "RUT-B"}, {11, "0"}, {12, "3"}, {20, "01/01/2000"}, {21, "02/02/2000"}}),
      "",
      ",,,,,,,,,Total",
  });
  ASSERT_EQ(a.Count(), 2);
  const Unit1::TAsiento *e5 = a.get_item(0);
  EXPECT_EQ(e5->id, 5);
  ASSERT_EQ(e5->lineas()->Count(), 2);
  EXPECT_EQ(e5->lineas()->get_item(0)->Importe, 1);
  EXPECT_EQ(e5->lineas()->get_item(1)->Importe, 3);
  // The header comes from the entry's first line only.
  EXPECT_EQ(e5->fecha(), "20210803");
  EXPECT_EQ(e5->Rut(), "RUT-A");
  EXPECT_EQ(e5->FechaEmision(), "20210817");
  EXPECT_EQ(e5->FechaVencimiento(), "20210930");
  EXPECT_EQ(a.get_item(1)->id, 6);
  EXPECT_EQ(a.get_Id(6), a.get_item(1));
}

TEST(TesavorinParser, AccountingAndDocumentDates) {
  struct Case {
    std::string dia, emision, fecha, fecha_emision;
  } cases[] = {
      {"5", "17/08/2021", "20210805", "20210817"},
      {"17", "5/8/2021", "20210817", "21/25/"},
      {"", "", "202108", ""},
      {"\xC3\xB1", "1/2", "202108" "0\xC3\xB1", "1/"},  // one character, two bytes
      {"123", "31/12/1999xyz", "202108123", "19991231"},
  };
  for (const Case &c : cases) {
    TAsientos a = parse({kSettings, linea({{1, c.dia}, {2, "4110"}, {3, "1"}, {8, "1"}, {20, c.emision}})});
    ASSERT_EQ(a.Count(), 1);
    EXPECT_EQ(a.get_item(0)->fecha(), c.fecha) << c.dia;
    EXPECT_EQ(a.get_item(0)->FechaEmision(), c.fecha_emision) << c.emision;
  }
}

TEST(TesavorinParser, AccountSideAndCurrency) {
  struct Case {
    std::string debe, haber, moneda;
    int cuenta;
    std::string tipo, moneda_str;
  } cases[] = {
      {"4110", "1", "0", 4110, "D", "UYU"},
      {"1", "5120", "0", 5120, "H", "UYU"},
      {"4110", "5120", "0", 5120, "H", "UYU"},
      {"4110", "2", "2", 4110, "D", "USD"},
      {"2", "4110", "7", 4110, "H", ""},   // neither code: judged against the dollars bridge
      {"1", "4110", "7", 4110, "H", ""},   // ... so the pesos bridge is an ordinary account there
      {"12a", "1", "0", 12, "D", "UYU"},   // longest well-formed part
      {"1", "1", "0", 1, "", "UYU"},       // bridge to bridge: no side, no amount moved
  };
  for (const Case &c : cases) {
    TAsientos a = parse({kSettings, linea({{2, c.debe}, {3, c.haber}, {8, "1"}, {11, c.moneda}})});
    ASSERT_EQ(a.Count(), 1);
    const Unit1::TLineaAsiento *l = a.get_item(0)->lineas()->get_item(0);
    EXPECT_EQ(l->Cuenta, c.cuenta) << c.debe << "/" << c.haber << " " << c.moneda;
    EXPECT_EQ(l->TipoStr(), c.tipo) << c.debe << "/" << c.haber << " " << c.moneda;
    EXPECT_EQ(l->MonedaStr(), c.moneda_str) << c.moneda;
    EXPECT_EQ(l->Moneda, kv::read_int(c.moneda));
  }
  // The same code for both currencies: dollars wins.
  TAsientos a = parse({"1,2,5,5", linea({{2, "4110"}, {3, "1"}, {8, "1"}, {11, "5"}})});
  EXPECT_EQ(a.get_item(0)->lineas()->get_item(0)->MonedaStr(), "USD");
}

TEST(TesavorinParser, AmountsAndVat) {
  struct Case {
    std::string importe;
    double valor;
  } cases[] = {{"1500.50", 1500.5}, {"-20", -20}, {"1e3", 1000}, {"1.5x", 1.5}, {"", 0}, {"\"2,5\"", 2}, {"abc", 0}};
  for (const Case &c : cases) {
    TAsientos a = parse({kSettings, linea({{2, "4110"}, {3, "1"}, {8, "1"}, {12, c.importe}, {13, "22"}, {14, c.importe}})});
    const Unit1::TLineaAsiento *l = a.get_item(0)->lineas()->get_item(0);
    EXPECT_DOUBLE_EQ(l->Importe, c.valor) << c.importe;
    EXPECT_DOUBLE_EQ(l->ImporteIva, c.valor) << c.importe;
    EXPECT_EQ(l->CodigoIva, 22);
  }
}

TEST(TesavorinParser, SettingsLineAndShortFiles) {
  TAsientos a = parse({"\"101\",\"102\",\" 0\",2,ignored"});
  EXPECT_EQ(a.Cta_Puente_pesos, 101);
  EXPECT_EQ(a.Cta_Puente_dolares, 102);
  EXPECT_EQ(a.Moneda_Pesos, 0);
  EXPECT_EQ(a.Moneda_Dolares, 2);
  EXPECT_EQ(a.Count(), 0);

  // Lines that stop before field 8 are skipped; no lines at all is the list's index error.
  EXPECT_EQ(parse({kSettings, "1,2,3", "x"}).Count(), 0);
  EXPECT_THROW(parse({}), std::out_of_range);
}

TEST(TesavorinParser, HostileLinesGiveEntriesNotCrashes) {
  // 1 MB in a field that is not read, ten thousand columns, control and replacement characters.
  std::string big(1 << 20, 'R');
  std::string wide = linea({{2, "4110"}, {3, "1"}, {8, "7"}});
  for (int i = 0; i < 10000; ++i) wide += ",\"c|" + std::to_string(i) + "\"";
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  TAsientos a = parse({kSettings, linea({{2, "4110"}, {3, "1"}, {8, "3"}, {9, big}}), wide,
                       kv::decode_text_bytes(binary), std::string(100000, ',')});
  ASSERT_EQ(a.Count(), 2);
  EXPECT_EQ(a.get_item(0)->id, 3);
  EXPECT_EQ(a.get_item(1)->id, 7);
}

TEST(TesavorinParser, TextsThatCannotBeStoredAreRefusedWhileParsing) {
  // The widths are the table definitions' own.
  EXPECT_EQ(kv::schema::text_width("Cabezal", "Rut"), 30u);
  EXPECT_EQ(kv::schema::text_width("Cabezal", "FechaContable"), 30u);
  const std::string nul(1, '\0');
  struct Case {
    const char *what;
    std::vector<std::string> lines;  // after the settings line
    const char *refusal;              // empty: read, and the entry's Rut is `rut`
    std::string rut;
  } cases[] = {
      {"Rut of 31 characters", {linea({{8, "3"}, {10, std::string(31, 'r')}})}, "Entry 3: the Rut (field 10) is 31", ""},
      {"Rut of 30 characters", {linea({{8, "3"}, {10, std::string(30, 'r')}})}, "", std::string(30, 'r')},
      // Malformed bytes are read as U+FFFD, three bytes each but one character.
      {"Rut of 30 malformed bytes", {linea({{8, "3"}, {10, std::string(30, '\xFF')}})}, "",
       [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xEF\xBF\xBD"; return s; }()},
      {"Rut of 31 malformed bytes", {linea({{8, "3"}, {10, std::string(31, '\xFF')}})},
       "Entry 3: the Rut (field 10) is 31", ""},
      {"day that makes the accounting date 31 characters", {linea({{1, std::string(25, '1')}, {8, "4"}})},
       "Entry 4: the accounting date (the file's year and month, then field 1) is 31", ""},
      {"NUL in the Rut", {linea({{8, "5"}, {10, "a" + nul}})}, "Entry 5: the Rut (field 10) holds a NUL", ""},
      {"NUL in the due date", {linea({{8, "5"}, {21, "01/01/" + nul}})}, "Entry 5: the due date (field 21) holds a NUL",
       ""},
      {"refused entry after a good one", {linea({{8, "1"}, {10, "ok"}}), linea({{8, "6"}, {10, std::string(40, 'r')}})},
       "Entry 6: the Rut (field 10) is 40", ""},
      // Only an entry's first line gives its texts: what later lines carry there is never stored.
      {"long Rut and NUL on a later line", {linea({{8, "7"}, {10, "first"}}),
                                            linea({{8, "7"}, {1, nul}, {10, std::string(1000, 'r') + nul}})},
       "", "first"},
      {"NUL in a field that is not read", {linea({{5, nul}, {8, "7"}, {10, "R"}})}, "", "R"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> lines = {kSettings};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    if (*c.refusal) {
      try {
        parse(lines);
        ADD_FAILURE() << c.what << ": not refused";
      } catch (const kv::EWebRequestBad &e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << c.what << ": " << e.what();
      }
    } else {
      TAsientos a = parse(lines);
      ASSERT_EQ(a.Count(), 1) << c.what;
      EXPECT_EQ(a.get_item(0)->Rut(), c.rut) << c.what;
    }
  }
}

TEST(TesavorinArchivo, MarkElseUtf8ElseTheAnsiCodePage) {
  struct Case {
    std::string bytes, text;
    bool decoded;  // false: the text is the bytes themselves, not a copy
  } cases[] = {
      {"1,2,0,2\r\nPe\xC3\xB1" "a", "1,2,0,2\r\nPe\xC3\xB1" "a", false},  // UTF-8 without a mark
      {"ascii only", "ascii only", false},
      {"", "", false},
      {"Pe\xF1" "a \x80", "Pe\xC3\xB1" "a \xE2\x82\xAC", true},  // Windows-1252: not valid UTF-8
      {"Pe\xC3\xB1" "a \xF1", "Pe\xC3\x83\xC2\xB1" "a \xC3\xB1", true},  // one stray byte: all ANSI
      {"\xEF\xBB\xBFPe\xC3\xB1" "a", "Pe\xC3\xB1" "a", true},              // UTF-8 mark
      {std::string("\xFF\xFE" "P\0\xF1\0", 6), "P\xC3\xB1", true},          // UTF-16 mark
  };
  for (const Case &c : cases) {
    std::string decoded;
    std::string_view text = Unit1::texto_archivo(c.bytes, decoded);
    EXPECT_EQ(text, c.text) << c.bytes;
    EXPECT_EQ(text.data() == c.bytes.data(), !c.decoded) << c.bytes;
  }
}

TEST(TesavorinParser, LinesAsATextListSplitsThem) {
  const std::vector<std::string> texts = {
      "", "a", "a\r\nb", "a\nb\n", "a\rb\r", "\r\n\r\n", "\n\r", "\r\r\n\n", "a\r\n\rb", "x\n\n\ny",
      std::string("n\0l\r\n", 5),
  };
  for (const std::string &t : texts) {
    std::vector<std::string> got;
    for (std::size_t pos = 0; pos < t.size();) got.emplace_back(Unit1::siguiente_linea(t, pos));
    EXPECT_EQ(got, kv::split_lines(t)) << kv::HTTPEncode(t);
  }
  // Whatever ends the lines, the same entries.
  const std::vector<std::string> lines = {kSettings, pesos(5, "4110", "1"), "", pesos(6, "1", "5120", "2.5"),
                                          pesos(5, "4110", "1", "7")};
  const std::string expected = parse(lines).Xml();
  for (const char *fin : {"\n", "\r"}) {
    std::string texto;
    for (const auto &l : lines) texto += l + fin;
    TAsientos a;
    Unit1::leo_asientos_texto("202108", texto.substr(0, texto.size() - 1), a);
    EXPECT_EQ(a.Xml(), expected);
  }
}

TEST(TesavorinFileName, YearMonthPrefixFromTheBaseName) {
  struct Case {
    std::string nombre, fecha;
  } cases[] = {
      {"QO210817.TXT", "202108"},
      {"XX2301ab.csv", "202301"},
      {"XX2301", "202301"},
      {"C:\\datos\\XX2301ab.csv", "202301"},
      {"../../etc/XX2212.txt", "202212"},
      {"a/b\\c/XX2401.x.y", "202401"},
      {"ab.txt", "20"},
      {"abc.txt", "20c"},
      {"", "20"},
      {"////\\\\", "20"},
      {"XX23.01", "2023"},
      {"XX\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1.txt", "20\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Unit1::prefijo_fecha(Unit1::nombre_base(c.nombre)), c.fecha) << c.nombre;
  // Without folders, a colon still keeps a dot before it from being taken as the extension.
  EXPECT_EQ(Unit1::prefijo_fecha("XX.2:301"), "20.2:3");
}

}  // namespace
