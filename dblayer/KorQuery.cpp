#include "dblayer/KorQuery.h"

#include <cmath>
#include <stdexcept>

#include "dblayer/DBRequest.h"
#include "platform/numbers.h"
#include "platform/odbc.h"
#include "platform/program.h"
#include "platform/text.h"

#include "dblayer/RelayData.h"
#include "platform/xml.h"

namespace {

kv::TFields &no_fields() {
  static kv::TFields f;
  return f;
}

kv::TFieldDefs &no_field_defs() {
  static kv::TFieldDefs d;
  return d;
}

// `u` (upper-cased statement text) with every character inside a single-quoted literal replaced by
// a NUL, so that keywords are only found outside literals; positions stay those of `u`.
std::string outside_literals(const std::string &u) {
  std::string m = u;
  bool in = false;
  for (char &c : m) {
    if (c == '\'') {
      in = !in;  // a doubled quote closes and reopens: the literal goes on
    } else if (in) {
      c = '\0';
    }
  }
  return m;
}

}  // namespace

// --- construction --------------------------------------------------------------------------------

TKorQuery::TKorQuery(DBConn *Db, bool UniDirectional) : Database(Db), FUniDirectional(UniDirectional) {
  Xml = std::make_unique<kv::TXMLDocument>();
  switch (Db->tipo) {
    case BDAdo:
    case BDSqlConn:
    case BDFireDac: {
      kv::TOdbcConnection *conn = Db->tipo == BDAdo ? Db->ADODB() : Db->tipo == BDSqlConn ? Db->SQLDB() : Db->FDCDB();
      Cons = std::make_unique<kv::TOdbcQuery>(conn);
      ConsRecordCount = std::make_unique<kv::TOdbcQuery>(conn);
      Cons->ForwardOnly = true;
      Tipo = Db->tipo;
      break;
    }
    case BdWebData:
      WebSql = std::make_unique<kv::TStringList>();
      ConsWeb = std::make_unique<kv::TFDMemTable>();
      Tipo = BdWebData;
      break;
    default:
      break;  // no dataset; Tipo reads BDAdo
  }
  TDriver = Db->TipoMotor;
}

TKorQuery::TKorQuery(kv::TOdbcConnection *Db, bool UniDirectional) : FUniDirectional(UniDirectional) {
  Cons = std::make_unique<kv::TOdbcQuery>(Db);
  ConsRecordCount = std::make_unique<kv::TOdbcQuery>(Db);
  switch (Db->Kind()) {
    case kv::TOdbcKind::ADO: Tipo = BDAdo; break;
    case kv::TOdbcKind::dbExpress: Tipo = BDSqlConn; break;
    case kv::TOdbcKind::FireDAC:
      Tipo = BDFireDac;
      Cons->ForwardOnly = UniDirectional;
      Cons->AutoClose = true;
      break;
  }
}

TKorQuery::~TKorQuery() = default;

// --- properties ----------------------------------------------------------------------------------

kv::TDataSet *TKorQuery::Dataset() const {
  if (Kept) return Kept.get();
  if (Cons) return Cons.get();
  if (ConsWeb) return ConsWeb.get();
  return nullptr;
}

kv::TFields &TKorQuery::Fields() {
  kv::TDataSet *d = Dataset();
  return d ? d->Fields() : no_fields();
}

kv::TFieldDefs &TKorQuery::FieldDefs() {
  kv::TDataSet *d = Dataset();
  return d ? d->FieldDefs() : no_field_defs();
}

kv::TStringList &TKorQuery::SQL() {
  if (Cons) return Cons->SQL;
  if (WebSql) return *WebSql;
  return empty_sql_;
}

void TKorQuery::SetQuery(const kv::TStringList &Value) {
  kv::TStringList &cur = SQL();
  if (Value.Text() == cur.Text()) return;
  Disconnect();
  cur.Assign(Value);
}

bool TKorQuery::GetActive() const {
  const kv::TDataSet *d = Dataset();
  return d && d->Active();
}

void TKorQuery::SetActive(bool v) {
  if (!v) {
    FParams.Clear();
    drop_kept_rows();
    if (Cons) Cons->Close();
    return;  // the relay's memory table stays as it is
  }
  if (Cons) {
    if (!FParams.Empty()) {
      const std::string before = Cons->SQL.Text();
      Sustituyo_parametros();
      // Changing the statement of an open dataset closes it, so the new text runs.
      if (Cons->Active() && Cons->SQL.Text() != before) {
        drop_kept_rows();
        Cons->Close();
      }
    }
    Cons->Open();
  } else if (ConsWeb) {
    Sustituyo_parametros();
    const std::string answer = relay_call(static_cast<int>(TDBAction::DbActive));
    AddData(answer, *ConsWeb);
  }
}

bool TKorQuery::Eof() const {
  const kv::TDataSet *d = Dataset();
  return d ? d->Eof() : true;
}

