// Change stamping: with ValidarUpdate on, every statement that ExecSQL runs records a stamp (the
// table's "vigencia") in TABLESUPDATE for the table it changes; Datos_Vigentes tells whether a
// table carries a stamp newer than the newest one this query object has seen.
//
// Stamps are local date-times written as "yyyyMMddhhnnsszzz" (17 digits), so they order
// chronologically when compared as text; they are always compared as text, never as numbers.
//
// Stamping must never make the caller's statement fail once it has run, so every failure of the
// stamp writes and of the table creation is swallowed. A failure that is not the one a step is
// there for (the stamp's row or the table exists already, the table is missing) still reaches the
// operator on standard error: a lost connection must not pass for one of them. On PostgreSQL a failed statement inside a
// transaction would normally poison the transaction; psqlODBC rolls back only the failed statement
// (its default rollback level), so the swallowed failures leave a caller's transaction usable.
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "dblayer/KorQuery.h"
#include "platform/datetime.h"
#include "platform/failure.h"
#include "platform/odbc.h"
#include "platform/text.h"
#include "shared/Funciones.h"

namespace {

constexpr const char *kStampPattern = "yyyyMMddhhnnsszzz";

std::string stamp_now() { return kv::format_datetime(kStampPattern, kv::now()); }

// Reports `e` unless it is one of the failures the step expects.
void report_unless(const std::exception &e, std::initializer_list<kv::TSqlFailure> expected, const std::string &action) {
  const kv::TSqlFailure kind = kv::sql_failure_kind(e);
  for (kv::TSqlFailure k : expected)
    if (k == kind) return;
  kv::report_failure(action, e);
}

}  // namespace

namespace KorQuery {

std::string saco_espacios_dobles(std::string s) {
  while (s.find("  ") != std::string::npos) s = kv::replace_all(s, "  ", " ");
  return s;
}

}  // namespace KorQuery

std::string TKorQuery::saco_tabla(const std::string &s) {
  std::string t = s;
  for (char &c : t) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  t = KorQuery::saco_espacios_dobles(std::move(t));
  t = kv::upper_ascii(kv::trim(t));
  if (t.empty()) return {};
  const std::string first = Funciones::saco_campo(t, 1, U' ', U'"', true);
  if (first == "UPDATE") return Funciones::saco_campo(t, 2, U' ', U'"', true);
  if (first == "DELETE" || first == "INSERT") return Funciones::saco_campo(t, 3, U' ', U'"', true);
  return {};
}

void TKorQuery::stamp_after_exec(const std::string &text) {
  if (!FValidarUpdate) return;
  Seteo_Vigencia(saco_tabla(text), "");
}

void TKorQuery::Seteo_Vigencia(const std::string &tabla, const std::string &Vigencia) {
  if (!FValidarUpdate) return;
  // The stamp writes below go through ExecSQL too; this keeps them from stamping themselves.
  if (kv::upper_ascii(tabla) == "TABLESUPDATE") return;
  const std::string vigencia = Vigencia.empty() ? stamp_now() : Vigencia;

  // The insert fails when the row exists already (unique index): that is the normal case. So does
  // every stamp before the first check has made the table.
  SetActive(false);
  SQL().Clear();
  SQL().Add("insert into TABLESUPDATE (tabla) values (" + StrQuoted(tabla, true, true) + ")");
  try {
    ExecSQL();
  } catch (const std::exception &e) {
    report_unless(e, {kv::TSqlFailure::UniqueViolation, kv::TSqlFailure::MissingTable},
                  "stamping " + tabla + ": inserting its row");
  }

  SetActive(false);
  SQL().Clear();
  SQL().Add("update TABLESUPDATE set vigencia=" + StrQuoted(vigencia, true, true));
  SQL().Add("where tabla=" + StrQuoted(tabla, true, true));
  try {
    ExecSQL();
  } catch (const std::exception &e) {
    report_unless(e, {kv::TSqlFailure::MissingTable}, "stamping " + tabla + ": updating its stamp");
  }
}

bool TKorQuery::Datos_Vigentes(const std::string &tabla) {
  if (!FValidarUpdate) return true;
  if (tabla.empty()) return false;

  SetActive(false);
  SQL().Clear();
  SQL().Add("select vigencia from TABLESUPDATE");
  SQL().Add("where tabla=" + StrQuoted(tabla, true, true));
  bool opened = false;
  try {
    SetActive(true);
    opened = true;
  } catch (const std::exception &e) {
    report_unless(e, {kv::TSqlFailure::MissingTable}, "checking the stamp of " + tabla);
  }

  std::string stamp;
  if (!opened) {
    // Taken to mean that the table does not exist yet. No row is written for `tabla` here.
    SetActive(false);
    SQL().Clear();
    SQL().Add("create table TABLESUPDATE (tabla varchar(100), vigencia varchar(20))");
    try {
      ExecSQL();
    } catch (const std::exception &e) {
      report_unless(e, {kv::TSqlFailure::AlreadyExists}, "creating the stamps table");
    }
    SetActive(false);
    SQL().Clear();
    SQL().Add("create unique index TABLESUPDATEpx on TABLESUPDATE (tabla)");
    try {
      ExecSQL();
    } catch (const std::exception &e) {
      report_unless(e, {kv::TSqlFailure::AlreadyExists}, "creating the stamps table's index");
    }
    stamp = stamp_now();
  } else if (Eof()) {
    stamp = stamp_now();
    Seteo_Vigencia(tabla, stamp);
  } else {
    stamp = FieldByName("vigencia").AsString();
  }

  // Ordinal comparison: std::string compares code unit by code unit.
  if (stamp <= LastUpdate) return true;
  LastUpdate = stamp;
  return false;
}
