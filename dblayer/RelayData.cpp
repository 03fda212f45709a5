#include "dblayer/RelayData.h"

#include <cmath>
#include <unordered_map>

#include "platform/text.h"
#include "shared/Funciones_Xml.h"

namespace KorQuery {

kv::TFieldType Get_FieldTypeD(const std::string &s) {
  using kv::TFieldType;
  if (s == "ftString") return TFieldType::ftString;
  if (s == "ftSmallint") return TFieldType::ftInteger;
  if (s == "ftInteger") return TFieldType::ftInteger;
  if (s == "ftWord") return TFieldType::ftInteger;
  if (s == "ftFloat") return TFieldType::ftFloat;
  if (s == "ftCurrency") return TFieldType::ftCurrency;
  if (s == "ftDate") return TFieldType::ftDate;
  if (s == "ftTime") return TFieldType::ftTime;
  if (s == "ftDateTime") return TFieldType::ftDateTime;
  return TFieldType::ftUnknown;
}

}  // namespace KorQuery

namespace {

void load_document(kv::TXMLDocument &Xml, const std::string &S) {
  Xml.SetActive(false);
  Xml.XML().Clear();
  Xml.XML().Add(S);
  Xml.SetActive(true);
}

void set_value(kv::TField &field, const kv::IXMLNode &value) {
  using namespace Funciones_Xml;
  using kv::TFieldType;
  switch (field.DataType) {
    case TFieldType::ftString:
      field.SetString(IXmlValorStr(value, "FieldValue"));
      break;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
      field.SetInteger(IXmlValorInt(value, "FieldValue"));
      break;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      field.SetFloat(IXmlValorReal(value, "FieldValue"));
      break;
    case TFieldType::ftDate:
    case TFieldType::ftDateTime:
      field.SetDateTime(IXmlValorDate(value, "FieldValue", "yyyyMMdd"));
      break;
    case TFieldType::ftTime: {
      // A time column keeps the time of day alone; the answer's dates have none, so it holds
      // midnight rather than the date.
      double d = IXmlValorDate(value, "FieldValue", "yyyyMMdd");
      field.SetDateTime(std::fabs(d - std::trunc(d)));
      break;
    }
    default:
      break;  // no value for other types
  }
}

}  // namespace

void load_relay_result_set(const std::string &S, kv::TFDMemTable &Data, kv::TXMLDocument &Xml) {
  using namespace Funciones_Xml;
  Data.Close();
  load_document(Xml, S);
  kv::IXMLNode root = Xml.DocumentElement();

  if (kv::IXMLNode fields = IXMLFind_Child_Node(root, "Fields")) {
    kv::IXMLNodeList defs = fields.ChildNodes();
    // Every child makes a definition, whatever its kind: a comment or stray text has no FieldName,
    // and the table refuses the nameless definition when it opens.
    for (int i = 0; i < defs.Count(); ++i) {
      kv::IXMLNode def = defs[i];
      kv::TFieldType type = KorQuery::Get_FieldTypeD(IXmlValorStr(def, "FieldType"));
      if (type == kv::TFieldType::ftUnknown) type = kv::TFieldType::ftString;
      Data.FieldDefs().Add(IXmlValorStr(def, "FieldName"), type, IXmlValorInt(def, "FieldSize"));
    }
  }

  Data.Open();

  // The columns by name, ASCII case ignored, the first of equal names kept as FindField would find
  // it: a wide answer is not searched column by column for every value.
  std::unordered_map<std::string, kv::TField *> by_name;
  for (int i = 0; i < Data.Fields().Count(); ++i)
    by_name.emplace(kv::lower_ascii(Data.Fields()[i].FieldName), &Data.Fields()[i]);

  if (kv::IXMLNode rows = IXMLFind_Child_Node(root, "Data")) {
    kv::IXMLNodeList list = rows.ChildNodes();
    // Every child is a row, whatever its kind, so a comment or stray text below Data is a row of
    // nulls; a value that is no element has no FieldName and is skipped like an unknown column.
    for (int r = 0; r < list.Count(); ++r) {
      kv::IXMLNode row = list[r];
      Data.Append();
      kv::IXMLNodeList values = row.ChildNodes();
      for (int v = 0; v < values.Count(); ++v) {
        kv::IXMLNode value = values[v];
        auto found = by_name.find(kv::lower_ascii(IXmlValorStr(value, "FieldName")));
        if (found != by_name.end()) set_value(*found->second, value);
      }
      Data.Post();
    }
  }
  Data.First();
}

void load_relay_result_set(const std::string &S, kv::TFDMemTable &Data) {
  kv::TXMLDocument xml;
  load_relay_result_set(S, Data, xml);
}

bool relay_connect_answer_ok(const std::string &answer, kv::TXMLDocument &Xml) {
  load_document(Xml, answer);
  return Funciones_Xml::IXmlValorInt(Xml.DocumentElement(), "Error") == 0;
}

bool relay_connect_answer_ok(const std::string &answer) {
  kv::TXMLDocument xml;
  return relay_connect_answer_ok(answer, xml);
}
