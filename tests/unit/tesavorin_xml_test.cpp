// The entry collections and their XML answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/numbers.h"
#include "tesavorin/Unit1.h"

using Unit1::TAsiento;
using Unit1::TAsientos;
using Unit1::TLineaAsiento;

namespace {

std::string crlf(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\r\n";
  return s;
}

TEST(TesavorinXml, NoEntries) { EXPECT_EQ(TAsientos().Xml(), "<xml>\r\n</xml>\r\n"); }

TEST(TesavorinXml, OneEntryByteForByte) {
  TAsientos a;
  TAsiento *e = a.add();
  e->id = 7;
  a.SetTextos(*e, "20210805", "20210817", "20210930", "RUT");
  TLineaAsiento *l = e->lineas()->add();
  l->Cuenta = 4110;
  l->SetMonedaStr("UYU");
  l->Importe = 1500;
  l->Tipo = 'H';
  EXPECT_EQ(a.Xml(), crlf({"<xml>", "<Asiento>", "<Id>7</Id>", "<Fecha>20210805</Fecha>", "<Lineas>", "<Linea>",
                           "<Cuenta>4110</Cuenta>", "<Moneda>UYU</Moneda>", "<Importe>        1500.00</Importe>",
                           "<Tipo>H</Tipo>", "</Linea>", "</Lineas>", "", "</Asiento>", "</xml>"}));
  // The lines block on its own is the same text.
  EXPECT_EQ(e->lineas()->Xml(), crlf({"<Lineas>", "<Linea>", "<Cuenta>4110</Cuenta>", "<Moneda>UYU</Moneda>",
                                      "<Importe>        1500.00</Importe>", "<Tipo>H</Tipo>", "</Linea>", "</Lineas>"}));
}

TEST(TesavorinXml, TwoEntriesKeepOrderAndTextIsEscaped) {
  TAsientos a;
  TAsiento *e = a.add();
  e->id = 9;
  a.SetTextos(*e, "20<a>&05", "", "", "");
  TLineaAsiento *l1 = e->lineas()->add();
  l1->Cuenta = -5;
  l1->Importe = -12.5;
  l1->Tipo = 'D';
  TAsiento *f = a.add();
  f->id = 3;
  f->lineas()->add();
  // A line added to the first entry after the second entry was made still belongs to the first.
  TLineaAsiento *l2 = e->lineas()->add();
  l2->Cuenta = 1;
  l2->SetMonedaStr("USD");
  l2->Importe = 2.999;
  l2->Tipo = 'H';
  EXPECT_EQ(a.Xml(),
            crlf({"<xml>", "<Asiento>", "<Id>9</Id>", "<Fecha>20&lt;a&gt;&amp;05</Fecha>", "<Lineas>",
                  "<Linea>", "<Cuenta>-5</Cuenta>", "<Moneda></Moneda>", "<Importe>         -12.50</Importe>",
                  "<Tipo>D</Tipo>", "</Linea>",
                  "<Linea>", "<Cuenta>1</Cuenta>", "<Moneda>USD</Moneda>", "<Importe>           3.00</Importe>",
                  "<Tipo>H</Tipo>", "</Linea>",
                  "</Lineas>", "", "</Asiento>",
                  "<Asiento>", "<Id>3</Id>", "<Fecha></Fecha>", "<Lineas>",
                  "<Linea>", "<Cuenta>0</Cuenta>", "<Moneda></Moneda>", "<Importe>           0.00</Importe>",
                  "<Tipo></Tipo>", "</Linea>", "</Lineas>", "", "</Asiento>", "</xml>"}));
  // What is kept stays unescaped.
  EXPECT_EQ(e->fecha(), "20<a>&05");
}

TEST(TesavorinXml, AmountFormats) {
  // Halves round away from zero on the double's exact value, in the answer, in the statements and
  // in the warehouse service's quantities alike.
  struct Case {
    double v;
    std::string xml, sql;
  } cases[] = {
      {0, "           0.00", "0.00"},
      {-0.0, "           0.00", "0.00"},
      {100, "         100.00", "100.00"},
      {-12.5, "         -12.50", "-12.50"},
      {2.999, "           3.00", "3.00"},
      {1500.006, "        1500.01", "1500.01"},
      {-0.001, "           0.00", "0.00"},    // rounds to zero: no minus sign
      {-0.005, "          -0.01", "-0.01"},   // just above the half as a double
      {0.125, "           0.13", "0.13"},     // exact ties round away from zero, not to even
      {1.125, "           1.13", "1.13"},
      {-1.125, "          -1.13", "-1.13"},
      {-1500.625, "       -1500.63", "-1500.63"},
      {2.675, "           2.67", "2.67"},     // just below the half as a double
      {1.005, "           1.00", "1.00"},     // likewise
      {0.5e-300, "           0.00", "0.00"},
      {4503599627370495.5, "4503599627370495.50", "4503599627370495.50"},  // 2^52 - 0.5: still exact
      {9007199254740993.0, "9007199254740992.00", "9007199254740992.00"},  // beyond 2^53: whole numbers
      {123456789012.34, "123456789012.34", "123456789012.34"},
      {1e15, "1000000000000000.00", "1000000000000000.00"},  // longer than 15: written in full
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Unit1::importe_xml(c.v), c.xml) << c.v;
    EXPECT_EQ(Unit1::importe_sql(c.v), c.sql) << c.v;
    EXPECT_EQ(kv::format_two_decimals(c.v), c.sql) << c.v;
  }
  const std::string big = Unit1::importe_sql(1e300);
  EXPECT_EQ(big.size(), 301u + 3u);
  EXPECT_EQ(big.substr(0, 2), "10");
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
  EXPECT_THROW(Unit1::importe_sql(1e308 * 10), std::range_error);
}

