// The web module of the warehouse audit service.
#pragma once
#include "auditorias/objetos_ws.h"
#include "platform/cgi.h"

class TWebModule1 : public kv::TWebModule {
 public:
  TWebModule1();

  void WebModuleBeforeDispatch(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);
  void WebModule1getDatosAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);
  // The JSON actions.
  void WebModule1cargoAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);
  void WebModule1salvo_lineaAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);
  void WebModule1borro_lineaAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);
  void WebModule1cargoDocumentosAction(kv::TWebRequest &Request, kv::TWebResponse &Response, bool &Handled);

  // The request's page object, made before dispatch and never freed.
  TPagina *pagina = nullptr;
};
