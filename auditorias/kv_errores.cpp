/*
 * Builds error records from a fixed catalogue of numeric codes and writes the request's current
 * error into a JSON answer. doy_error only returns a record, which callers assign to error_actual.
 * agrego_error_json reads only error_actual, so the error must be set before the answer's members
 * are written. limpio_error returns a record to codigo 0, which the answer reports as no error.
 */
#include "auditorias/kv_errores.h"

#include "platform/failure.h"
#include "platform/text.h"

namespace kv_errores {

// One record for the whole program: the answer carries whatever was assigned last, so it is
// cleared before a request's checks and set before its answer is built.
__errores error_actual;

void limpio_error(__errores &e) {
  e.codigo = 0;
  e.detalle.clear();
  e.detener = false;
  e.redireccionar.clear();
}

__errores doy_error(int codigo, int tipo) {
  __errores e;
  // Sets all four members together, so every catalogued code asks the client to stop, with no page
  // unless one is given; a code without a case leaves e as built, with codigo 0.
  auto pongo = [&](const char *detalle, const char *redireccionar = "") {
    e.codigo = codigo;
    e.detalle = detalle;
    e.detener = true;
    e.redireccionar = redireccionar;
  };
  switch (codigo) {
    case 1: pongo("Codigo incorrecto. "); break;
    case 2: pongo("El estado del pickeo cambio. Vuelva a cargarlo. ", "desglose/index.html"); break;
    case 3: pongo("Este item ya fue pickeado. "); break;
    case 4: pongo("No existe el articulo. "); break;
    case 5: pongo("Falta codigo de barras. "); break;
    case 6: pongo("El articulo no figura en el packing."); break;
    case 7: pongo("Cantidad incorrecta. "); break;
    case 8: pongo("Ubicacion incorrecta. "); break;
    case 9: pongo("Dispositivo incorrecto. "); break;
    case 10: pongo("No existe dispositivo."); break;
    case 11: pongo("No existe la ubicacion. "); break;
    case 12: pongo("Usuario incorrecto. "); break;
    case 13: pongo("Password incorrecto. "); break;
    case 14: pongo("Usuario y/o password incorrectos. "); break;
    case 15:
      pongo("Codigo de barras asociado a mas de un articulo, seleccione el que desea utilizar. ",
            "seleccionarArticulo");
      break;
    case 16: pongo("Falta camion. "); break;
    case 17: pongo("Falta camionero. "); break;
    case 18: pongo("Ya se creo un viaje para este camion. "); break;
    case 19: pongo("El camion esta en viaje. "); break;
    case 20: pongo("La categoria no existe. "); break;
    case 21: pongo("Categoria pickeada distinta a la anterior."); break;
    case 22: pongo("Falta seleccionar un filtro de busqueda."); break;
    case 23: {
      const char *pagina = "";
      // Code 23's page depends on tipo: tipo 4 gives the audits page, and a tipo outside 1 to 4
      // leaves the page empty.
      switch (tipo) {
        case 1: pagina = "desglose/ingresos.html"; break;
        case 2: pagina = "desglose/reservas.html"; break;
        case 3: pagina = "desglose/salidas.html"; break;
        case 4: pagina = "desglose/auditorias.html"; break;
      }
      pongo("El documento ya no esta disponible para operar.", pagina);
      break;
    }
    case 31:
      // Code 31 is catalogued only for tipo 3; under any other tipo the empty error (codigo 0) is
      // returned.
      if (tipo == 3) pongo("Esta caja no pertenece a este pedido. ");
      break;
    case 32: pongo("Cliente invalido. "); break;
    case 33: pongo("Impresora invalida."); break;
    case 34: pongo("No se pudo generar archivo de impresion en el servidor."); break;
    case 35: pongo("Directorio de etiquetas no definido."); break;
    case 400: pongo("Error al ejecutar la consulta SQL. "); break;
    case 401: pongo("Cookie invalida. Registre el equipo nuevamente. ", "registro.html"); break;
    case 402: pongo("Cookie de sesion invalida.", "login"); break;
    case 404: pongo("No se pudo conectar a la base de datos. ", "desglose/index.html"); break;
    case 405: pongo("No se pudo cargar el archivo de configuracion"); break;
    default: break;
  }
  return e;
}

// con_coma only changes the first line, for when members come before these in the object; the
// other three always open with a comma. A null list is created here, and the caller then holds it.
void agrego_error_json(kv::TStringList *&respuesta, bool con_coma) {
  try {
    if (respuesta == nullptr) respuesta = new kv::TStringList();
    // With codigo 4 and con_coma false, the line reads "codigo": 4.
    respuesta->Add(std::string(con_coma ? ",\"codigo\": " : "\"codigo\": ") + std::to_string(error_actual.codigo));
    respuesta->Add(",\"detalle\": \"" + kv::json_escape(error_actual.detalle) + "\"");
    respuesta->Add(error_actual.detener ? ",\"detener\": true" : ",\"detener\": false");
    respuesta->Add(",\"redireccionar\": \"" + kv::json_escape(error_actual.redireccionar) + "\"");
  } catch (...) {
    // Memory running out: the answer is still sent, without its error members.
    kv::report_current_failure("error members of the answer");
  }
}

}  // namespace kv_errores
