// The accounting-entry service: a CGI program that serves one request and ends.
#include "dblayer/DBobj.h"
#include "platform/cgi.h"
#include "platform/program.h"
#include "tesavorin/Unit1.h"

int main() {
  // The shared library behaves as this program needs (connection and query options, start-up of
  // the helpers); chosen before the module initialisations.
  kv::set_program(kv::Program::Tesavorin);
  DBobj::initialization();

  kv::Application().Initialize();
  kv::Application().CreateForm<Unit1::TWebModule1>();
  return kv::Application().Run();
}