TEST(TesavorinCollections, ItemsAndIndexErrors) {
  TAsientos a;
  EXPECT_THROW(a.get_item(0), std::out_of_range);
  TAsiento *e = a.add();
  EXPECT_EQ(e->id, 0);
  EXPECT_TRUE(e->fecha().empty() && e->Rut().empty() && e->FechaEmision().empty() &&
              e->FechaVencimiento().empty());
  EXPECT_EQ(e->lineas()->Count(), 0);
  EXPECT_EQ(a.get_item(0), e);
  EXPECT_THROW(a.get_item(1), std::out_of_range);
  EXPECT_THROW(a.get_item(-1), std::out_of_range);
  TLineaAsiento *l = e->lineas()->add();
  EXPECT_EQ(l->Cuenta, 0);
  EXPECT_EQ(l->Importe, 0);
  EXPECT_TRUE(l->Tipo == 0 && l->TipoStr().empty() && l->MonedaStr().empty());
  EXPECT_THROW(e->lineas()->get_item(1), std::out_of_range);
  EXPECT_THROW(e->lineas()->get_item(-1), std::out_of_range);
  // Texts all empty in a collection that keeps no text yet.
  TAsientos vacios;
  TAsiento *v = vacios.add();
  vacios.SetTextos(*v, "", "", "", "");
  EXPECT_TRUE(v->fecha().empty() && v->Rut().empty() && vacios.Xml().find("<Fecha></Fecha>") != std::string::npos);
  // Items and their texts stay where they are as the collection grows.
  a.SetTextos(*e, "f", "e", "v", "r");
  for (int i = 0; i < 100000; ++i) {
    TAsiento *x = a.add();
    x->id = i + 1;
    a.SetTextos(*x, "20210805", std::string(i % 50, 'e'), "", "rut");
    x->lineas()->add();
  }
  a.SetTextos(*a.add(), std::string(3 << 20, 'x'), "", "", "");  // larger than a block of texts
  EXPECT_EQ(a.get_item(0), e);
  EXPECT_EQ(e->lineas()->get_item(0), l);
  EXPECT_EQ(std::string(e->fecha()) + std::string(e->FechaEmision()) + std::string(e->FechaVencimiento()) +
                std::string(e->Rut()),
            "fevr");
  EXPECT_EQ(a.get_item(77)->FechaEmision(), std::string(76 % 50, 'e'));
  EXPECT_EQ(a.get_item(100001)->fecha().size(), 3u << 20);
}

