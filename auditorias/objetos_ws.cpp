#include "auditorias/objetos_ws.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "auditorias/kv_errores.h"
#include "platform/failure.h"
#include "platform/fileio.h"
#include "platform/numbers.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "shared/Funciones.h"

namespace objetos_ws {

kv::TStringList *log_pagina = nullptr;

std::string doy_directorio_aplicacion() { return Funciones::exe_dir(); }

void seteo_formatos() {
  kv::FormatSettings &f = kv::format_settings();
  f.ShortDateFormat = "dd/MM/yyyy";
  f.DecimalSeparator = '.';
  f.ThousandSeparator = ',';
}

std::string archivo_log() {
  return kv::setting(kv::Setting::LogFile);
}

std::string linea_log(kv::TDateTime cuando, const std::string &mensaje) {
  int h = 0, n = 0, s = 0, ms = 0;
  kv::decode_time(cuando, h, n, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d - ", h, n, s, ms);
  return buf + mensaje;
}

namespace {

// The log file stays open for the process and is rewritten in place under its lock: no temporary
// file, no rename, and a planted link at its name is never written through.
kv::RewrittenFile &log_file() {
  static kv::RewrittenFile file(0640);
  return file;
}

// The file's bytes as last built, so that a line costs its own conversion only. They stand for
// `log_lineas` lines of `log_de` ending with `log_ultima`; anything else builds them afresh.
std::string log_bytes;
const kv::TStringList *log_de = nullptr;
int log_lineas = 0;
std::string log_ultima;
bool log_falla_informada = false;

// True the first time only: what stops one line of the log stops the next ones too, so the
// operator is told once.
bool primera_falla_log() { return !std::exchange(log_falla_informada, true); }

void armo_bytes_log(const kv::TStringList &lista) {
  const int n = lista.Count();
  if (log_de == &lista && log_lineas == n - 1 && n >= 2 && lista[n - 2] == log_ultima) {
    log_bytes += kv::utf8_to_ansi(lista[n - 1]);
    log_bytes += "\r\n";
  } else {
    log_bytes = kv::utf8_to_ansi(lista.Text());
  }
  log_de = &lista;
  log_lineas = n;
  log_ultima = n > 0 ? lista[n - 1] : std::string();
}

}  // namespace

void grabo_log(const std::string &mensaje) {
  if (log_pagina == nullptr) return;
  try {
    log_pagina->Add(linea_log(kv::now(), mensaje));
    armo_bytes_log(*log_pagina);
    // The file holds this request's lines; a write that fails never changes the answer. A file
    // held by another request is skipped: the next line writes the whole list again.
    if (log_file().rewrite(archivo_log(), log_bytes) == kv::RewrittenFile::Result::Failed && primera_falla_log())
      kv::report_failure("request log", log_file().error());
  } catch (...) {
    // Memory running out: the answer never depends on the log.
    if (primera_falla_log()) kv::report_current_failure("request log");
  }
}

void agrego_log_json(kv::TStringList *respuesta) {
  if (respuesta == nullptr) return;
  respuesta->Add(",\"log\": [");
  try {
    if (log_pagina != nullptr) {
      for (int i = 0; i < log_pagina->Count(); ++i)
        respuesta->Add(std::string(i == 0 ? "" : ",") + "\"" + kv::json_escape((*log_pagina)[i]) + "\"");
    }
  } catch (...) {
    // Memory running out: the member is closed on what it holds, so the answer stays JSON.
    kv::report_current_failure("log member of the answer");
  }
  respuesta->Add("]");
}

}  // namespace objetos_ws

using namespace objetos_ws;

TPagina::TPagina() {
  seteo_formatos();
  log_pagina = new kv::TStringList();
  if (cargar_configuracion(doy_directorio_aplicacion() + "site.cfg")) {
    grabo_log("ARCHIVO DE CONFIGURACION CARGADO CORRECTO");
  } else {
    grabo_log("NO SE PUDO CARGAR EL ARCHIVO DE CONFIGURACION");
    // Kept as the current error; every JSON action clears it before its own checks.
    kv_errores::error_actual = kv_errores::doy_error(405, 4);
  }
}

bool TPagina::cargar_configuracion(const std::string &archivo) {
  try {
    FCfg.LoadFromFile(archivo);
    return true;
  } catch (...) {
    // Every action then fails on empty data-source names; the operator learns which file is missing.
    kv::report_current_failure("loading the settings file");
    FCfg.Clear();
    return false;
  }
}

void TPagina::inicializar(kv::TWebRequest &request, int method, bool conectar) {
  FRequest = &request;
  FMethod = method;
  codigo = getParamInt("codigo");
  orden = getParamInt("orden");
  tipoOperacion = getParamInt("tipo_operacion");
  clienteCodigo = getParamInt("cliente");
  clienteNombre = getParamStr("clienteNombre");
  cantidad = getParamFloat("cantidad");
  unidades = getParamFloat("unidades");
  ubicacion = kv::upper_ascii(getParamStr("ubicacion"));
  caja = getParamStr("caja");
  articuloCodigo = getParamInt("articuloCodigo");
  articuloBarcode = getParamStr("articulo");
  articuloNombre = getParamStr("articuloNombre");
  articuloCategoria = getParamStr("categoria");
  daniada = getParamBool("daniada");
  ubicacionDesde = kv::upper_ascii(getParamStr("ubicacionDesde"));
  ubicacionHasta = kv::upper_ascii(getParamStr("ubicacionHasta"));
  descripcion = getParamStr("descripcion");
  refrescar = getParamInt("refrescar") != 0;
  dispositivoAResgistrar = getParamStr("dispositivo");
  etqImpCli = getParamSN("veoCli");
  etqImpArtCodCli = getParamSN("veoCod");
  etqImpArtNom = getParamSN("veoNom");
  etqImpArtPre = getParamSN("veoPre");
  etqImpImportador = getParamSN("veoImp");
  impresora = getParamStr("impresora");
  orderByDescendiente = getParamBool("orderByDesc");
  orderBy = getParamStr("orderBy");
  searchBy = getParamStr("searchBy");
  ubicacionUsar = getParamSN("ubicacionUsar");
  listar = getParamSN("listar");
  articulos = getParamStr("articulos");
  ver_todos = getParamStr("todos");
  if (conectar) conectarBases();
}

std::string TPagina::dbAlias() const { return FCfg.Value("DBALIASDEPOSITO"); }
std::string TPagina::accesoADatos() const { return kv::trim(FCfg.Value("DBACCESOADATOS")); }
std::string TPagina::dbAliasConfig() const { return FCfg.Value("DBALIAS"); }
std::string TPagina::dispositivo() const { return getCookie("dispositivo"); }
std::string TPagina::connStr() const { return getCookie("ConnStr"); }

std::string TPagina::dirWs() const {
  std::string v = FCfg.Value("DIRWS");
  if (v.empty() || v.back() != '/') v += '/';
  return v;
}

bool TPagina::cargarPacking() const {
  std::string v = FCfg.Value("CARGARPACKING");
  return !v.empty() && (v[0] == 'S' || v[0] == 's');
}

std::string TPagina::getCookie(const std::string &nombre) const {
  if (FRequest == nullptr) return "";
  return kv::trim(FRequest->CookieFields().Values(nombre));
}

const kv::TWebFields *TPagina::campos() const {
  if (FRequest == nullptr) return nullptr;
  if (FMethod == 1) return &FRequest->QueryFields();
  if (FMethod == 2) return &FRequest->ContentFields();
  return nullptr;
}

std::string TPagina::getParamStr(const std::string &nombre) const {
  const kv::TWebFields *f = campos();
  return f ? kv::trim(f->Values(nombre)) : std::string();
}

int TPagina::getParamInt(const std::string &nombre) const { return kv::read_int(getParamStr(nombre)); }
double TPagina::getParamFloat(const std::string &nombre) const { return kv::read_real(getParamStr(nombre)); }

bool TPagina::getParamSN(const std::string &nombre) const {
  std::string v = getParamStr(nombre);
  return !v.empty() && (v[0] == 'S' || v[0] == 's');
}

bool TPagina::getParamBool(const std::string &nombre) const { return getParamInt(nombre) == 1; }
