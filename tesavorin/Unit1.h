// The accounting-entry service: its web module, the entry collections and their XML answer, the
// parser of the uploaded entry file and the writer of the tables Cabezal and Lineas.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/cgi.h"
#include "platform/stringlist.h"

namespace Unit1 {

// One line of an entry.
class TLineaAsiento {
 public:
  int Cuenta = 0;          // the account that is not the bridge account
  int Moneda = 0;          // the currency code as the file gives it
  std::string MonedaStr;   // "UYU", "USD" or empty
  double Importe = 0;
  int CodigoIva = 0;
  double ImporteIva = 0;
  std::string Tipo;        // "D" debit, "H" credit
};

class TLineasAsiento {
 public:
  TLineasAsiento() = default;
  // Appends a new line (all fields zero or empty) and returns it.
  TLineaAsiento *add();
  // The line at the 0-based index; outside the collection throws std::out_of_range.
  TLineaAsiento *get_item(int i);
  const TLineaAsiento *get_item(int i) const;
  int Count() const { return static_cast<int>(items_.size()); }
  // The lines block: "<Lineas>" ... "</Lineas>", every line ended by CR LF.
  std::string Xml() const;
  void append_xml(std::string &out) const;

 private:
  std::deque<TLineaAsiento> items_;  // a deque keeps the items in place as it grows
};

// One entry.
class TAsiento {
 public:
  int id = 0;
  std::string fecha;             // accounting date, yyyymmdd
  std::string FechaEmision;      // issue date, yyyymmdd
  std::string FechaVencimiento;  // due date, yyyymmdd
  std::string Rut;
  TLineasAsiento *lineas = nullptr;  // made by TAsientos::add
};

// The entries of one request with the file's settings.
class TAsientos {
 public:
  TAsientos() = default;
  int Cta_Puente_pesos = 0;
  int Cta_Puente_dolares = 0;
  int Moneda_Pesos = 0;
  int Moneda_Dolares = 0;

  // Appends a new entry with an empty lines collection and returns it.
  TAsiento *add();
  TAsiento *get_item(int i);
  const TAsiento *get_item(int i) const;
  int Count() const { return static_cast<int>(items_.size()); }
  // The entry whose id equals `Id` (the last one if several do), or null. Constant time: entries
  // are indexed by id as they are looked up, so an entry's id is set once, right after add.
  TAsiento *get_Id(int Id);
  // The answer document: "<xml>", every entry, "</xml>", every line ended by CR LF.
  std::string Xml() const;

 private:
  struct Item {
    TAsiento asiento;
    TLineasAsiento lineas;
  };
  std::deque<Item> items_;
  std::unordered_map<int, TAsiento *> by_id_;
  std::size_t indexed_ = 0;  // entries [0, indexed_) are in by_id_
};

// The amount as the answer writes it: two decimals, "." as point, right-aligned in 15 characters.
std::string importe_xml(double v);
// The amount as the SQL statements write it: two decimals, "." as point, no blanks.
std::string importe_sql(double v);
// Text between single quotes, every single quote inside doubled.
std::string quoted(const std::string &s);

// The year-month prefix of the accounting dates: "20" followed by characters 3 to 6 of the file's
// base name without its extension.
std::string prefijo_fecha(const std::string &nombre);
// The last component of an uploaded file's name (after the last "/" or "\").
std::string nombre_base(const std::string &nombre);

// Reads the entry file's lines into `Asientos` (settings line, then the entry lines).
// Throws std::out_of_range when the file has no line at all.
void leo_asientos(const std::string &fecha, const kv::TStringList &l, TAsientos &Asientos);
// The same reading over a text whose lines are split as a text list splits them.
void leo_asientos_texto(const std::string &fecha, std::string_view texto, TAsientos &Asientos);

// Stores every entry: the header row of Cabezal made when missing and overwritten, the rows of
// Lineas deleted and written again. All statements form one transaction on `Base`: committed at the
// end, rolled back (and the failure passed on) when one fails. No entries: no statement at all.
// Entries but no query object (the database could not be opened): throws, nothing is written.
void salvo_asientos(const TAsientos &Asientos, DBConn *Base, TKorQuery *Cons);

// The folder of the fallback file: KV_FALLBACK_DIR (ends with "/"), default "/tmp/temp/".
std::string carpeta_fallback();
// The password of the data source: KV_TESAVORIN_PASSWORD, with the built-in default.
std::string password_tesavorin();

class TWebModule1 : public kv::TWebModule {
 public:
  TWebModule1();

  void WebModuleCreate();
  void WebModule1DefaultHandlerAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);


 private:
  // Parses the file into Asientos, then stores them.
  void proceso_asientos(const std::string &fecha, const kv::TStringList &l);
  void Salvo_asientos();

  std::unique_ptr<TAsientos> Asientos;
  std::unique_ptr<DBConn> Base;
  std::unique_ptr<TKorQuery> Cons;
};

}  // namespace Unit1
