// The accounting-entry service: its web module, the entry collections and their XML answer, the
// parser of the uploaded entry file and the writer of the tables Cabezal and Lineas.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/cgi.h"
#include "platform/stringlist.h"

namespace Unit1 {

class TAsientos;

// One line of an entry. Kept small: a file of a million lines holds a million of them.
class TLineaAsiento {
 public:
  int Cuenta = 0;       // the account that is not the bridge account
  int Moneda = 0;       // the currency code as the file gives it
  int CodigoIva = 0;
  char Tipo = 0;        // 'D' debit, 'H' credit, 0 no side

 private:
  unsigned char moneda_str_ = 0;  // 0 none, 1 "UYU", 2 "USD" (declared here to fill the padding)

 public:
  double Importe = 0;
  double ImporteIva = 0;

  // "UYU", "USD" or empty.
  std::string_view MonedaStr() const;
  // One of those three texts; any other text is taken as empty.
  void SetMonedaStr(std::string_view s);
  // "D", "H" or empty.
  std::string_view TipoStr() const;
};

// The lines of one entry. They live in their collection's one store, in file order, linked from
// one line of the entry to its next, so an entry costs no allocation of its own.
class TLineasAsiento {
 public:
  // Appends a new line (all fields zero or empty) and returns it.
  TLineaAsiento *add();
  // The line at the 0-based index (a walk from the first); outside the collection throws
  // std::out_of_range.
  TLineaAsiento *get_item(int i);
  const TLineaAsiento *get_item(int i) const;
  int Count() const { return count_; }
  // The lines block: "<Lineas>" ... "</Lineas>", every line ended by CR LF.
  // Kept as the lines' own XML of the collections' interface; the answer streams through TAsientos.
  std::string Xml() const;

  // The lines in order.
  class const_iterator {
   public:
    const TLineaAsiento &operator*() const;
    const_iterator &operator++();
    bool operator!=(const const_iterator &o) const { return i_ != o.i_; }

   private:
    friend class TLineasAsiento;
    const_iterator(const TAsientos *owner, int i) : owner_(owner), i_(i) {}
    const TAsientos *owner_;
    int i_;
  };
  const_iterator begin() const { return {owner_, first_}; }
  const_iterator end() const { return {owner_, -1}; }

 private:
  friend class TAsientos;
  TAsientos *owner_ = nullptr;
  int first_ = -1, last_ = -1;  // indices into the owner's line store, -1 when none
  int count_ = 0;
};

// One entry. Its texts are kept by the collection (TAsientos::SetTextos).
class TAsiento {
 public:
  int id = 0;
  std::string_view fecha() const { return texto(0); }             // accounting date, yyyymmdd
  std::string_view FechaEmision() const { return texto(1); }      // issue date, yyyymmdd
  std::string_view FechaVencimiento() const { return texto(2); }  // due date, yyyymmdd
  std::string_view Rut() const { return texto(3); }
  TLineasAsiento *lineas() { return &lineas_; }
  const TLineasAsiento *lineas() const { return &lineas_; }

 private:
  friend class TAsientos;
  std::string_view texto(int k) const;
  const char *textos_ = nullptr;      // the four texts one after the other
  std::uint32_t largos_[4] = {};
  TLineasAsiento lineas_;
};

// The entries of one request with the file's settings.
class TAsientos {
 public:
  TAsientos() = default;
  TAsientos(const TAsientos &) = delete;
  TAsientos &operator=(const TAsientos &) = delete;
  // Moves the entries whole; their lines follow them.
  TAsientos(TAsientos &&other) noexcept;
  TAsientos &operator=(TAsientos &&) = delete;

  int Cta_Puente_pesos = 0;
  int Cta_Puente_dolares = 0;
  int Moneda_Pesos = 0;
  int Moneda_Dolares = 0;

  // Appends a new entry with no lines and returns it.
  TAsiento *add();
  TAsiento *get_item(int i);
  const TAsiento *get_item(int i) const;
  int Count() const { return static_cast<int>(items_.size()); }
  // The entry whose id equals `Id` (the last one if several do), or null. Entries are indexed by id
  // as they are looked up, so an entry's id is set once, right after add. A look-up costs a few
  // slots of a hash table whatever the ids, and a search of an ordered map besides for the rare id
  // whose slots are all taken: no set of ids makes it slower than logarithmic.
  TAsiento *get_Id(int Id);
  // Sets the texts of an entry of this collection, which keeps copies of them.
  void SetTextos(TAsiento &a, std::string_view fecha, std::string_view emision, std::string_view vencimiento,
                 std::string_view rut);
  // The answer document: "<xml>", every entry, "</xml>", every line ended by CR LF.
  std::string Xml() const;
  // The same document written piece by piece.
  void Xml(kv::TContentWriter &out) const;

 private:
  friend class TLineasAsiento;
  struct Nodo {
    TLineaAsiento linea;
    int siguiente = -1;  // the entry's next line, -1 after its last
  };
  // How far from its hash's slot an id may sit in the index.
  static constexpr std::size_t kVentana = 64;
  // A slot of the index: an entry's id and its index + 1 (0: the slot is empty).
  struct Ranura {
    std::int32_t id = 0;
    std::uint32_t indice = 0;
  };
  char *guardo(std::size_t n);
  void indexo(int Id, std::uint32_t indice);
  void coloco(int Id, std::uint32_t indice);