// --- rows ----------------------------------------------------------------------------------------

void TKorQuery::Next() {
  if (kv::TDataSet *d = Dataset()) d->Next();
}

void TKorQuery::Last() {
  if (Cons) {
    if (log && Tipo != BDSqlConn) DBobj::add_log(Cons->SQL);
    if (Kept) Kept->Last();
    else Cons->Last();
  }
  // the relay kind: nothing
}

void TKorQuery::Close() {
  drop_kept_rows();
  if (kv::TDataSet *d = Dataset()) d->Close();
}

void TKorQuery::Disconnect() { Close(); }

void TKorQuery::GetFieldNames(kv::TStringList &List) {
  List.Clear();
  if (kv::TDataSet *d = Dataset())
    for (auto &n : d->GetFieldNames()) List.Add(n);
}

std::string TKorQuery::FieldName(const std::string &Name) const {
  return TDriver == "DBF" ? kv::cp_left(Name, 10) : Name;
}

kv::TField &TKorQuery::FieldByName(std::string_view name) {
  kv::TDataSet *d = Dataset();
  if (!d) throw std::runtime_error("Field '" + std::string(name) + "' not found");
  if (TDriver == "DBF") return d->FieldByName(kv::cp_left(name, 10));
  return d->FieldByName(name);
}

// --- statements ----------------------------------------------------------------------------------

std::string TKorQuery::ExecSQL() {
  std::string result;
  // The statement text is only needed for the stamping that follows an update.
  const std::string text = FValidarUpdate ? SQL().Text() : std::string();
  if (Cons) {
    if (log) DBobj::add_log(Cons->SQL);
    drop_kept_rows();
    Cons->ExecSQL();
  } else if (ConsWeb) {
    if (log) DBobj::add_log(*WebSql);
    result = relay_call(static_cast<int>(TDBAction::DbExecSql));
  }
  if (FValidarUpdate) stamp_after_exec(text);
  return result;
}

void TKorQuery::ParamByName(const std::string &Param, const std::string &Value) {
  FParams.Add(Param + "=" + Value);
}

void TKorQuery::Sustituyo_parametros() {
  kv::TStringList &lines = SQL();
  for (const std::string &p : FParams) {
    const auto eq = p.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = p.substr(0, eq);
    const std::string value = FParams.Value(name);  // the first line of that name, ignoring case
    const std::string token = ":" + name;
    for (std::string &line : lines.lines()) line = kv::replace_all_ci(line, token, value);
  }
}

std::string TKorQuery::relay_call(int action) {
  TDBRequest *req = Database ? Database->Request() : nullptr;
  if (!req) throw std::runtime_error("The query has no relay connection");
  req->Query.Assign(*WebSql);
  std::string ms;
  req->CreateRequest(static_cast<TDBAction>(action), ms);
  return req->Execute(ms);
}

void TKorQuery::AddData(const std::string &S, kv::TDataSet &Data) {
  // A second answer replaces the columns of the first rather than adding to them.
  auto *table = dynamic_cast<kv::TFDMemTable *>(&Data);
  if (!table) throw std::runtime_error("A relay result set loads into a memory table only");
  table->Close();
  table->FieldDefs().Clear();
  table->Fields().Clear();
  if (!Xml) Xml = std::make_unique<kv::TXMLDocument>();
  load_relay_result_set(S, *table, *Xml);
}

// --- counting ------------------------------------------------------------------------------------

int TKorQuery::GetRecordCount() {
  switch (Tipo) {
    case BDSqlConn:
    case BDFireDac: return GetQueryCount();
    case BdWebData: return ConsWeb ? ConsWeb->RecordCount() : 0;
    case BDAdo:
    default:
      // The ADO dataset's own count: its rows, read to the end once and kept, so the statement
      // does not run a second time and the rows still read from the current one.
      if (!Cons || !Cons->Active()) return 0;
      if (!Kept) keep_rows();
      return KeptCount;
  }
}

void TKorQuery::keep_rows() {
  kv::TOdbcQuery &src = *Cons;
  auto kept = std::make_unique<kv::TFDMemTable>();
  const kv::TFields &f = src.Fields();
  for (int i = 0; i < f.Count(); ++i) kept->FieldDefs().Add(f[i].FieldName, f[i].DataType, f[i].Size);
  kept->Open();
  const int passed = src.RecNo() - (src.Eof() ? 0 : 1);  // rows before the current one
  while (!src.Eof()) {
    kept->Append();
    for (int i = 0; i < f.Count(); ++i) kept->Fields()[i].SetRawValue(f[i].RawValue());
    kept->Post();
    src.Next();
  }
  kept->First();
  KeptCount = passed + kept->RecordCount();
  Kept = std::move(kept);
}

void TKorQuery::drop_kept_rows() {
  Kept.reset();
  KeptCount = 0;
}

