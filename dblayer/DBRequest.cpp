#include "dblayer/DBRequest.h"

#include <sstream>

#include "platform/cgi.h"
#include "platform/text.h"
#include "shared/Funciones.h"
#include "shared/HttpsClient.h"

namespace {

const char *action_text(TDBAction a) {
  switch (a) {
    case TDBAction::DbConnect: return "CONNECT";
    case TDBAction::DbActive: return "ACTIVE";
    case TDBAction::DbExecSql: return "EXECSQL";
  }
  return "";
}

// The SQL lines as the document carries them: character references for "$" and Latin-1, through
// the ANSI code page and back, then URL-encoded, so the element never needs XML escaping.
std::string encoded_query(const kv::TStringList &query) {
  std::string text = Funciones::EscXmlFirmaIso(query.Text());
  text = kv::ansi_to_utf8(kv::utf8_to_ansi(text));
  return kv::HTTPEncode(text);
}

}  // namespace

TDBRequest::TDBRequest() : Pag(std::make_unique<THttpsClient>()) {}

TDBRequest::~TDBRequest() = default;

void TDBRequest::CreateRequest(TDBAction Operacion, std::string &Ms) {
  // Alias, user and password go in as they are: the relay service reads them that way.
  std::string doc;
  doc += "<xml>\r\n";
  doc += "<Alias>" + Alias + "</Alias>\r\n";
  doc += "<Username>" + UserName + "</Username>\r\n";
  doc += "<Password>" + Password + "</Password>\r\n";
  doc += std::string("<Action>") + action_text(Operacion) + "</Action>\r\n";
  doc += "<Query>" + encoded_query(Query) + "</Query>\r\n";
  doc += "</xml>\r\n";
  Ms = kv::utf8_to_ansi(doc);
}

std::string TDBRequest::Execute(const std::string &Ms) {
  std::istringstream body(Ms);
  return Pag->Post(Host, body);
}
