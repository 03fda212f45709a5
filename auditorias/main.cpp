// The warehouse audit service: one CGI request per process.
#include "auditorias/kv_wsAuditorias.h"
#include "dblayer/DBobj.h"
#include "platform/cgi.h"
#include "platform/program.h"
#include "platform/server_wait.h"
#include "shared/Funciones.h"
#include "shared/Obj_MapiMail.h"

int main() {
  // A console program on Linux needs no marking. The shared library learns which program runs it
  // before any module initialisation.
  kv::set_program(kv::Program::Auditorias);
  // A web server waits 60 s for an answer (nginx's default): database servers that do not answer
  // hold the request 28 s in all, then it answers as for a failed connection. A commit is never
  // cut (platform/server_wait.h).
  kv::server_wait::bound_request(std::chrono::seconds(28));

  // Module initialisations: the shared helpers (text list, flag, HTTPS client; the mail client),
  // then the database layer (its SQL log).
  Funciones::initialization();
  Obj_MapiMail::initialization();
  DBobj::initialization();

  kv::TCGIApplication &app = kv::Application();
  app.Initialize();
  app.CreateForm<TWebModule1>();
  const int rc = app.Run();
  // The connections live in the layer's globals until the answer is out; then they are closed.
  DBobj::finalization();
  return rc;
}
