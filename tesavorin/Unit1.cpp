#include "tesavorin/Unit1.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/numbers.h"
#include "platform/text.h"
#include "tesavorin/campos.h"

namespace Unit1 {

namespace {

const char *const kAlias = "TESAVORIN";
const char *const kUsuario = "tesavorin";
const char *const kPasswordDefault = "Quillfern7315";
const char *const kArchivoFallback = "QO210817.TXT";
const char *const kCarpetaFallbackDefault = "/tmp/temp/";

std::string setting(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

[[noreturn]] void index_error(int i) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
}

// The entry number: it must be a well-formed integer reading and lie in the signed 32-bit range.
bool numero_asiento(std::string_view s, int &id) {
  if (!kv::is_int_text(s)) return false;
  std::size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 2 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  long long v = 0;
  const long long limite = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
  for (; i < n; ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    v = v * base + d;
    if (v > limite) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  id = static_cast<int>(v);
  return true;
}

// dd/mm/yyyy to yyyymmdd by position: characters 7-10, 4-5 and 1-2; nothing is validated.
std::string reordeno_fecha(const std::string &f) {
  return kv::cp_substr(f, 6, 4) + kv::cp_substr(f, 3, 2) + kv::cp_substr(f, 0, 2);
}

std::string fixed2(double v) {
  // printf rounds an exact tie (x.125, x.625: odd multiples of 1/8) to even; amounts round half
  // away from zero, so a tie is moved to the next double away from zero first.
  double e = std::fabs(v) * 8;
  if (e < 9007199254740992.0 && e == std::floor(e) && std::fmod(e, 2.0) == 1.0)
    v = std::nextafter(v, v < 0 ? -HUGE_VAL : HUGE_VAL);
  // Amounts below 2^53 are rounded to cents in integers: the value is m * 2^-s exactly, so the
  // cents are (m * 100) >> s and the rest decides the rounding, as printf decides it (nearest,
  // a tie to even). Larger or non-finite values go through printf.
  if (v == 0) return "0.00";
  {
    int exp = 0;
    const double frac = std::frexp(std::fabs(v), &exp);  // |v| = frac * 2^exp, frac in [0.5, 1)
    if (std::isfinite(v) && exp <= 53) {
      const unsigned long long m = static_cast<unsigned long long>(std::ldexp(frac, 53));
      const int s = 53 - exp;  // |v| = m * 2^-s, s >= 0
      unsigned long long cents;
      if (s >= 64) {
        cents = 0;  // below a hundredth of 2^-4: rounds to zero
      } else {
        const unsigned long long p = m * 100;  // < 2^60
        cents = s == 0 ? p : p >> s;
        if (s > 0) {
          const unsigned long long rest = p & ((1ULL << s) - 1), half = 1ULL << (s - 1);
          if (rest > half || (rest == half && (cents & 1))) ++cents;
        }
      }
      if (cents == 0) return "0.00";
      char out[32];
      char *e = out + sizeof out;
      char *q = e;
      *--q = static_cast<char>('0' + cents % 10);
      *--q = static_cast<char>('0' + cents / 10 % 10);
      *--q = '.';
      unsigned long long units = cents / 100;
      do {
        *--q = static_cast<char>('0' + units % 10);
        units /= 10;
      } while (units);
      if (v < 0) *--q = '-';
      return std::string(q, static_cast<std::size_t>(e - q));
    }
  }
  std::string r = kv::format_fixed(v, 2);
  if (r == "-0.00") r = "0.00";  // a tiny negative amount is not written as minus zero
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Collections.

TLineaAsiento *TLineasAsiento::add() { return &items_.emplace_back(); }

TLineaAsiento *TLineasAsiento::get_item(int i) {
  if (i < 0 || i >= Count()) index_error(i);
  return &items_[static_cast<std::size_t>(i)];
}

const TLineaAsiento *TLineasAsiento::get_item(int i) const {
  if (i < 0 || i >= Count()) index_error(i);
  return &items_[static_cast<std::size_t>(i)];
}

void TLineasAsiento::append_xml(std::string &out) const {
  out += "<Lineas>\r\n";
  for (const TLineaAsiento &l : items_) {
    out += "<Linea>\r\n<Cuenta>";
    out += std::to_string(l.Cuenta);
    out += "</Cuenta>\r\n<Moneda>";
    out += l.MonedaStr;
    out += "</Moneda>\r\n<Importe>";
    out += importe_xml(l.Importe);
    out += "</Importe>\r\n<Tipo>";
    out += l.Tipo;
    out += "</Tipo>\r\n</Linea>\r\n";
  }
  out += "</Lineas>\r\n";
}

std::string TLineasAsiento::Xml() const {
  std::string out;
  append_xml(out);
  return out;
}

TAsiento *TAsientos::add() {
  Item &it = items_.emplace_back();
  it.asiento.lineas = &it.lineas;
  return &it.asiento;
}

TAsiento *TAsientos::get_item(int i) {
  if (i < 0 || i >= Count()) index_error(i);
  return &items_[static_cast<std::size_t>(i)].asiento;
}

const TAsiento *TAsientos::get_item(int i) const {
  if (i < 0 || i >= Count()) index_error(i);
  return &items_[static_cast<std::size_t>(i)].asiento;
}

TAsiento *TAsientos::get_Id(int Id) {
  // Index the entries added since the last lookup; a later entry with the same id replaces an
  // earlier one, as a walk that remembers its last match would find.
  for (; indexed_ < items_.size(); ++indexed_) {
    TAsiento *a = &items_[indexed_].asiento;
    by_id_[a->id] = a;
  }
  auto it = by_id_.find(Id);
  if (it == by_id_.end()) return nullptr;
  return it->second;
}

namespace {
std::size_t digits(long long v) {
  std::size_t n = v < 0 ? 2 : 1;
  for (unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v; u >= 10; u /= 10) ++n;
  return n;
}
}  // namespace

std::string TAsientos::Xml() const {
  // The answer can be tens of megabytes: its size is worked out first (amounts at their usual
  // 15 characters) so that it is built in one block rather than copied as it grows.
  std::size_t size = 16;
  for (const Item &it : items_) {
    size += 80 + digits(it.asiento.id) + it.asiento.fecha.size();
    for (int j = 0; j < it.lineas.Count(); ++j) {
      const TLineaAsiento &l = *it.lineas.get_item(j);
      size += 100 + digits(l.Cuenta) + l.MonedaStr.size() + 15 + l.Tipo.size();
    }
  }
  std::string out;
  out.reserve(size);
  out += "<xml>\r\n";
  for (const Item &it : items_) {
    out += "<Asiento>\r\n<Id>";
    out += std::to_string(it.asiento.id);
    out += "</Id>\r\n<Fecha>";
    out += it.asiento.fecha;
    out += "</Fecha>\r\n";
    // The lines block is one item of the list and already ends with CR LF, so an empty line
    // follows it.
    it.lineas.append_xml(out);
    out += "\r\n</Asiento>\r\n";
  }
  out += "</xml>\r\n";
  return out;
}

std::string importe_xml(double v) {
  std::string s = fixed2(v);
  if (s.size() < 15) s.insert(0, 15 - s.size(), ' ');
  return s;
}

std::string importe_sql(double v) {
  if (!std::isfinite(v)) throw std::range_error("Amount out of range");
  return fixed2(v);
}

std::string quoted(const std::string &s) {
  std::string r;
  r.reserve(s.size() + 2);
  r.push_back('\'');
  for (char c : s) {
    if (c == '\'') r.push_back('\'');
    r.push_back(c);
  }
  r.push_back('\'');
  return r;
}

// ---------------------------------------------------------------------------------------------
// File name and settings.

std::string nombre_base(const std::string &nombre) {
  std::size_t p = nombre.find_last_of("/\\");
  return p == std::string::npos ? nombre : nombre.substr(p + 1);
}

std::string prefijo_fecha(const std::string &nombre) {
  std::string sin_ext = nombre;
  std::size_t punto = nombre.rfind('.');
  std::size_t sep = nombre.find_last_of("\\:/");
  if (punto != std::string::npos && (sep == std::string::npos || punto > sep)) sin_ext.resize(punto);
  return "20" + kv::cp_substr(sin_ext, 2, 4);
}

std::string carpeta_fallback() {
  std::string d = setting("KV_FALLBACK_DIR", kCarpetaFallbackDefault);
  if (d.back() != '/') d.push_back('/');
  return d;
}

std::string password_tesavorin() { return setting("KV_TESAVORIN_PASSWORD", kPasswordDefault); }

// ---------------------------------------------------------------------------------------------
// Parser.

namespace {

// The reading itself, over the first line and then each further line in turn (`resto` calls its
// argument once per line).
template <class Resto>
void leo(const std::string &fecha, std::string_view primera, Resto resto, TAsientos &Asientos) {
  TCampos campos;
  campos.corto(primera, 4);
  Asientos.Cta_Puente_pesos = kv::read_int(campos.campo(1));
  Asientos.Cta_Puente_dolares = kv::read_int(campos.campo(2));
  Asientos.Moneda_Pesos = kv::read_int(campos.campo(3));
  Asientos.Moneda_Dolares = kv::read_int(campos.campo(4));

  resto([&](std::string_view linea) {
    campos.corto(linea, 21);  // fields beyond 21 are not used
    int id = 0;
    if (!numero_asiento(campos.campo(8), id) || id <= 0) return;

    TAsiento *Asiento = Asientos.get_Id(id);
    if (!Asiento) {
      Asiento = Asientos.add();
      Asiento->id = id;
      const std::string &dia = campos.campo(1);
      Asiento->fecha = fecha;
      if (kv::cp_length(dia) == 1) Asiento->fecha += '0';
      Asiento->fecha += dia;
      Asiento->FechaEmision = reordeno_fecha(campos.campo(20));
      Asiento->FechaVencimiento = reordeno_fecha(campos.campo(21));
      Asiento->Rut = campos.campo(10);
    }

    int CuentaDebe = kv::read_int(campos.campo(2));
    int CuentaHaber = kv::read_int(campos.campo(3));
    int Moneda = kv::read_int(campos.campo(11));
    int puente = Moneda == Asientos.Moneda_Pesos ? Asientos.Cta_Puente_pesos : Asientos.Cta_Puente_dolares;

    // The line takes the account of the pair that is not the bridge account, with its side; when
    // neither is, the credit account wins. A line between the bridge account and itself keeps the
    // bridge account and no side, so it moves no amount.
    int CuentaAsiento = puente;
    std::string tipo;
    if (CuentaDebe != puente) {
      CuentaAsiento = CuentaDebe;
      tipo = "D";
    }
    if (CuentaHaber != puente) {
      CuentaAsiento = CuentaHaber;
      tipo = "H";
    }

    TLineaAsiento *Linea = Asiento->lineas->add();
    Linea->Cuenta = CuentaAsiento;
    Linea->Importe = kv::read_real(campos.campo(12));
    Linea->CodigoIva = kv::read_int(campos.campo(13));
    Linea->ImporteIva = kv::read_real(campos.campo(14));
    Linea->Tipo = tipo;
    Linea->Moneda = Moneda;
    if (Moneda == Asientos.Moneda_Pesos) Linea->MonedaStr = "UYU";
    if (Moneda == Asientos.Moneda_Dolares) Linea->MonedaStr = "USD";
  });
}

}  // namespace

void leo_asientos(const std::string &fecha, const kv::TStringList &l, TAsientos &Asientos) {
  const std::string &s = l[0];  // a file without lines fails here with the list's index error
  leo(fecha, s, [&l](auto &&cada) {
        const auto &lineas = l.lines();
        for (std::size_t n = 1; n < lineas.size(); ++n) cada(lineas[n]);
      }, Asientos);
}

void leo_asientos_texto(const std::string &fecha, std::string_view texto, TAsientos &Asientos) {
  if (texto.empty()) {  // no lines: the list reports it as it does for any empty file
    leo_asientos(fecha, kv::TStringList(), Asientos);
    return;
  }
  // The lines as a text list splits them (CR, LF or CR LF; a last line without an end counts),
  // read where they lie instead of copied into a list first.
  std::size_t pos = 0;
  auto siguiente = [&texto, &pos](std::string_view &linea) {
    if (pos >= texto.size()) return false;
    std::size_t i = pos;
    while (i < texto.size() && texto[i] != '\r' && texto[i] != '\n') ++i;
    linea = texto.substr(pos, i - pos);
    if (i < texto.size()) {
      if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
      ++i;
    }
    pos = i;
    return true;
  };
  std::string_view primera;
  siguiente(primera);
  leo(fecha, primera, [&siguiente](auto &&cada) {
        std::string_view linea;
        while (siguiente(linea)) cada(linea);
      }, Asientos);
}

// ---------------------------------------------------------------------------------------------
// Writer.

namespace {

void preparo(TKorQuery &Cons, std::initializer_list<std::string> lineas) {
  Cons.SetActive(false);
  kv::TStringList &sql = Cons.SQL();
  sql.Clear();
  for (const std::string &s : lineas) sql.Add(s);
}

void ejecuto(TKorQuery &Cons, std::initializer_list<std::string> lineas) {
  preparo(Cons, lineas);
  Cons.ExecSQL();
}

void escribo(const TAsientos &Asientos, TKorQuery &Cons) {
  for (int i = 0; i < Asientos.Count(); ++i) {
    const TAsiento &Asiento = *Asientos.get_item(i);
    const std::string N = std::to_string(Asiento.id);

    preparo(Cons, {"select * from Cabezal", "where id=" + N});
    Cons.SetActive(true);
    bool falta = Cons.Eof();
    Cons.SetActive(false);
    if (falta) ejecuto(Cons, {"insert into Cabezal (id) values (", N + ")"});

    ejecuto(Cons, {"update Cabezal set",
                   "FechaContable=" + quoted(Asiento.fecha) + ",",
                   "Rut=" + quoted(Asiento.Rut) + ",",
                   "Comentario=''" ",",
                   "FechaDocumento=" + quoted(Asiento.FechaEmision) + ",",
                   "FechaVencimiento=" + quoted(Asiento.FechaVencimiento),
                   "where id=" + N});
    ejecuto(Cons, {"delete from lineas", "where id=" + N});

    for (int j = 0; j < Asiento.lineas->Count(); ++j) {
      const TLineaAsiento &Linea = *Asiento.lineas->get_item(j);
      const std::string k = std::to_string(j + 1);
      // Also an amount that no column receives (no side, another currency) fails the upload.
      if (!std::isfinite(Linea.Importe)) throw std::range_error("Amount out of range");
      ejecuto(Cons, {"insert into Lineas (id,orden) values (", N + ",", k + ")"});

      double CreditoPesos = 0, CreditoDolares = 0, DebitoPesos = 0, DebitoDolares = 0;
      bool pesos = Linea.Moneda == Asientos.Moneda_Pesos;
      bool dolares = Linea.Moneda == Asientos.Moneda_Dolares;
      if (Linea.Tipo == "D") {
        if (pesos) DebitoPesos = Linea.Importe;
        if (dolares) DebitoDolares = Linea.Importe;
      } else if (Linea.Tipo == "H") {
        if (pesos) CreditoPesos = Linea.Importe;
        if (dolares) CreditoDolares = Linea.Importe;
      }

      ejecuto(Cons, {"update Lineas set",
                     "cuenta=" + std::to_string(Linea.Cuenta) + ",",
                     "moneda=" + quoted(Linea.MonedaStr) + ",",
                     "creditopesos=" + importe_sql(CreditoPesos) + ",",
                     "debitopesos=" + importe_sql(DebitoPesos) + ",",
                     "creditoext=" + importe_sql(CreditoDolares) + ",",
                     "debitoext=" + importe_sql(DebitoDolares) + ",",
                     "comentario=''" ",",
                     "CodigoIva=" + std::to_string(Linea.CodigoIva) + ",",
                     "ImporteIva=" + importe_sql(Linea.ImporteIva) + ",",
                     "referencia=''",
                     "where id=" + N,
                     "and orden=" + k});
    }
  }
}

}  // namespace

void salvo_asientos(const TAsientos &Asientos, DBConn *Base, TKorQuery *Cons) {
  if (Asientos.Count() == 0) return;
  if (!Base || !Cons) {
    std::string alias = (Base && !Base->Alias.empty()) ? Base->Alias : std::string(kAlias);
    throw std::runtime_error("The database \"" + alias +
                             "\" could not be opened; no entry was written");
  }
  // One upload is one unit: either every entry is stored or none is.
  Base->BeginTransaction();
  try {
    escribo(Asientos, *Cons);
    Cons->SetActive(false);
    Base->EndTransaction();
  } catch (...) {
    try {
      Cons->SetActive(false);
    } catch (...) {
    }
    try {
      Base->RollbackTransaction();
    } catch (...) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Web module.

TWebModule1::TWebModule1() {
  AddAction("DefaultHandler", "/", true,
            [this](kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled) {
              WebModule1DefaultHandlerAction(Request, Response, Handled);
            });
  OnCreate = [this] { WebModuleCreate(); };
}

void TWebModule1::WebModuleCreate() {
  Base = std::make_unique<DBConn>();
  TDBParameters &p = DBobj::DBParameters;
  p.Alias = kAlias;
  p.Username = kUsuario;
  p.Password = password_tesavorin();
  p.Tipo = BDFireDac;
  if (Base->Connect(p, "")) Cons = std::make_unique<TKorQuery>(Base.get(), true);
  Asientos = std::make_unique<TAsientos>();
}

void TWebModule1::WebModule1DefaultHandlerAction(kv::TWebRequest &Request, kv::TWebResponse &Response,
                                                bool & /*Handled*/) {
  const std::string *Ms = nullptr;  // the upload is read from memory, never written to disk
  std::string nombre = kArchivoFallback;
  bool hay_file = false;
  if (!Request.Files().empty()) {
    try {
      const kv::TWebRequestFile &f = Request.Files().front();
      Ms = &f.Content;
      // The client's name only gives the year and month; its folders play no part.
      nombre = nombre_base(f.FileName);
      hay_file = true;
    } catch (...) {
      hay_file = false;
    }
  }

  std::string fecha = prefijo_fecha(nombre);

  if (hay_file && kv::is_ascii(*Ms)) {
    // No mark and nothing to decode: the entries are read straight from the upload.
    leo_asientos_texto(fecha, *Ms, *Asientos);
    Salvo_asientos();
  } else {
    // The lines are let go once parsed and stored: only the entries are needed for the answer.
    kv::TStringList l;
    if (hay_file)
      l.SetText(kv::decode_text_bytes(*Ms));
    else
      l.LoadFromFile(carpeta_fallback() + kArchivoFallback);
    proceso_asientos(fecha, l);
  }

  Response.ContentType = "text/xml";
  Response.SetContent(Asientos->Xml());
}

void TWebModule1::proceso_asientos(const std::string &fecha, const kv::TStringList &l) {
  leo_asientos(fecha, l, *Asientos);
  Salvo_asientos();
}

void TWebModule1::Salvo_asientos() { salvo_asientos(*Asientos, Base.get(), Cons.get()); }

}  // namespace Unit1
