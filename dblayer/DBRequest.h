// The request object of the remote-relay connection kind: writes the request document for an
// action and posts it to the relay service.
#pragma once
#include <memory>
#include <string>

#include "platform/stringlist.h"

class THttpsClient;

enum class TDBAction { DbConnect, DbActive, DbExecSql };

class TDBRequest {
 public:
  // Creates Query (empty) and the HTTPS client that posts the documents.
  TDBRequest();
  ~TDBRequest();
  static TDBRequest *create() { return new TDBRequest(); }

  std::string Alias;
  std::string UserName;
  std::string Password;
  std::string Host;
  kv::TStringList Query;

  // Writes the request document for `Operacion` into `Ms` (emptied first): seven lines, each
  // followed by CR LF, in the ANSI code page.
  void CreateRequest(TDBAction Operacion, std::string &Ms);
  // Posts `Ms` to Host and returns the answer body (empty or partial when the request fails).
  std::string Execute(const std::string &Ms);

 private:
  std::unique_ptr<THttpsClient> Pag;
};
