// Article lookup of the warehouse audit service: an article named by its code, or by the barcode
// that a device scanned together with the client whose goods are audited.
#pragma once
#include <string>

#include "auditorias/kv_errores.h"

class TKorQuery;

namespace articulos {

struct __articulo {
  int codigo = 0;                // 0 means no article
  std::string codArtCliA;        // the client's own code for the article
  std::string barcode;
  std::string descripcion;       // the article's name
  int categoria = 0;             // no lookup fills the category
  std::string categoria_nombre;
};

// Empties the record.
void limpio_articulo(__articulo &articulo);
// The article of MERCA061 with that code; an empty record when there is none. A failing query
// is not caught.
__articulo doy_articulo(TKorQuery *query, int codigo);
// `cantidad` := the number of articles with that barcode for that client (by name); the article
// is filled only when there is exactly one. Failures are swallowed (count and article keep what
// they held then).
void doy_articulo_barcode(TKorQuery *query, const std::string &cliente, const std::string &barcode,
                          __articulo &articulo, int &cantidad);
// By code when `codigo` is above 0 (none: error 4), else by barcode and client (none: error 4,
// several: error 15). An error replaces `error` as a whole; success leaves it alone.
void busco_articulo(TKorQuery *query, int codigo, int tipo, const std::string &cliente,
                    const std::string &barcode, __articulo &articulo, kv_errores::__errores &error);

}  // namespace articulos
