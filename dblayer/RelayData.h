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
// the root's Data element, then moves to the first row. Children of every kind count, so a comment
// or stray text below Fields makes a nameless definition that the table refuses, and one below
// Data makes a row of nulls. A column whose type name is outside the table is made a text column,
// so its values are kept as text; a value whose FieldName names no column is skipped; a time column
// holds the time of day only. A malformed answer (the empty text included) raises
// kv::EDOMParseError; what the table refuses (a nameless definition, a text longer than its
// column's FieldSize) raises kv::EDatabaseError.
// `Xml` is the document object that keeps the answer.
void load_relay_result_set(const std::string &S, kv::TFDMemTable &Data, kv::TXMLDocument &Xml);
void load_relay_result_set(const std::string &S, kv::TFDMemTable &Data);

// The answer to CONNECT: true when the root's Error element reads 0 (Funciones_Xml::IXmlValorInt),
// a missing Error included. A malformed answer raises kv::EDOMParseError.
bool relay_connect_answer_ok(const std::string &answer, kv::TXMLDocument &Xml);
bool relay_connect_answer_ok(const std::string &answer);
