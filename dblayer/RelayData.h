// Reading the relay service's answers: the answer to CONNECT and the result set of ACTIVE.
#pragma once
#include <string>

#include "platform/dataset.h"
#include "platform/xml.h"

namespace KorQuery {

// Field type of a relay result-set type name; exact, case-sensitive match:
// ftString; ftSmallint, ftInteger, ftWord -> ftInteger; ftFloat; ftCurrency; ftDate; ftTime;
// ftDateTime. A name outside the table gives ftUnknown.
kv::TFieldType Get_FieldTypeD(const std::string &s);

}  // namespace KorQuery

// Loads a result-set document into `Data`: closes it, adds a field definition for each child of the
// root's Fields element (to those it already holds), opens it and appends one row for each child of
// the root's Data element, then moves to the first row. A column whose type name is outside the
// table is made a text column, so its values are kept as text; a value whose FieldName names no
// column is skipped. A malformed answer (the empty text included) raises kv::EDOMParseError.
// `Xml` is the document object that keeps the answer.
void load_relay_result_set(const std::string &S, kv::TFDMemTable &Data, kv::TXMLDocument &Xml);
void load_relay_result_set(const std::string &S, kv::TFDMemTable &Data);

// The answer to CONNECT: true when the root's Error element reads 0 (Funciones_Xml::IXmlValorInt),
// a missing Error included. A malformed answer raises kv::EDOMParseError.
bool relay_connect_answer_ok(const std::string &answer, kv::TXMLDocument &Xml);
bool relay_connect_answer_ok(const std::string &answer);
