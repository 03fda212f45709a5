// The entry collections and their XML answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
  e->fecha = "20210805";
  TLineaAsiento *l = e->lineas->add();
  l->Cuenta = 4110;
  l->MonedaStr = "UYU";
  l->Importe = 1500;
  l->Tipo = "H";
  EXPECT_EQ(a.Xml(), crlf({"<xml>", "<Asiento>", "<Id>7</Id>", "<Fecha>20210805</Fecha>", "<Lineas>", "<Linea>",
                           "<Cuenta>4110</Cuenta>", "<Moneda>UYU</Moneda>", "<Importe>        1500.00</Importe>",
                           "<Tipo>H</Tipo>", "</Linea>", "</Lineas>", "", "</Asiento>", "</xml>"}));
}

TEST(TesavorinXml, TwoEntriesKeepOrderAndValuesAreNotEscaped) {
  TAsientos a;
  TAsiento *e = a.add();
  e->id = 9;
  e->fecha = "202108<&>";
  TLineaAsiento *l1 = e->lineas->add();
  l1->Cuenta = -5;
  l1->Importe = -12.5;
  l1->Tipo = "D";
  TLineaAsiento *l2 = e->lineas->add();
  l2->Cuenta = 1;
  l2->MonedaStr = "USD";
  l2->Importe = 2.999;
  l2->Tipo = "H";
  TAsiento *f = a.add();
  f->id = 3;
  f->lineas->add();
  EXPECT_EQ(a.Xml(),
            crlf({"<xml>", "<Asiento>", "<Id>9</Id>", "<Fecha>202108<&></Fecha>", "<Lineas>",
                  "<Linea>", "<Cuenta>-5</Cuenta>", "<Moneda></Moneda>", "<Importe>         -12.50</Importe>",
                  "<Tipo>D</Tipo>", "</Linea>",
                  "<Linea>", "<Cuenta>1</Cuenta>", "<Moneda>USD</Moneda>", "<Importe>           3.00</Importe>",
                  "<Tipo>H</Tipo>", "</Linea>",
                  "</Lineas>", "", "</Asiento>",
                  "<Asiento>", "<Id>3</Id>", "<Fecha></Fecha>", "<Lineas>",
                  "<Linea>", "<Cuenta>0</Cuenta>", "<Moneda></Moneda>", "<Importe>           0.00</Importe>",
                  "<Tipo></Tipo>", "</Linea>", "</Lineas>", "", "</Asiento>", "</xml>"}));
}

TEST(TesavorinXml, AmountFormats) {
  struct Case {
    double v;
    std::string xml, sql;
  } cases[] = {
      {0, "           0.00", "0.00"},
      {100, "         100.00", "100.00"},
      {-12.5, "         -12.50", "-12.50"},
      {2.999, "           3.00", "3.00"},
      {1500.006, "        1500.01", "1500.01"},
      {-0.001, "           0.00", "0.00"},
      {0.125, "           0.13", "0.13"},  // exact ties round away from zero, not to even
      {-1500.625, "       -1500.63", "-1500.63"},
      {2.675, "           2.67", "2.67"},  // just below the tie as a double
      {123456789012.34, "123456789012.34", "123456789012.34"},
      {1e15, "1000000000000000.00", "1000000000000000.00"},  // longer than 15: written in full
      {1e300, std::string("1") + std::string(300, '0') + ".00", std::string("1") + std::string(300, '0') + ".00"},
  };
  for (const Case &c : cases) {
    if (c.v == 1e300) {
      EXPECT_EQ(Unit1::importe_xml(c.v).size(), c.xml.size());
      EXPECT_EQ(Unit1::importe_xml(c.v).substr(0, 2), "10");
      EXPECT_EQ(Unit1::importe_sql(c.v).size(), c.sql.size());
      continue;
    }
    EXPECT_EQ(Unit1::importe_xml(c.v), c.xml) << c.v;
    EXPECT_EQ(Unit1::importe_sql(c.v), c.sql) << c.v;
  }
  EXPECT_THROW(Unit1::importe_sql(1e308 * 10), std::range_error);
}

TEST(TesavorinCollections, ItemsAndIndexErrors) {
  TAsientos a;
  EXPECT_THROW(a.get_item(0), std::out_of_range);
  TAsiento *e = a.add();
  EXPECT_EQ(e->id, 0);
  EXPECT_TRUE(e->fecha.empty() && e->Rut.empty() && e->FechaEmision.empty() && e->FechaVencimiento.empty());
  ASSERT_NE(e->lineas, nullptr);
  EXPECT_EQ(e->lineas->Count(), 0);
  EXPECT_EQ(a.get_item(0), e);
  EXPECT_THROW(a.get_item(1), std::out_of_range);
  EXPECT_THROW(a.get_item(-1), std::out_of_range);
  TLineaAsiento *l = e->lineas->add();
  EXPECT_EQ(l->Cuenta, 0);
  EXPECT_EQ(l->Importe, 0);
  EXPECT_TRUE(l->Tipo.empty() && l->MonedaStr.empty());
  EXPECT_THROW(e->lineas->get_item(1), std::out_of_range);
  // Items stay where they are as the collection grows.
  for (int i = 0; i < 1000; ++i) a.add()->id = i + 1;
  EXPECT_EQ(a.get_item(0), e);
  EXPECT_EQ(e->lineas->get_item(0), l);
}

TEST(TesavorinCollections, GetIdAgreesWithAWalkOfTheEntries) {
  // The walk that visits every entry and keeps the last match.
  auto walk = [](TAsientos &a, int id) -> TAsiento * {
    TAsiento *found = nullptr;
    for (int i = 0; i < a.Count(); ++i)
      if (a.get_item(i)->id == id) found = a.get_item(i);
    return found;
  };
  TAsientos a;
  EXPECT_EQ(a.get_Id(1), nullptr);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> ids(-5, 60);
  for (int round = 0; round < 400; ++round) {
    if (round % 3 == 0) a.add()->id = ids(rng);  // duplicates and non-positive ids included
    int probe = ids(rng);
    ASSERT_EQ(a.get_Id(probe), walk(a, probe)) << "id " << probe << " after " << a.Count() << " entries";
  }
}

}  // namespace