  std::deque<TAsiento> items_;  // a deque keeps the items in place as it grows
  std::deque<Nodo> lineas_;
  // The entries' texts, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> bloques_;
  std::size_t usado_ = 0, libre_ = 0;  // bytes used and left in the last block
  // The index by id of entries [0, indexados_): an open-addressed table in which an id sits within
  // kVentana slots of its hash's slot, and beside it, for the ids whose slots were all taken, an
  // ordered map. `ocupados_` counts the ids in both.
  std::vector<Ranura> por_id_;
  std::map<int, std::uint32_t> desborde_;
  std::size_t ocupados_ = 0;
  std::size_t indexados_ = 0;
};

// The hash that places an id in the index of TAsientos: the id mixed with a key drawn at random
// once per process, so that nobody outside the process can compute ids that share slots. Declared
// for the benchmark that crafts ids against it.
std::uint64_t mezcla_id(int id);

// The amount as the answer writes it: two decimals, "." as point, right-aligned in 15 characters.
std::string importe_xml(double v);
// The amount as the SQL statements write it: two decimals, "." as point, no blanks. Throws
// std::range_error for an infinite or undefined amount.
std::string importe_sql(double v);
// Element text of the answer: & < > escaped.
void escapo_xml(std::string &out, std::string_view s);

// The year-month prefix of the accounting dates: "20" followed by characters 3 to 6 of the file's
// base name without its extension.
std::string prefijo_fecha(const std::string &nombre);
// The last component of an uploaded file's name (after the last "/" or "\").
std::string nombre_base(const std::string &nombre);

// The text of an entry file's bytes: a byte-order mark selects the encoding; without one the bytes
// are UTF-8 when all of them are valid UTF-8, else the ANSI code page. The result views `bytes`
// when they need no decoding, else `decoded`, which then holds the text.
std::string_view texto_archivo(std::string_view bytes, std::string &decoded);

// The line of `texto` that starts at `pos`; moves `pos` past its end (CR LF, LF or CR). Walked
// from 0 to the end, the lines are those a text list makes of the text.
std::string_view siguiente_linea(std::string_view texto, std::size_t &pos);
// Reads the entry file's text into `Asientos`: the settings line, then the entry lines.
// Throws std::out_of_range when the file has no line at all, and kv::EWebRequestBad (see
// admito_textos) for an entry whose texts cannot be stored.
void leo_asientos_texto(const std::string &fecha, std::string_view texto, TAsientos &Asientos);

// Whether the header texts of entry `id` can be stored as they are: throws kv::EWebRequestBad,
// naming the entry and the field, for a text that holds a NUL byte (the driver would end the
// statement there) or more characters (code points) than its column of Cabezal takes.
void admito_textos(int id, std::string_view fecha, std::string_view emision, std::string_view vencimiento,
                   std::string_view rut);

// Stores every entry: the header row of Cabezal made when missing and overwritten, the rows of
// Lineas deleted and written again. All statements form one transaction on `Base`: committed at the
// end, rolled back (and the failure passed on) when one fails. No entries: no statement at all.
// Entries but no query object (the database could not be opened), or an entry whose texts
// admito_textos refuses: throws, nothing is written.
void salvo_asientos(const TAsientos &Asientos, DBConn *Base, TKorQuery *Cons);

// The folder of the fallback file: KV_FALLBACK_DIR (ends with "/"), default "/tmp/temp/".
std::string carpeta_fallback();
// The password of the data source: the file that KV_TESAVORIN_PASSWORD_FILE names, else
// KV_TESAVORIN_PASSWORD, with the built-in default (see kv::secret_setting).
kv::SecretSetting password_tesavorin();
// The bytes of the fallback file at `ruta`. As sshd trusts a key file, the file and every folder
// above it must belong to root or to this process's user and be writable by no one else: otherwise
// anyone who can write there chooses the entries stored. A folder that others may write is accepted
// only with its sticky bit (as /tmp): they cannot remove or rename what they do not own, and what
// lies below is checked in turn. The path is walked one name at a time from "/" (or from the
// current folder's path when `ruta` is relative), each folder opened without following a link and
// checked through its descriptor, and the file read from the very descriptor that was checked, so
// nothing swapped in between is read. A link on the way is followed only when root or this user
// owns it, at most 40 of them, its target walked in turn by the same rules from the folder that
// holds it. Throws std::runtime_error naming the path refused and why; a missing file (or folder)
// fails as kv::read_file_bytes does.
std::string lee_fallback(const std::string &ruta);
// Whether XML 1.0 can carry the UTF-8 text `s` as element text: no control character but tab,
// line feed and carriage return, no U+FFFE or U+FFFF.
bool cabe_en_xml(std::string_view s);

class TWebModule1 : public kv::TWebModule {
 public:
  TWebModule1();

  void WebModuleCreate();
  void WebModule1DefaultHandlerAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);


 private:
  // Parses the file's text into Asientos, then stores them. An entry whose date the XML answer
  // cannot carry stores nothing: the result then says why, else it is empty. `leido` runs once the
  // text is parsed, before the writes: the entries hold their own copies, so the caller may give
  // back the text's room there (a long upload's writes take several times its size in the driver).
  // An entry whose texts cannot be stored throws kv::EWebRequestBad (admito_textos) before any write.
  std::string proceso_asientos(const std::string &fecha, std::string_view texto,
                               const std::function<void()> &leido = {});
  void Salvo_asientos();

  std::unique_ptr<TAsientos> Asientos;
  std::unique_ptr<DBConn> Base;
  std::unique_ptr<TKorQuery> Cons;
};

}  // namespace Unit1
