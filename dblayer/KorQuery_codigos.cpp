// Code generation and schema helpers of the query object: next integer code of a table reserved by
// an insert, adding or probing a column, one value in every row, and copies into a memory table.
//
// Table and column names come from the program's own code and are written into the statements as
// they are; values always go in as literals (StrQuoted, or a number checked to be one).
//
// The failures these operations swallow are the ones they are there for (a code taken, a column
// missing or present already); any other (a lost connection, a lock) is also reported on standard
// error, so that it does not pass for one of them.
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "dblayer/KorQuery.h"
#include "platform/failure.h"
#include "platform/odbc.h"
#include "platform/text.h"

namespace {

// Whether `e` is one of the failures the step expects.
bool expected_failure(const std::exception &e, std::initializer_list<kv::TSqlFailure> expected) {
  const kv::TSqlFailure kind = kv::sql_failure_kind(e);
  for (kv::TSqlFailure k : expected)
    if (k == kind) return true;
  return false;
}

void report_unless(const std::exception &e, std::initializer_list<kv::TSqlFailure> expected, const std::string &action) {
  if (!expected_failure(e, expected)) kv::report_failure(action, e);
}

// Inserts of a code chosen from the maximum are retried after a failure (normally a code taken by
// someone else meanwhile); a failure that is not about the code would otherwise repeat forever.
constexpr int kMaxCodeAttempts = 100;

[[noreturn]] void raise_bound(const std::string &operation, const std::string &tabla,
                              const std::string &columna, const std::string &last_error) {
  throw std::runtime_error(operation + ": no code could be reserved in " + tabla + " (" + columna +
                           ") after " + std::to_string(kMaxCodeAttempts) +
                           " insert attempts; last error: " + last_error);
}

std::string insert_line(const std::string &tabla, const std::string &columna) {
  return "INSERT INTO " + tabla + " (" + columna + ") Values (";
}

// A decimal number as SQL writes it: optional sign, digits with an optional point (and, for reals,
// an optional exponent). Anything else is refused rather than written into the statement.
bool is_number_literal(const std::string &v, bool allow_real) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  auto digit = [&](std::size_t k) { return k < n && v[k] >= '0' && v[k] <= '9'; };
  if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
  std::size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (allow_real && i < n && v[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (allow_real && i < n && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Copies the current row set of `source`, from its first row to its end, into `dest`, whose
// structure is rebuilt from the source's fields; `dest` is left open.
// `restart`: the source was already open and is read again from its first row.
void copy_dataset(kv::TDataSet &source, kv::TFDMemTable &dest, bool restart) {
  if (restart) source.First();

  dest.Close();
  dest.Fields().Clear();
  dest.FieldDefs().Clear();
  const kv::TFields &src = source.Fields();
  for (int i = 0; i < src.Count(); ++i) dest.FieldDefs().Add(src[i].FieldName, src[i].DataType, src[i].Size);
  dest.Open();

  while (!source.Eof()) {
    dest.Append();
    for (int i = 0; i < src.Count(); ++i) dest.Fields()[i].SetRawValue(src[i].RawValue());
    dest.Post();
    source.Next();
  }
  dest.First();
}

}  // namespace

int TKorQuery::ProximoCodigo(const std::string &Tabla, int ValorID, const std::string &nombre_clave) {
  // The maximum is read in every case; its failure raises.
  SetActive(false);
  SQL().Clear();
  SQL().Add("SELECT MAX(" + nombre_clave + ") AS MaxCodigo From " + Tabla);
  SetActive(true);
  int codigo = FieldByName("MaxCodigo").AsInteger() + 1;

  if (ValorID == 0) {
    std::string last_error;
    bool reported = false;  // one line for the failures that are not a taken code, not one each
    for (int attempt = 0; attempt < kMaxCodeAttempts; ++attempt) {
      SetActive(false);
      SQL().Clear();
      SQL().Add(insert_line(Tabla, nombre_clave));
      SQL().Add(std::to_string(codigo) + ")");
      try {
        ExecSQL();
        return codigo;
      } catch (const std::exception &e) {
        last_error = e.what();
        if (!reported && !expected_failure(e, {kv::TSqlFailure::UniqueViolation})) {
          kv::report_failure("reserving a code in " + Tabla, e);
          reported = true;
        }
      }
      ++codigo;  // the maximum is not read again
    }
    raise_bound("ProximoCodigo", Tabla, nombre_clave, last_error);
  }

  SetActive(false);
  SQL().Clear();
  SQL().Add("delete from " + Tabla);
  SQL().Add("where " + nombre_clave + " = " + std::to_string(ValorID));
  ExecSQL();
  SetActive(false);
  SQL().Clear();
  SQL().Add(insert_line(Tabla, nombre_clave));
  SQL().Add(std::to_string(ValorID) + ")");
  ExecSQL();
  SetActive(false);
  SQL().Clear();
  return ValorID;
}

int TKorQuery::ProximoCodigoNombre(const std::string &Tabla, const std::string &campo, int ValorID) {
  // Runs on the kind's own dataset: no parameters, no SQL log, no stamping.
  if (!Cons || (Tipo != BDAdo && Tipo != BDSqlConn && Tipo != BDFireDac)) return 0;
  kv::TOdbcQuery &q = *Cons;

  if (ValorID == 0) {
    std::string last_error;
    bool reported = false;  // one line for the failures that are not a taken code, not one each
    for (int attempt = 0; attempt < kMaxCodeAttempts; ++attempt) {
      // Every attempt starts from the database's current maximum; the select is not guarded.
      q.Close();
      q.SQL.Clear();
      q.SQL.Add("SELECT MAX(" + campo + ") AS MaxCodigo From " + Tabla);
      q.Open();
      const int codigo = q.FieldByName("MaxCodigo").AsInteger() + 1;
      q.Close();
      q.SQL.Clear();
      q.SQL.Add(insert_line(Tabla, campo));
      q.SQL.Add(std::to_string(codigo) + ")");
      try {
        q.ExecSQL();
        return codigo;
      } catch (const std::exception &e) {
        last_error = e.what();
        if (!reported && !expected_failure(e, {kv::TSqlFailure::UniqueViolation})) {
          kv::report_failure("reserving a code in " + Tabla, e);
          reported = true;
        }
      }
    }
    raise_bound("ProximoCodigoNombre", Tabla, campo, last_error);
  }

  q.Close();
  q.SQL.Clear();
  q.SQL.Add("delete from " + Tabla);
  q.SQL.Add("where " + campo + " = " + std::to_string(ValorID));
  q.ExecSQL();
  q.Close();
  q.SQL.Clear();
  q.SQL.Add(insert_line(Tabla, campo));
  q.SQL.Add(std::to_string(ValorID) + ")");
  q.ExecSQL();
  q.Close();
  q.SQL.Clear();
  return ValorID;
}

bool TKorQuery::verificar_campo(const std::string &campo, const std::string &tabla,
                                kv::TFieldType Tipo_dato, int largo,
                                const std::string & /*Condicion_where*/) {
  std::string tipo;
  switch (Tipo_dato) {
    case kv::TFieldType::ftString: tipo = "varchar(" + std::to_string(largo) + ")"; break;
    case kv::TFieldType::ftInteger: tipo = "integer"; break;
    case kv::TFieldType::ftFloat: tipo = DoubleDef(); break;
    case kv::TFieldType::ftDateTime: tipo = "date"; break;
    default: return false;
  }
  SetActive(false);
  SQL().Clear();
  SQL().Add("alter table " + tabla + " add " + campo + " " + tipo);
  bool added = false;
  try {
    ExecSQL();
    added = true;
  } catch (const std::exception &e) {
    report_unless(e, {kv::TSqlFailure::AlreadyExists, kv::TSqlFailure::MissingTable},
                  "adding the column " + campo + " to " + tabla);
  }
  SetActive(false);
  return added;
}

bool TKorQuery::verificar_campo_existencia(const std::string &campo, const std::string &tabla,
                                           kv::TFieldType Tipo_dato, int largo,
                                           const std::string &Condicion_where) {
  // The probe selects the column without reading any row; it fails only when the column (or the
  // table) is missing, and then the column is added.
  SetActive(false);
  SQL().Clear();
  SQL().Add("select " + campo + " from " + tabla);
  SQL().Add("where 1=0");
  bool existe = false;
  try {
    ExecSQL();
    existe = true;
  } catch (const std::exception &e) {
    report_unless(e, {kv::TSqlFailure::MissingColumn, kv::TSqlFailure::MissingTable},
                  "probing the column " + campo + " of " + tabla);
  }
  if (!existe) existe = verificar_campo(campo, tabla, Tipo_dato, largo, Condicion_where);
  SetActive(false);
  return existe;
}

bool TKorQuery::set_value_for_all(const std::string &campo, const std::string &tabla,
                                  const std::string &value, kv::TFieldType Tipo_dato) {
  std::string literal;
  switch (Tipo_dato) {
    case kv::TFieldType::ftString:
      literal = StrQuoted(value, true, true);
      break;
    case kv::TFieldType::ftInteger:
    case kv::TFieldType::ftFloat: {
      // A number goes in as written, but only when it is one.
      const std::string v = kv::trim(value);
      if (is_number_literal(v, Tipo_dato == kv::TFieldType::ftFloat)) literal = v;
      break;
    }
    default:
      break;
  }
  if (literal.empty()) return false;

  SetActive(false);
  SQL().Clear();
  SQL().Add("update " + tabla + " set " + campo + " = " + literal);
  bool ok = false;
  try {
    ExecSQL();
    ok = true;
  } catch (const std::exception &e) {
    report_unless(e, {kv::TSqlFailure::MissingColumn, kv::TSqlFailure::MissingTable},
                  "setting the column " + campo + " of " + tabla);
  }
  SetActive(false);
  return ok;
}

void TKorQuery::copio_a_memTable(kv::TFDMemTable &Tabla) {
  kv::TDataSet *source = Dataset();
  if (!source) throw std::runtime_error("copio_a_memTable: the query object has no dataset to copy from");
  // A closed query is opened the usual way (parameters substituted) and read from its first row.
  const bool was_open = GetActive();
  if (!was_open) SetActive(true);
  copy_dataset(*source, Tabla, was_open);
}

void TKorQuery::CopyToMemTable(kv::TFDMemTable &Destination) {
  if (Tipo != BDFireDac) return;
  copio_a_memTable(Destination);
}
