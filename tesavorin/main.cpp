// The accounting-entry service: one CGI request per process.
#include "dblayer/DBobj.h"
#include "platform/cgi.h"
#include "platform/program.h"
#include "platform/server_wait.h"
#include "shared/Funciones.h"
#include "tesavorin/Unit1.h"

int main() {
  // A console program on Linux needs no marking. The shared library learns which program runs it
  // (connection and query options, helpers' start-up) before any module initialisation.
  kv::set_program(kv::Program::Tesavorin);
  // A web server waits 60 s for an answer (nginx's default): database servers that do not answer
  // hold the request 28 s in all, then it answers as for a failed connection. A commit is never
  // cut (platform/server_wait.h).
  kv::server_wait::bound_request(std::chrono::seconds(28));

  // Module initialisations: the shared helpers (text list and flag), then the database layer (its
  // SQL log).
  Funciones::initialization();
  DBobj::initialization();

  kv::TCGIApplication &app = kv::Application();
  app.Initialize();
  app.CreateForm<Unit1::TWebModule1>();
  const int rc = app.Run();
  // The web module keeps its connection until the answer is out; then it is closed.
  DBobj::finalization();
  return rc;
}