TEST(TesavorinCollections, GetIdAgreesWithAWalkOfTheEntries) {
  // The walk that visits every entry and keeps the last match.
  auto walk = [](TAsientos &a, int id) -> TAsiento * {
    TAsiento *found = nullptr;
    for (int i = 0; i < a.Count(); ++i)
      if (a.get_item(i)->id == id) found = a.get_item(i);
    return found;
  };
  // Ids whose hash, in this very process, starts with 12 zero bits: in every table of up to 4096
  // slots they all want the first slot, so most of them find their window of slots full.
  std::vector<int> crafted;
  for (int id = 1; crafted.size() < 400; ++id)
    if (Unit1::mezcla_id(id) >> 52 == 0) crafted.push_back(id);
  // Ids close together, ids that differ only in their high bits, and the crafted ones.
  for (int scale : {1, 65536, 0}) {
    TAsientos a;
    EXPECT_EQ(a.get_Id(1), nullptr);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> ids(-5, 60);
    std::uniform_int_distribution<std::size_t> some(0, crafted.size() - 1);
    auto next = [&] { return scale ? ids(rng) * scale : crafted[some(rng)]; };
    for (int round = 0; round < 1500; ++round) {
      if (round % 3 == 0) a.add()->id = next();  // duplicates and non-positive ids included
      int probe = round % 7 == 0 ? round : next();
      ASSERT_EQ(a.get_Id(probe), walk(a, probe)) << "id " << probe << " after " << a.Count() << " entries";
    }
  }

  // Every crafted id an entry of its own, in the file's order, each found again; the entries keep
  // the order in which they were added.
  TAsientos a;
  for (int id : crafted) {
    ASSERT_EQ(a.get_Id(id), nullptr);
    a.add()->id = id;
  }
  for (std::size_t i = 0; i < crafted.size(); ++i) {
    ASSERT_EQ(a.get_Id(crafted[i]), a.get_item(static_cast<int>(i))) << crafted[i];
    EXPECT_EQ(a.get_item(static_cast<int>(i))->id, crafted[i]);
  }
  // A moved collection keeps its index.
  TAsientos b(std::move(a));
  EXPECT_EQ(b.get_Id(crafted.back()), b.get_item(static_cast<int>(crafted.size()) - 1));
  EXPECT_EQ(a.get_Id(crafted.back()), nullptr);
}

TEST(TesavorinXml, StreamedInPiecesIsTheWholeText) {
  struct Piezas : kv::TContentWriter {
    void Write(std::string_view t) override {
      texto.append(t);
      ++piezas;
    }
    std::string texto;
    int piezas = 0;
  };
  TAsientos a;
  for (int i = 0; i < 50; ++i) {
    TAsiento *e = a.add();
    e->id = 1000 - i;
    a.SetTextos(*e, "202108" + std::to_string(i % 28), "", "", "");
    for (int j = 0; j <= i % 4; ++j) e->lineas()->add()->Importe = i * 10.5 + j;
  }
  Piezas p;
  a.Xml(p);
  EXPECT_EQ(p.texto, a.Xml());
  EXPECT_GT(p.piezas, 50);  // an entry at a time, never the whole answer at once
}

TEST(TesavorinXml, ALongEntryIsWrittenInPiecesOfBoundedSize) {
  struct Piezas : kv::TContentWriter {
    void Write(std::string_view t) override {
      texto.append(t);
      mayor = std::max(mayor, t.size());
    }
    std::string texto;
    std::size_t mayor = 0;
  };
  TAsientos a;
  TAsiento *e = a.add();
  e->id = 3;
  a.SetTextos(*e, "20210803", "", "", "");
  for (int j = 0; j < 20000; ++j) e->lineas()->add()->Importe = j;
  Piezas p;
  a.Xml(p);
  EXPECT_EQ(p.texto, a.Xml());
  EXPECT_GT(p.texto.size(), 2u * 1024 * 1024);
  EXPECT_LT(p.mayor, 128u * 1024);  // an entry's lines are not held whole
}

}  // namespace
