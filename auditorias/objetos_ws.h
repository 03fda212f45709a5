// The per-request page object of the warehouse audit service, its configuration file and the
// request log.
#pragma once
#include <stdexcept>
#include <string>

#include "platform/cgi.h"
#include "platform/datetime.h"
#include "platform/stringlist.h"

class TKorQuery;

class TPagina {
 public:
  // create: sets the process formats, starts the request log and loads site.cfg from the
  // program's folder (a failure is logged; creation never fails).
  TPagina();
  static TPagina *create() { return new TPagina(); }

  // Stores the request and where its fields are read from (1 query string, 2 body form fields),
  // reads every request field and, when `conectar`, opens the two databases (conectarBases).
  void inicializar(kv::TWebRequest &request, int method, bool conectar);

  // Database state (defined with the connections).
  bool isConnected();
  bool isConnectedConfig();

  // Documents and device operations (defined with the connections).
  int getCabezalEstado(int cod, int tipo_oper, bool ajustar);
  int setDispositivoOper(int cod, int tip, int est, int cli, int ope, const std::string &disNom);
  int getDispositivoUltimaOperacion(int cod, int tip, int est, const std::string &disNom);

  // Read-only properties; each reads its source at every access.
  std::string dbAlias() const;        // site.cfg DBALIASDEPOSITO, as written
  std::string accesoADatos() const;   // site.cfg DBACCESOADATOS, trimmed
  std::string dbAliasConfig() const;  // site.cfg DBALIAS, as written
  std::string dispositivo() const;    // cookie "dispositivo", trimmed
  std::string connStr() const;        // cookie "ConnStr", trimmed; a published property no action reads
  std::string dirWs() const;          // site.cfg DIRWS with a trailing "/" (folder separator)
  bool cargarPacking() const;         // site.cfg CARGARPACKING starts with S or s

  // The request cookie `nombre`, trimmed; "" when missing or before inicializar.
  std::string getCookie(const std::string &nombre) const;
  // Request-field readers: the field `nombre` (ASCII case ignored, first occurrence) of the query
  // string (method 1) or the body form fields (method 2), trimmed; "" for any other method.
  std::string getParamStr(const std::string &nombre) const;
  int getParamInt(const std::string &nombre) const;       // kv::read_int
  double getParamFloat(const std::string &nombre) const;  // kv::read_real
  bool getParamSN(const std::string &nombre) const;       // first character S or s
  bool getParamBool(const std::string &nombre) const;     // integer reading exactly 1

  // Replaces the configuration by the lines of `archivo` (byte-order mark, else the ANSI code
  // page; CR LF, LF or CR); on failure the configuration is left empty and false is returned.
  bool cargar_configuracion(const std::string &archivo);
  // The lines of site.cfg (empty when it could not be loaded).
  const kv::TStringList &cfg() const { return FCfg; }

  TKorQuery *cons1 = nullptr;
  TKorQuery *cons2 = nullptr;
  TKorQuery *consConfig = nullptr;
  int codigo = 0;
  int orden = 0;
  int clienteCodigo = 0;
  std::string clienteNombre;
  double cantidad = 0;
  double unidades = 0;
  std::string ubicacion;
  std::string caja;
  int articuloCodigo = 0;
  std::string articuloBarcode;
  std::string articuloNombre;
  std::string articuloCategoria;
  bool daniada = false;
  std::string ubicacionDesde;
  std::string ubicacionHasta;
  std::string descripcion;
  int tipoOperacion = 0;
  bool refrescar = false;
  bool etqImpCli = false;
  bool etqImpArtCodCli = false;
  bool etqImpArtNom = false;
  bool etqImpArtPre = false;
  bool etqImpImportador = false;
  std::string impresora;
  std::string dispositivoAResgistrar;
  bool orderByDescendiente = false;
  std::string orderBy;
  std::string searchBy;
  bool ubicacionUsar = false;
  std::string articulos;
  std::string ver_todos;
  bool listar = false;

 private:
  // Opens the warehouse and configuration connections and the query objects.
  void conectarBases();
  const kv::TWebFields *campos() const;

  kv::TWebRequest *FRequest = nullptr;
  int FMethod = 0;
  kv::TStringList FCfg;
};

namespace objetos_ws {

// The request's log lines, in order; created by TPagina's constructor, never freed.
extern kv::TStringList *log_pagina;

// The folder of the program's executable, with a trailing "/".
std::string doy_directorio_aplicacion();
// Short date format "dd/MM/yyyy", decimal separator ".", thousands separator ",", process-wide.
void seteo_formatos();

// The log file: KV_LOG_FILE, else /tmp/log.txt.
std::string archivo_log();
// A log line: "hh:mm:ss:zz - " + mensaje (zz: milliseconds, at least two digits).
std::string linea_log(kv::TDateTime cuando, const std::string &mensaje);
// Appends a line for `mensaje` to log_pagina and rewrites the log file (every line followed by
// CR LF, in the ANSI code page). Never throws; does nothing without log_pagina.
void grabo_log(const std::string &mensaje);
// Appends the member `,"log": [` ... `]` with the log lines, JSON-escaped. Nothing when null.
void agrego_log_json(kv::TStringList *respuesta);

// Documents and device operations (defined with the connections).
std::string doy_tabla_cabezal(int tipo);
std::string doy_estados_excluidos();
// Raised when the row reserving a line number cannot be inserted, or when the document has no
// number left (its lines reach the largest integer). A failure in reading the current maximum is
// not turned into this: it reaches the caller as it came, since the save cannot go on without
// knowing where the document stands.
class ELineaNoReservada : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reserves the document's next line number by inserting its row; a number that another request
// takes meanwhile moves on to the next one, also inside a unit whose data source leaves it aborted
// on an error (each insert has its savepoint). Any failure leaves one line on standard error, with
// its statement, and reaches the caller.
int proximo_orden_pickeo(TKorQuery *query, int codigo, int tipo);
void actualizo_estado_cabezal(TKorQuery *query, int codigo, int estado, int tipo);

}  // namespace objetos_ws
