/*
 * Registers each action's path with the module and routes it to a member function, and makes a
 * page object before every dispatch for the actions to read through pagina. h wraps a member
 * function pointer in a callable that runs it on this module.
 */
#include "auditorias/kv_wsAuditorias.h"

#include <unistd.h>

#include <vector>

TWebModule1::TWebModule1() {
  auto h = [this](void (TWebModule1::*m)(kv::TWebRequest &, kv::TWebResponse &, bool &)) {
    return [this, m](kv::TWebRequest &rq, kv::TWebResponse &rs, bool &handled) { (this->*m)(rq, rs, handled); };
  };
  AddAction("cargo", "/cargo", false, h(&TWebModule1::WebModule1cargoAction));
  AddAction("salvo_linea", "/salvo_linea", false, h(&TWebModule1::WebModule1salvo_lineaAction));
  AddAction("borro_linea", "/borro_linea", false, h(&TWebModule1::WebModule1borro_lineaAction));
  AddAction("doy_cajas", "/doy_cajas", false, nullptr);
  AddAction("doy_articulos_con_mismo_barcode", "/doy_articulos_con_mismo_barcode", false, nullptr);
  AddAction("cargoDocumentos", "/cargoDocumentos", false, h(&TWebModule1::WebModule1cargoDocumentosAction));
  AddAction("getDatos", "/getDatos", true, h(&TWebModule1::WebModule1getDatosAction));
  BeforeDispatch = h(&TWebModule1::WebModuleBeforeDispatch);
}

void TWebModule1::WebModuleBeforeDispatch(kv::TWebRequest &, kv::TWebResponse &, bool &) {
  pagina = TPagina::create();
}

void TWebModule1::WebModule1getDatosAction(kv::TWebRequest &, kv::TWebResponse &Response, bool &) {
  std::string appPath = objetos_ws::doy_directorio_aplicacion();
  std::string currentDir;
  std::vector<char> buf(4096);
  // A path that does not fit in 4096 bytes, or any other getcwd failure, leaves currentDir empty
  // rather than failing the request.
  if (getcwd(buf.data(), buf.size()) != nullptr) currentDir = buf.data();
  Response.ContentType = "text/html";
  Response.SetContent("currentDir: " + currentDir + "<br>. AppPath: " + appPath);
}
