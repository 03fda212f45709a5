#include "tesavorin/Unit1.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <db/schema_widths.h>

#include "dblayer/Transaction.h"
#include "platform/failure.h"
#include "platform/fileio.h"
#include "platform/numbers.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "tesavorin/campos.h"

namespace Unit1 {

namespace {

const char *const kAlias = "TESAVORIN";
const char *const kUsuario = "tesavorin";
const char *const kArchivoFallback = "QO210817.TXT";

[[noreturn]] void index_error(int i) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
}

// The entry number: it must be a well-formed integer reading and lie in the signed 32-bit range.
bool numero_asiento(std::string_view s, int &id) { return kv::read_int_exact(s, id); }

// dd/mm/yyyy to yyyymmdd by position: characters 7-10, 4-5 and 1-2; nothing is validated.
std::string reordeno_fecha(const std::string &f) {
  return kv::cp_substr(f, 6, 4) + kv::cp_substr(f, 3, 2) + kv::cp_substr(f, 0, 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Collections.

namespace {
const std::string_view kMonedas[] = {"", "UYU", "USD"};
}  // namespace

std::string_view TLineaAsiento::MonedaStr() const { return kMonedas[moneda_str_]; }

void TLineaAsiento::SetMonedaStr(std::string_view s) {
  moneda_str_ = s == kMonedas[1] ? 1 : s == kMonedas[2] ? 2 : 0;
}

std::string_view TLineaAsiento::TipoStr() const {
  if (Tipo == 'D') return "D";
  if (Tipo == 'H') return "H";
  return {};
}

TLineaAsiento *TLineasAsiento::add() {
  std::deque<TAsientos::Nodo> &store = owner_->lineas_;
  const int i = static_cast<int>(store.size());
  store.emplace_back();
  if (last_ < 0)
    first_ = i;
  else
    store[static_cast<std::size_t>(last_)].siguiente = i;
  last_ = i;
  ++count_;
  return &store.back().linea;
}

TLineaAsiento *TLineasAsiento::get_item(int i) {
  return const_cast<TLineaAsiento *>(static_cast<const TLineasAsiento *>(this)->get_item(i));
}

const TLineaAsiento *TLineasAsiento::get_item(int i) const {
  if (i < 0 || i >= count_) index_error(i);
  auto it = begin();
  while (i-- > 0) ++it;
  return &*it;
}

const TLineaAsiento &TLineasAsiento::const_iterator::operator*() const {
  return owner_->lineas_[static_cast<std::size_t>(i_)].linea;
}

TLineasAsiento::const_iterator &TLineasAsiento::const_iterator::operator++() {
  i_ = owner_->lineas_[static_cast<std::size_t>(i_)].siguiente;
  return *this;
}

namespace {

// Collects a streamed text into a string.
class TextoWriter : public kv::TContentWriter {
 public:
  void Write(std::string_view text) override { out.append(text); }
  std::string out;
};

std::string &append_int(std::string &out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return out.append(buf, r.ptr);
}

// The amount, which the SQL statements can write only when it is finite: an infinite or undefined
// amount throws std::range_error.
double importe_finito(double v) {
  if (!std::isfinite(v)) throw std::range_error("Amount out of range");
  return v;
}

std::string &append_importe_sql(std::string &out, double v) {
  kv::append_two_decimals(out, importe_finito(v));
  return out;
}

void append_importe_xml(std::string &out, double v) {
  const std::size_t at = out.size();
  kv::append_two_decimals(out, v);
  const std::size_t n = out.size() - at;
  if (n < 15) out.insert(at, 15 - n, ' ');
}

// A streamed answer is handed on in pieces of about this size, so an entry of any number of lines
// is never held whole.
constexpr std::size_t kPiezaXml = 64 * 1024;

// The lines block of one entry, appended to `out`. With a writer, `out` is written and emptied
// whenever it reaches a piece's size, always after a whole line.
void lineas_xml(std::string &out, const TLineasAsiento &lineas, kv::TContentWriter *w = nullptr) {
  out += "<Lineas>\r\n";
  for (const TLineaAsiento &l : lineas) {
    if (w && out.size() >= kPiezaXml) {
      w->Write(out);
      out.clear();
    }
    out += "<Linea>\r\n<Cuenta>";
    append_int(out, l.Cuenta);
    out += "</Cuenta>\r\n<Moneda>";
    out += l.MonedaStr();
    out += "</Moneda>\r\n<Importe>";
    append_importe_xml(out, l.Importe);
    out += "</Importe>\r\n<Tipo>";
    out += l.TipoStr();
    out += "</Tipo>\r\n</Linea>\r\n";
  }
  out += "</Lineas>\r\n";
}

}  // namespace

std::string TLineasAsiento::Xml() const {
  std::string s;
  lineas_xml(s, *this);
  return s;
}

std::string_view TAsiento::texto(int k) const {
  std::size_t off = 0;
  for (int j = 0; j < k; ++j) off += largos_[j];
  return {textos_ ? textos_ + off : "", largos_[k]};
}

TAsientos::TAsientos(TAsientos &&o) noexcept
    : Cta_Puente_pesos(o.Cta_Puente_pesos),
      Cta_Puente_dolares(o.Cta_Puente_dolares),
      Moneda_Pesos(o.Moneda_Pesos),
      Moneda_Dolares(o.Moneda_Dolares),
      items_(std::move(o.items_)),
      lineas_(std::move(o.lineas_)),
      bloques_(std::move(o.bloques_)),
      usado_(o.usado_),
      libre_(o.libre_),
      por_id_(std::move(o.por_id_)),
      desborde_(std::move(o.desborde_)),
      ocupados_(o.ocupados_),
      indexados_(o.indexados_) {
  for (TAsiento &a : items_) a.lineas_.owner_ = this;
  o.items_.clear();
  o.lineas_.clear();
  o.por_id_.clear();
  o.desborde_.clear();
  o.usado_ = o.libre_ = o.ocupados_ = o.indexados_ = 0;
}

TAsiento *TAsientos::add() {
  TAsiento &a = items_.emplace_back();
  a.lineas_.owner_ = this;
  return &a;
}

TAsiento *TAsientos::get_item(int i) {
  if (i < 0 || i >= Count()) index_error(i);
  return &items_[static_cast<std::size_t>(i)];
}

const TAsiento *TAsientos::get_item(int i) const {
  if (i < 0 || i >= Count()) index_error(i);
  return &items_[static_cast<std::size_t>(i)];
}

char *TAsientos::guardo(std::size_t n) {
  constexpr std::size_t kBloque = 1 << 20;
  if (n == 0) return nullptr;  // texts of no bytes need no room (and there may be no block yet)
  if (n > libre_) {
    const std::size_t tam = std::max(n, kBloque);
    bloques_.push_back(std::make_unique<char[]>(tam));
    libre_ = tam;
    usado_ = 0;
  }
  char *p = bloques_.back().get() + usado_;
  usado_ += n;
  libre_ -= n;
  return p;
}

void TAsientos::SetTextos(TAsiento &a, std::string_view fecha, std::string_view emision,
                          std::string_view vencimiento, std::string_view rut) {
  const std::string_view t[4] = {fecha, emision, vencimiento, rut};
  std::size_t total = 0;
  for (const auto &x : t) {
    if (x.size() > UINT32_MAX - total) throw std::length_error("Entry text too long");
    total += x.size();
  }
  char *p = guardo(total);
  a.textos_ = p;
  for (int k = 0; k < 4; ++k) {
    if (!t[k].empty()) std::memcpy(p, t[k].data(), t[k].size());
    p += t[k].size();
    a.largos_[k] = static_cast<std::uint32_t>(t[k].size());
  }
}

namespace {

// The key of this process's hash of ids. Should the random source fail, a key of the process's
// address layout and clock serves: the index's bound on probes keeps every look-up logarithmic
// whatever the key.
std::uint64_t clave_ids() {
  static const std::uint64_t clave = [] {
    std::uint64_t k = 0;
    if (::getrandom(&k, sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k))
      k = reinterpret_cast<std::uintptr_t>(&k) ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    return k;
  }();
  return clave;
}

// The slot of a hash in a table of `mascara` + 1 slots (a power of two): its top bits.
std::size_t ranura(std::uint64_t h, std::size_t mascara) {
  return static_cast<std::size_t>(h >> (64 - std::popcount(mascara)));
}

}  // namespace

// The id and the key mixed as a 64-bit hash finalizer mixes (multiplications and shifts): every
// bit of the result depends on every bit of both, so ids that differ only in their high bits
// (multiples of a large power of two) spread over the table as consecutive ids do.
std::uint64_t mezcla_id(int id) {
  std::uint64_t h = static_cast<std::uint32_t>(id) ^ clave_ids();
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h;
}

void TAsientos::coloco(int Id, std::uint32_t indice) {
  const std::size_t mascara = por_id_.size() - 1;
  std::size_t s = ranura(mezcla_id(Id), mascara);
  for (std::size_t d = 0; d < kVentana; ++d, s = (s + 1) & mascara) {
    Ranura &r = por_id_[s];
    if (r.indice == 0 || r.id == Id) {
      if (r.indice == 0) ++ocupados_;
      r = {Id, indice};  // a later entry of the same id replaces it
      return;
    }
  }
  // Every slot the id may take is taken (ids crafted to share slots, or rare bad luck). Slots are
  // never emptied, so an id that finds a free slot within its window is never in the map.
  auto [it, nuevo] = desborde_.try_emplace(Id, indice);
  if (nuevo)
    ++ocupados_;
  else
    it->second = indice;
}

void TAsientos::indexo(int Id, std::uint32_t indice) {
  if (2 * (ocupados_ + 1) > por_id_.size()) {
    // Grow to keep the table at most half full; every indexed entry is placed again.
    std::vector<Ranura> viejo(std::max<std::size_t>(16, 2 * por_id_.size()));
    viejo.swap(por_id_);
    std::map<int, std::uint32_t> desbordados;
    desbordados.swap(desborde_);
    ocupados_ = 0;
    for (const Ranura &r : viejo)
      if (r.indice != 0) coloco(r.id, r.indice);
    for (const auto &[id, i] : desbordados) coloco(id, i);
  }
  coloco(Id, indice);
}

TAsiento *TAsientos::get_Id(int Id) {
  // Index the entries added since the last lookup, in order, so that of equal ids the last one
  // added is found.
  for (; indexados_ < items_.size(); ++indexados_)
    indexo(items_[indexados_].id, static_cast<std::uint32_t>(indexados_ + 1));
  if (por_id_.empty()) return nullptr;
  const std::size_t mascara = por_id_.size() - 1;
  std::size_t s = ranura(mezcla_id(Id), mascara);
  for (std::size_t d = 0; d < kVentana; ++d, s = (s + 1) & mascara) {
    const Ranura &r = por_id_[s];
    if (r.indice == 0) return nullptr;
    if (r.id == Id) return &items_[r.indice - 1];
  }
  if (desborde_.empty()) return nullptr;
  auto it = desborde_.find(Id);
  return it == desborde_.end() ? nullptr : &items_[it->second - 1];
}

void escapo_xml(std::string &out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void TAsientos::Xml(kv::TContentWriter &out) const {
  out.Write("<xml>\r\n");
  std::string s;  // an entry, or a piece of a long one, at a time; its buffer reused
  for (const TAsiento &a : items_) {
    s.clear();
    s += "<Asiento>\r\n<Id>";
    append_int(s, a.id);
    s += "</Id>\r\n<Fecha>";
    escapo_xml(s, a.fecha());
    s += "</Fecha>\r\n";
    // The lines block is one item of the list and already ends with CR LF, so an empty line
    // follows it.
    lineas_xml(s, a.lineas_, &out);
    s += "\r\n</Asiento>\r\n";
    out.Write(s);
  }
  out.Write("</xml>\r\n");
}

std::string TAsientos::Xml() const {
  TextoWriter w;
  Xml(w);
  return std::move(w.out);
}

std::string importe_xml(double v) {
  std::string s;
  append_importe_xml(s, v);
  return s;
}

std::string importe_sql(double v) {
  std::string s;
  append_importe_sql(s, v);
  return s;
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

std::string_view texto_archivo(std::string_view bytes, std::string &decoded) {
  const bool marca = bytes.substr(0, 3) == "\xEF\xBB\xBF" || bytes.substr(0, 2) == "\xFF\xFE" ||
                     bytes.substr(0, 2) == "\xFE\xFF";
  // Without a mark, a file that is valid UTF-8 throughout was written as UTF-8: in the ANSI code
  // page its accented letters would turn into pairs of other letters. Plain ASCII reads the same
  // either way.
  if (!marca && kv::is_valid_utf8(bytes)) return bytes;
  decoded = kv::decode_text_bytes(bytes);
  return decoded;
}

std::string carpeta_fallback() {
  std::string d = kv::setting(kv::Setting::FallbackDir);
  if (d.back() != '/') d.push_back('/');
  return d;
}

kv::SecretSetting password_tesavorin() {
  return kv::secret_setting(kv::Setting::TesavorinPassword, kv::Setting::TesavorinPasswordFile);
}

namespace {

// The names of a path, in order; empty names and "." say nothing and are left out.
void nombres_de(std::string_view ruta, std::deque<std::string> &nombres, bool al_frente) {
  std::vector<std::string> n;
  for (std::size_t pos = 0; pos <= ruta.size();) {
    std::size_t fin = ruta.find('/', pos);
    if (fin == std::string_view::npos) fin = ruta.size();
    const std::string_view x = ruta.substr(pos, fin - pos);
    if (!x.empty() && x != ".") n.emplace_back(x);
    pos = fin + 1;
  }
  if (al_frente)
    nombres.insert(nombres.begin(), n.begin(), n.end());
  else
    nombres.insert(nombres.end(), n.begin(), n.end());
}

// Walks the fallback file's path and reads the file (see lee_fallback).
class LectorFallback {
 public:
  explicit LectorFallback(const std::string &ruta) : ruta_(ruta), yo_(::geteuid()) {}

  std::string lee() {
    std::deque<std::string> pendientes;
    if (ruta_.empty() || ruta_[0] != '/') {
      // A relative path starts at the current folder, whose path getcwd gives without links.
      char *cwd = ::getcwd(nullptr, 0);
      if (!cwd) rechazo(".", errno);
      nombres_de(cwd, pendientes, false);
      std::free(cwd);
    }
    nombres_de(ruta_, pendientes, false);

    int raiz = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (raiz < 0) rechazo("/", errno);
    carpetas_.emplace_back(raiz);
    compruebo("/", carpetas_.back().get(), false);

    int enlaces = 0;
    while (!pendientes.empty()) {
      const std::string nombre = std::move(pendientes.front());
      pendientes.pop_front();
      if (nombre == "..") {
        // The folders on the stack were entered by name, never through a link: the one below is
        // the parent.
        if (carpetas_.size() > 1) {
          carpetas_.pop_back();
          camino_.pop_back();
        }
        continue;
      }
      const int dir = carpetas_.back().get();
      const std::string aqui = ruta_de(nombre);
      struct stat st {};
      if (::fstatat(dir, nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) rechazo(aqui, errno);
      if (S_ISLNK(st.st_mode)) {
        // Whoever may change the link chooses what it names: only root or this user.
        if (!confiable(st.st_uid)) refuso(aqui, "is a link that belongs to user " + std::to_string(st.st_uid));
        if (++enlaces > kMaxEnlaces) refuso(aqui, "is reached through more than " + std::to_string(kMaxEnlaces) + " links");
        std::string destino(PATH_MAX + 1, '\0');
        const ssize_t n = ::readlinkat(dir, nombre.c_str(), destino.data(), destino.size());
        if (n < 0) rechazo(aqui, errno);
        if (static_cast<std::size_t>(n) >= destino.size()) refuso(aqui, "is a link too long to read");
        destino.resize(static_cast<std::size_t>(n));
        // The target is walked from "/" or from the folder that holds the link.
        if (!destino.empty() && destino[0] == '/') {
          carpetas_.resize(1);
          camino_.clear();
        }
        nombres_de(destino, pendientes, true);
        continue;
      }
      if (!pendientes.empty()) {
        UniqueFd f(::openat(dir, nombre.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (f.get() < 0) rechazo(aqui, errno);
        compruebo(aqui, f.get(), false);
        carpetas_.push_back(std::move(f));
        camino_.push_back(nombre);
        continue;
      }
      // The file itself: opened without following a link, without waiting on a pipe, checked and
      // read through the same descriptor.
      UniqueFd f(::openat(dir, nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (f.get() < 0) rechazo(aqui, errno);
      compruebo(aqui, f.get(), true);
      std::string out;
      struct stat fs {};
      if (::fstat(f.get(), &fs) == 0 && fs.st_size > 0) out.reserve(static_cast<std::size_t>(fs.st_size));
      if (kv::read_to_end(f.get(), &out) != 0) throw std::runtime_error("Cannot read file \"" + ruta_ + "\"");
      return out;
    }
    // The path ends in a folder.
    refuso(ruta_de(""), "is not a regular file");
  }

 private:
  using UniqueFd = kv::UniqueFd;
  static constexpr int kMaxEnlaces = 40;

  bool confiable(uid_t uid) const { return uid == 0 || uid == yo_; }

  std::string ruta_de(const std::string &nombre) const {
    std::string r;
    for (const std::string &c : camino_) r += "/" + c;
    if (!nombre.empty()) r += "/" + nombre;
    return r.empty() ? "/" : r;
  }

  [[noreturn]] void refuso(const std::string &que, const std::string &por_que) const {
    throw std::runtime_error("The fallback file " + ruta_ + " is refused: " + que + " " + por_que);
  }
  // A failed call: a missing file or folder fails as reading a missing file does; anything else
  // refuses the file.
  [[noreturn]] void rechazo(const std::string &que, int err) const {
    if (err == ENOENT) throw std::runtime_error("Cannot open file \"" + ruta_ + "\"");
    refuso(que, std::string("cannot be checked: ") + std::strerror(err));
  }

  void compruebo(const std::string &que, int fd, bool es_archivo) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) rechazo(que, errno);
    if (es_archivo && !S_ISREG(st.st_mode)) refuso(que, "is not a regular file");
    if (!es_archivo && !S_ISDIR(st.st_mode)) refuso(que, "is not a folder");
    if (!confiable(st.st_uid)) refuso(que, "belongs to user " + std::to_string(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (es_archivo || (st.st_mode & S_ISVTX) == 0))
      refuso(que, "is writable by group or others");
  }

  const std::string &ruta_;
  const uid_t yo_;
  std::vector<UniqueFd> carpetas_;  // the folders entered, from "/"
  std::vector<std::string> camino_;  // their names below "/"
};

}  // namespace

std::string lee_fallback(const std::string &ruta) { return LectorFallback(ruta).lee(); }

bool cabe_en_xml(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // U+FFFE and U+FFFF, in UTF-8 EF BF BE and EF BF BF.
    if (c == 0xEF && s.substr(i + 1, 1) == "\xBF" && (s.substr(i + 2, 1) == "\xBE" || s.substr(i + 2, 1) == "\xBF"))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parser.

namespace {

// A text of an entry's header: where the file gives it and the column of Cabezal that takes it,
// with the column's width in characters from the table definitions (a column without one does
// not build).
struct TextoCabezal {
  const char *campo;
  const char *columna;
  std::size_t ancho;
};
constexpr TextoCabezal kTextosCabezal[] = {
    {"the accounting date (the file's year and month, then field 1)", "FechaContable",
     kv::schema::text_width("Cabezal", "FechaContable")},
    {"the issue date (field 20)", "FechaDocumento", kv::schema::text_width("Cabezal", "FechaDocumento")},
    {"the due date (field 21)", "FechaVencimiento", kv::schema::text_width("Cabezal", "FechaVencimiento")},
    {"the Rut (field 10)", "Rut", kv::schema::text_width("Cabezal", "Rut")},
};
// The other texts the writer stores are its own: the currency's three letters and empty comments.
static_assert(kv::schema::text_width("Lineas", "moneda") >= 3, "the currency codes fit their column");

}  // namespace

void admito_textos(int id, std::string_view fecha, std::string_view emision, std::string_view vencimiento,
                   std::string_view rut) {
  const std::string_view valores[] = {fecha, emision, vencimiento, rut};
  for (std::size_t k = 0; k < std::size(valores); ++k) {
    const std::string_view v = valores[k];
    const TextoCabezal &t = kTextosCabezal[k];
    // The entry and field, named only for a refusal: the check runs on every entry.
    const auto entrada = [&] { return "Entry " + std::to_string(id) + ": " + t.campo; };
    if (v.find('\0') != std::string_view::npos)
      throw kv::EWebRequestBad(entrada() + " holds a NUL character, which no text column can store; nothing was stored");
    // Fewer bytes than the width are fewer characters.
    if (v.size() <= t.ancho) continue;
    const std::size_t largo = kv::cp_length(v);
    if (largo > t.ancho)
      throw kv::EWebRequestBad(entrada() + " is " + std::to_string(largo) + " characters long, more than the " +
                               std::to_string(t.ancho) + " of column Cabezal." + t.columna + "; nothing was stored");
  }
}

std::string_view siguiente_linea(std::string_view texto, std::size_t &pos) {
  // A plain walk: a search for any of a set of characters tests each byte against the whole set.
  std::size_t fin = std::min(pos, texto.size());
  while (fin < texto.size() && texto[fin] != '\r' && texto[fin] != '\n') ++fin;
  const std::string_view linea = texto.substr(pos, fin - pos);
  pos = fin;
  if (pos < texto.size() && texto[pos] == '\r') ++pos;
  if (pos < texto.size() && texto[pos] == '\n') ++pos;
  return linea;
}

void leo_asientos_texto(const std::string &fecha, std::string_view texto, TAsientos &Asientos) {
  // Each line is a view into the text: a line costs no memory of its own, only the entry and the
  // line it makes.
  if (texto.empty()) index_error(0);  // a file without lines has no settings line
  std::size_t pos = 0;
  const std::string_view primera = siguiente_linea(texto, pos);
  TCampos campos;
  std::string fecha_asiento;  // reused from entry to entry
  campos.corto(primera, 4);
  Asientos.Cta_Puente_pesos = kv::read_int(campos.campo(1));
  Asientos.Cta_Puente_dolares = kv::read_int(campos.campo(2));
  Asientos.Moneda_Pesos = kv::read_int(campos.campo(3));
  Asientos.Moneda_Dolares = kv::read_int(campos.campo(4));

  while (pos < texto.size()) {
    campos.corto(siguiente_linea(texto, pos), 21);  // fields beyond 21 are not used
    int id = 0;
    if (!numero_asiento(campos.campo(8), id) || id <= 0) continue;

    TAsiento *Asiento = Asientos.get_Id(id);
    if (!Asiento) {
      Asiento = Asientos.add();
      Asiento->id = id;
      const std::string &dia = campos.campo(1);
      fecha_asiento = fecha;
      if (kv::cp_length(dia) == 1) fecha_asiento += '0';
      fecha_asiento += dia;
      const std::string emision = reordeno_fecha(campos.campo(20)), vencimiento = reordeno_fecha(campos.campo(21));
      // Refused here, before the entry keeps a copy of them and before any write.
      admito_textos(id, fecha_asiento, emision, vencimiento, campos.campo(10));
      Asientos.SetTextos(*Asiento, fecha_asiento, emision, vencimiento, campos.campo(10));
    }

    int CuentaDebe = kv::read_int(campos.campo(2));
    int CuentaHaber = kv::read_int(campos.campo(3));
    int Moneda = kv::read_int(campos.campo(11));
    int puente = Moneda == Asientos.Moneda_Pesos ? Asientos.Cta_Puente_pesos : Asientos.Cta_Puente_dolares;

    // The line takes the account of the pair that is not the bridge account, with its side; when
    // neither is, the credit account wins. A line between the bridge account and itself keeps the
    // bridge account and no side, so it moves no amount.
    int CuentaAsiento = puente;
    char tipo = 0;
    if (CuentaDebe != puente) {
      CuentaAsiento = CuentaDebe;
      tipo = 'D';
    }
    if (CuentaHaber != puente) {
      CuentaAsiento = CuentaHaber;
      tipo = 'H';
    }

    TLineaAsiento *Linea = Asiento->lineas()->add();
    Linea->Cuenta = CuentaAsiento;
    Linea->Importe = kv::read_real(campos.campo(12));
    Linea->CodigoIva = kv::read_int(campos.campo(13));
    Linea->ImporteIva = kv::read_real(campos.campo(14));
    Linea->Tipo = tipo;
    Linea->Moneda = Moneda;
    if (Moneda == Asientos.Moneda_Pesos) Linea->SetMonedaStr("UYU");
    if (Moneda == Asientos.Moneda_Dolares) Linea->SetMonedaStr("USD");
  }
}

// ---------------------------------------------------------------------------------------------
// Writer.

namespace {

// Builds each statement in the query's own text list and runs it. The list holds the statement as
// one item whose lines are joined by CR LF: the very text that a list of those lines gives, while
// the item's buffer is reused from one statement to the next instead of a string made per line.
class TSentencia {
 public:
  explicit TSentencia(TKorQuery &Cons) : Cons_(Cons) {}

  // Closes the query and starts an empty statement with room for about `largo` bytes; append its
  // lines with linea(). The room left by a statement that carried a long value is given back
  // rather than kept for the short ones that follow.
  TSentencia &nueva(std::size_t largo = 0) {
    constexpr std::size_t kGuardo = 64 * 1024;
    Cons_.SetActive(false);
    std::vector<std::string> &lineas = Cons_.SQL().lines();
    lineas.resize(1);
    texto_ = &lineas.front();
    if (texto_->capacity() > std::max(kGuardo, largo))
      std::string().swap(*texto_);
    else
      texto_->clear();
    texto_->reserve(largo);
    return *this;
  }
  // Starts the next line of the statement; returns the text to append it to.
  std::string &linea() {
    if (!texto_->empty()) *texto_ += "\r\n";
    return *texto_;
  }
  void ejecuto() { Cons_.ExecSQL(); }
  void abro() { Cons_.SetActive(true); }

 private:
  TKorQuery &Cons_;
  std::string *texto_ = nullptr;
};

// Text between single quotes, every single quote inside doubled: the plain quoting, whatever the
// engine.
std::string &append_quoted(std::string &out, std::string_view s) { return KorQuery::append_quoted(out, s); }

// The length of what append_quoted appends.
std::size_t largo_quoted(std::string_view s) {
  return s.size() + 2 + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\''));
}

void escribo(const TAsientos &Asientos, TKorQuery &Cons) {
  TSentencia st(Cons);
  for (int i = 0; i < Asientos.Count(); ++i) {
    const TAsiento &Asiento = *Asientos.get_item(i);
    const int N = Asiento.id;

    st.nueva().linea() += "select * from Cabezal";
    append_int(st.linea() += "where id=", N);
    st.abro();
    const bool falta = Cons.Eof();
    Cons.SetActive(false);
    if (falta) {
      st.nueva().linea() += "insert into Cabezal (id) values (";
      append_int(st.linea(), N) += ")";
      st.ejecuto();
    }

    // The texts may be long; the statement's buffer is made the right size at once rather than
    // grown (and copied) while they are appended.
    st.nueva(256 + largo_quoted(Asiento.fecha()) + largo_quoted(Asiento.Rut()) +
             largo_quoted(Asiento.FechaEmision()) + largo_quoted(Asiento.FechaVencimiento()))
        .linea() += "update Cabezal set";
    append_quoted(st.linea() += "FechaContable=", Asiento.fecha()) += ",";
    append_quoted(st.linea() += "Rut=", Asiento.Rut()) += ",";
    st.linea() += "Comentario='',";
    append_quoted(st.linea() += "FechaDocumento=", Asiento.FechaEmision()) += ",";
    append_quoted(st.linea() += "FechaVencimiento=", Asiento.FechaVencimiento());
    append_int(st.linea() += "where id=", N);
    st.ejecuto();

    st.nueva().linea() += "delete from lineas";
    append_int(st.linea() += "where id=", N);
    st.ejecuto();

    int k = 0;
    for (const TLineaAsiento &Linea : *Asiento.lineas()) {
      ++k;
      // Also an amount that no column receives (no side, another currency) fails the upload.
      importe_finito(Linea.Importe);
      st.nueva().linea() += "insert into Lineas (id,orden) values (";
      append_int(st.linea(), N) += ",";
      append_int(st.linea(), k) += ")";
      st.ejecuto();

      double CreditoPesos = 0, CreditoDolares = 0, DebitoPesos = 0, DebitoDolares = 0;
      const bool pesos = Linea.Moneda == Asientos.Moneda_Pesos;
      const bool dolares = Linea.Moneda == Asientos.Moneda_Dolares;
      if (Linea.Tipo == 'D') {
        if (pesos) DebitoPesos = Linea.Importe;
        if (dolares) DebitoDolares = Linea.Importe;
      } else if (Linea.Tipo == 'H') {
        if (pesos) CreditoPesos = Linea.Importe;
        if (dolares) CreditoDolares = Linea.Importe;
      }

      st.nueva().linea() += "update Lineas set";
      append_int(st.linea() += "cuenta=", Linea.Cuenta) += ",";
      append_quoted(st.linea() += "moneda=", Linea.MonedaStr()) += ",";
      append_importe_sql(st.linea() += "creditopesos=", CreditoPesos) += ",";
      append_importe_sql(st.linea() += "debitopesos=", DebitoPesos) += ",";
      append_importe_sql(st.linea() += "creditoext=", CreditoDolares) += ",";
      append_importe_sql(st.linea() += "debitoext=", DebitoDolares) += ",";
      st.linea() += "comentario='',";
      append_int(st.linea() += "CodigoIva=", Linea.CodigoIva) += ",";
      append_importe_sql(st.linea() += "ImporteIva=", Linea.ImporteIva) += ",";
      st.linea() += "referencia=''";
      append_int(st.linea() += "where id=", N);
      append_int(st.linea() += "and orden=", k);
      st.ejecuto();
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
  // Entries the parser did not read are checked too, before the first statement.
  for (int i = 0; i < Asientos.Count(); ++i) {
    const TAsiento &a = *Asientos.get_item(i);
    admito_textos(a.id, a.fecha(), a.FechaEmision(), a.FechaVencimiento(), a.Rut());
  }
  // One upload is one unit: either every entry is stored or none is.
  TScopedTransaction unidad(*Base, "storing the entries");
  try {
    escribo(Asientos, *Cons);
    Cons->SetActive(false);
  } catch (...) {
    // The query is closed before the unit rolls back, as it leaves this scope.
    try {
      Cons->SetActive(false);
    } catch (...) {
      kv::report_current_failure("closing the query of the entries");
    }
    throw;
  }
  unidad.commit();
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
  p.SetPassword(password_tesavorin());
  p.Tipo = BDFireDac;
  if (Base->Connect(p, "")) Cons = std::make_unique<TKorQuery>(Base.get(), true);
  Asientos = std::make_unique<TAsientos>();
}

void TWebModule1::WebModule1DefaultHandlerAction(kv::TWebRequest &Request, kv::TWebResponse &Response,
                                                bool & /*Handled*/) {
  const std::string *Ms = nullptr;  // the upload is read from memory, never written to disk
  std::string nombre = kArchivoFallback;
  if (!Request.Files().empty()) {
    const kv::TWebRequestFile &f = Request.Files().front();
    Ms = &f.Content;
    // The client's name only gives the year and month; its folders play no part.
    nombre = nombre_base(f.FileName);
  }

  std::string fecha = prefijo_fecha(nombre);
  // Every entry's date starts with these characters, and the answer is XML.
  if (!cabe_en_xml(fecha)) {
    kv::RequestErrorPage(400, "The file name holds a character that XML cannot carry; nothing was stored", Response);
    return;
  }

  std::string archivo;  // the fallback file's bytes
  if (!Ms) {
    archivo = lee_fallback(carpeta_fallback() + kArchivoFallback);
    Ms = &archivo;
  }
  std::string decodificado;
  std::string rechazo;
  try {
    rechazo = proceso_asientos(fecha, texto_archivo(*Ms, decodificado), [&] {
      Request.ReleaseContent();
      std::string().swap(archivo);
      std::string().swap(decodificado);
    });
  } catch (const kv::EWebRequestBad &e) {
    // An entry that cannot be stored as the file gives it: the upload is refused as a whole.
    rechazo = e.what();
  }
  if (!rechazo.empty()) {
    kv::RequestErrorPage(400, rechazo, Response);
    return;
  }

  // The answer is written as it is sent; the entries stay until the process ends.
  Response.ContentType = "text/xml";
  const TAsientos *asientos = Asientos.get();
  Response.SetContentStream([asientos](kv::TContentWriter &out) { asientos->Xml(out); });
}

std::string TWebModule1::proceso_asientos(const std::string &fecha, std::string_view texto,
                                          const std::function<void()> &leido) {
  leo_asientos_texto(fecha, texto, *Asientos);
  if (leido) leido();
  for (int i = 0; i < Asientos->Count(); ++i) {
    const TAsiento &a = *Asientos->get_item(i);
    if (!cabe_en_xml(a.fecha()))
      return "The day of entry " + std::to_string(a.id) + " holds a character that XML cannot carry; nothing was stored";
  }
  Salvo_asientos();
  return {};
}

void TWebModule1::Salvo_asientos() { salvo_asientos(*Asientos, Base.get(), Cons.get()); }

}  // namespace Unit1
