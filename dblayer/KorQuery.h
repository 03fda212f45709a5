// The one query object through which every SQL statement runs, whatever the connection's kind.
//
// Calling order: SetActive(false); SQL().Clear(); SQL().Add(...); optionally ParamByName; then
// SetActive(true) and walk the rows (Eof, FieldByName, Next), or ExecSQL().
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "dblayer/DBobj.h"
#include "platform/dataset.h"
#include "platform/datetime.h"
#include "platform/stringlist.h"

namespace kv {
class TOdbcConnection;
class TOdbcQuery;
class TXMLDocument;
}  // namespace kv

class TKorQuery {
 public:
  // On a connection: the dataset of the connection's kind (`Db->tipo`), Driver := Db->TipoMotor.
  TKorQuery(DBConn *Db, bool UniDirectional = false);
  // On a bare ODBC component: the kind is the component's own (ADO, dbExpress or FireDAC); no
  // connection object, Driver empty.
  TKorQuery(kv::TOdbcConnection *Db, bool UniDirectional = false);
  ~TKorQuery();
  TKorQuery(const TKorQuery &) = delete;
  TKorQuery &operator=(const TKorQuery &) = delete;
  // Destroys the object when there is one.
  static void Free(TKorQuery *&q) { delete q; q = nullptr; }

  // --- properties ---
  kv::TFields &Fields();
  // The statement lines of the current kind: the list itself (callers clear and fill it).
  kv::TStringList &SQL();
  // Replaces the statement lines; the same text leaves an open dataset open, another closes it.
  void SetQuery(const kv::TStringList &Value);
  bool GetActive() const;
  bool Active() const { return GetActive(); }
  // true: parameters substituted, dataset opened; false: parameters dropped, dataset closed.
  void SetActive(bool v);
  bool Eof() const;
  // Rows of the current statement (dbExpress/FireDAC: a derived count statement; ADO: the open
  // dataset's own rows, read to the end and kept, so the rows still read from where they were).
  int RecordCount() { return GetRecordCount(); }
  kv::TDataSet *Dataset() const;
  kv::TStringList &Parameters() { return FParams; }
  const std::string &Driver() const { return TDriver; }
  void SetDriver(const std::string &d) { TDriver = d; }
  kv::TFieldDefs &FieldDefs();
  bool GetValidarUpdate() const { return FValidarUpdate; }
  void SetValidarUpdate(bool v) { FValidarUpdate = v; }
  TDBAccess GetTipo() const { return Tipo; }
  // The connection the object was made on (null for one made on a bare ODBC component).
  DBConn *GetDatabase() const { return Database; }

  // --- rows ---
  void Next();
  void Last();
  void Close();
  void Disconnect();
  void GetFieldNames(kv::TStringList &List);
  // With Driver "DBF" the name is cut to its first 10 characters.
  kv::TField &FieldByName(std::string_view FieldName);
  std::string FieldName(const std::string &Name) const;

  // Executes the statement; the relay's answer for BdWebData, else the empty text.
  std::string ExecSQL();
  // Appends "Param=Value" to the parameters; tokens ":Param" are replaced when the query opens.
  void ParamByName(const std::string &Param, const std::string &Value);

  // --- SQL literals of the engine named by Driver ---
  std::string fecha_sql(kv::TDateTime f) const;
  std::string bool_sql(bool valor) const;
  std::string DoubleDef() const;
  std::string porcentaje() const;
  // `s` in single quotes, quotes doubled (and backslashes doubled for MYSQL); "' '" for an empty
  // text on ACCESS. The flags belong to the query object's published interface (every caller passes
  // both true); they do not change the result.
  std::string StrQuoted(const std::string &s, bool ReplaceQuote = true, bool btrim = true) const;
  std::string FloatToStr(double valor) const;
  // "yyyymmdd" to a date; 0 when it does not parse. Sets the process short date format.
  kv::TDateTime strYYYYMMDDtodate(const std::string &s) const;

  // --- change stamping (defined in KorQuery_stamping.cpp) ---
  bool Datos_Vigentes(const std::string &tabla);
  void Seteo_Vigencia(const std::string &tabla, const std::string &Vigencia);

  // --- code generation and schema helpers (defined in KorQuery_codigos.cpp) ---
  int ProximoCodigo(const std::string &Tabla, int ValorID, const std::string &nombre_clave);
  int ProximoCodigoNombre(const std::string &Tabla, const std::string &campo, int ValorID);
  void copio_a_memTable(kv::TFDMemTable &Tabla);
  bool verificar_campo_existencia(const std::string &campo, const std::string &tabla,
                                  kv::TFieldType Tipo_dato, int largo,
                                  const std::string &Condicion_where);
  bool verificar_campo(const std::string &campo, const std::string &tabla, kv::TFieldType Tipo_dato,
                       int largo, const std::string &Condicion_where);
  bool set_value_for_all(const std::string &campo, const std::string &tabla,
                         const std::string &value, kv::TFieldType Tipo_dato);
  void CopyToMemTable(kv::TFDMemTable &Destination);

  // Turns the SQL log on for this object (nothing in the programs does).
  void SetLog(bool on) { log = on; }

 private:
  int GetRecordCount();
  int GetQueryCount();
  void Sustituyo_parametros();
  // Loads a relay result-set answer into `Data`.
  void AddData(const std::string &S, kv::TDataSet &Data);
  // The table changed by an UPDATE/DELETE/INSERT statement text (KorQuery_stamping.cpp).
  std::string saco_tabla(const std::string &s);
  // The stamping step that ExecSQL runs after a statement when FValidarUpdate is on.
  void stamp_after_exec(const std::string &text);
  std::string relay_call(int action);
  // ADO counting: moves the rest of the open dataset into Kept, which then serves the rows.
  void keep_rows();
  void drop_kept_rows();

  bool log = false;
  // The ODBC dataset of the ADO, dbExpress and FireDAC kinds, and its counting companion.
  std::unique_ptr<kv::TOdbcQuery> Cons;
  std::unique_ptr<kv::TOdbcQuery> ConsRecordCount;
  // The ADO dataset's rows from its current one on, once counted; KeptCount is all of its rows.
  std::unique_ptr<kv::TFDMemTable> Kept;
  int KeptCount = 0;
  kv::TStringList FParams;
  std::string TDriver;
  TDBAccess Tipo = BDAdo;
  DBConn *Database = nullptr;
  std::unique_ptr<kv::TFDMemTable> ConsWeb;
  std::unique_ptr<kv::TXMLDocument> Xml;  // parses the relay's answers
  std::unique_ptr<kv::TStringList> WebSql;
  bool FUniDirectional = false;  // the constructor's argument, held by the object's interface; no Eof here reads it
  bool FValidarUpdate = false;
  std::string LastUpdate;
  kv::TStringList empty_sql_;  // the statement lines of an object without a dataset
};

namespace KorQuery {

// Field type of a relay result-set type name (defined with the relay loader, RelayData.cpp).
kv::TFieldType Get_FieldTypeD(const std::string &s);

// Every run of blanks reduced to one blank.
std::string saco_espacios_dobles(std::string s);

// Appends `s` to `out` between single quotes, every single quote inside doubled (and every
// backslash too when `backslashes`, for an engine that reads one as an escape). Returns `out`.
std::string &append_quoted(std::string &out, std::string_view s, bool backslashes = false);

}  // namespace KorQuery