int TKorQuery::GetQueryCount() {
  // Line breaks between the lines become one blank each; inside a quoted value they are part of
  // the value, so the count must match the same text the statement does.
  std::string s;
  const std::string text = SQL().Text();
  s.reserve(text.size());
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;  // a doubled quote closes and reopens: the value goes on
    if (quoted || c == '\'') s += c;
    else if (c == '\r') s += ' ';
    else if (c != '\n') s += c;
  }
  const std::string u = kv::upper_ascii(s);
  // Keywords count only outside quoted literals, so a value holding "order" or " from " is safe.
  const std::string m = outside_literals(u);

  std::string e = "*";
  if (auto d = m.find("DISTINCT"); d != std::string::npos) {
    auto f = m.find(" FROM ");
    e = (f != std::string::npos && f > d) ? u.substr(d, f - d) : std::string();
  }
  std::string c;
  if (m.find("GROUP ") != std::string::npos) {
    std::string inner = s;
    if (auto o = m.find("ORDER"); o != std::string::npos) inner = s.substr(0, o);
    // The derived table keeps the statement's own case; PostgreSQL needs it named.
    c = "select count(*) from (" + inner + ") KVCOUNT";
  } else {
    auto f = m.find(" FROM ");
    c = "select count(" + e + ") " + (f != std::string::npos ? s.substr(f) : s);
  }
  const std::string cm = outside_literals(kv::upper_ascii(c));
  if (auto o = cm.find("ORDER"); o != std::string::npos) c = c.substr(0, o);

  kv::TOdbcQuery &q = *ConsRecordCount;
  q.Close();
  q.SQL.Clear();
  q.SQL.Add(c);
  q.Open();
  return q.Fields()[0].AsInteger();
}

// --- SQL literals ----------------------------------------------------------------------------------

std::string TKorQuery::fecha_sql(kv::TDateTime f) const {
  const bool has_time = (f - std::trunc(f)) != 0;
  const char *pattern = nullptr;
  if (TDriver == "INTERBASE" || TDriver == "SQLSERVER") {
    pattern = has_time ? "mm/dd/yyyy hh:nn:ss" : "mm/dd/yyyy";
  } else if (TDriver == "ORACLE") {
    pattern = has_time ? "dd/mm/yy hh:nn:ss" : "dd/mm/yy";
  } else if (TDriver == "SYBASE" || TDriver == "MYSQL") {
    pattern = "yyyy-mm-dd hh:nn:ss";
  } else if (TDriver == "ACCESS") {
    return kv::trim(kv::format_fixed(f, 10, 20));
  } else {
    return {};
  }
  return '\'' + kv::format_datetime(pattern, f) + '\'';
}

std::string TKorQuery::bool_sql(bool valor) const {
  if (TDriver == "INTERBASE" || TDriver == "SQLSERVER" || TDriver == "ORACLE" || TDriver == "MYSQL")
    return valor ? "'T'" : "'F'";
  if (TDriver == "DEFAULT") return valor ? "TRUE" : "FALSE";
  if (TDriver == "ACCESS") return valor ? "-1" : "0";
  return {};
}

std::string TKorQuery::DoubleDef() const { return TDriver == "ACCESS" ? "DOUBLE" : "DOUBLE PRECISION"; }

std::string TKorQuery::porcentaje() const { return "%"; }

std::string &KorQuery::append_quoted(std::string &out, std::string_view s, bool backslashes) {
  out += '\'';
  // Runs without a character to double go in at once.
  std::size_t desde = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'' || (backslashes && c == '\\')) {
      out.append(s, desde, i + 1 - desde);
      out += c;
      desde = i + 1;
    }
  }
  out.append(s, desde);
  return out += '\'';
}

std::string TKorQuery::StrQuoted(const std::string &s, bool /*ReplaceQuote*/, bool /*btrim*/) const {
  const std::string_view v = (s.empty() && TDriver == "ACCESS") ? std::string_view(" ") : std::string_view(s);
  std::string out;
  out.reserve(v.size() + 2);
  // MySQL reads a backslash as an escape.
  KorQuery::append_quoted(out, v, TDriver == "MYSQL");
  return out;
}

std::string TKorQuery::FloatToStr(double valor) const {
  std::string r = kv::trim(kv::format_fixed(valor, 6, 20));
  if (r == "-0.000000") r = "0.000000";
  return r;
}

kv::TDateTime TKorQuery::strYYYYMMDDtodate(const std::string &s) const {
  const std::string text = kv::cp_substr(s, 6, 2) + "/" + kv::cp_substr(s, 4, 2) + "/" + kv::cp_substr(s, 0, 4);
  kv::format_settings().ShortDateFormat = "dd/MM/yyyy";
  if (auto d = kv::try_str_to_date(text)) return *d;
  return 0;
}

