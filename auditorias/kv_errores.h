// The error catalogue of the warehouse audit service and the request's current error.
#pragma once
#include <string>

#include "platform/stringlist.h"

namespace kv_errores {

struct __errores {
  int codigo = 0;              // 0 = no error
  std::string detalle;         // the message
  bool detener = false;        // the client should stop the operation
  std::string redireccionar;   // the page to go to; "" for none
};

// The current error of the request; the empty error at start.
extern __errores error_actual;

// Sets `e` to the empty error.
void limpio_error(__errores &e);
// The catalogue entry for `codigo` under operation kind `tipo` (1 receipts, 2 reservations,
// 3 dispatches, 4 audits); the empty error for a code the catalogue lacks. Never fails.
__errores doy_error(int codigo, int tipo);
// Appends the four error members of error_actual (codigo, detalle, detener, redireccionar) to
// `respuesta`, one line each, the texts JSON-escaped; creates the list when it is null.
void agrego_error_json(kv::TStringList *&respuesta, bool con_coma);

}  // namespace kv_errores
