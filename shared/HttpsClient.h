// The system's one outgoing HTTP and HTTPS client.
//
// Every request operation sends one request and returns the body of the answer as text (the bytes
// read in the ANSI code page). In auditorias a request that fails (name resolution, connection,
// TLS, an untrusted certificate included) raises nothing: the operation returns what the buffer
// holds and httpRes keeps its value (404 after a failed Get(AUrl)). In Tesavorin the failure
// propagates (kv::EHttpError), the proxy set-up never runs, Headers and Authorization are not sent,
// and the SOAP action goes as a header line holding only its value.
#pragma once
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/http.h"
#include "platform/stringlist.h"

struct THttpsClientProxy {
  std::string Host;
  std::string user;
  std::string password;
  int Autentication = 0;  // 0 none, 1 basic, 2 digest, 3 NTLM; other values: none
  int Port = 0;
};

// When its Host is not blank it replaces the registry's proxy for every client constructed later.
extern THttpsClientProxy datos_proxy;

// A source of OAuth2 token requests: the body to post and where to post it.
class TOAuth2AuthorizationServer {
 public:
  virtual ~TOAuth2AuthorizationServer() = default;
  virtual std::string toStream() = 0;
  virtual std::string getTokenUri() = 0;
};

// The HTTP credentials of the requests (set by SetDnaPass).
struct THttpsRequestParameters {
  std::string Username;
  std::string Password;
  std::string Connection = "Keep-Alive";
  std::string ContentType = "text/xml;charset=ISO-8859-1";
};

class THttpsClient {
 public:
  // Fixes the transport settings and runs seteo_proxy (auditorias only).
  THttpsClient();
  ~THttpsClient();
  THttpsClient(const THttpsClient &) = delete;
  THttpsClient &operator=(const THttpsClient &) = delete;

  // Free header lines added to every request.
  kv::TStringList &Headers() { return FHeaders; }
  const kv::TStringList &GetHeaders() const { return FHeaders; }
  void SetHeaders(const kv::TStringList &h) { FHeaders.Assign(h); }

  // Status code of the last request that completed (0 before the first).
  int httpRes = 0;
  // When not empty: a line SOAPAction: "<value>" on every request.
  std::string SoapAction;
  // When not empty: a line Authorization: <value> on every request.
  std::string Authorization;

  std::string Get(const std::string &AUrl);
  // `Ms` receives the answer's bytes.
  std::string Get(const std::string &AUrl, std::string &Ms);
  // The response buffer itself, positioned at its start; replaced at the next GetStream and emptied
  // by any other request.
  std::istream &GetStream(const std::string &AUrl);
  // Sends what `ASource` holds from its position on.
  std::string Post(const std::string &AUrl, std::istream &ASource);
  // The list's text (each line followed by CR LF) in the ANSI code page.
  std::string Post(const std::string &AUrl, const kv::TStringList &ASource);
  // The text, UTF-8 encoded.
  std::string Post(const std::string &AUrl, const std::string &Source);
  std::string Post(const std::string &AUrl, const char *Source) { return Post(AUrl, std::string(Source)); }
  // Posts oauth2->toStream() to oauth2->getTokenUri() (the URL is asked for first). Raises
  // std::runtime_error("OAuth2 no puede ser null") for no server object, before sending anything.
  std::string Post(TOAuth2AuthorizationServer *oauth2);
  // A multipart form: the field upload=Upload and the file part "userfile" named `FileName`.
  std::string PostFile(const std::string &AUrl, std::istream &ASource, const std::string &FileName);
  std::string Put(const std::string &AUrl, const kv::TStringList &ASource);
  std::string Put(const std::string &AUrl, std::istream &ASource);
  std::string Put(const std::string &AUrl, const std::string &ASource);
  std::string Put(const std::string &AUrl, const char *ASource) { return Put(AUrl, std::string(ASource)); }

  // Username and Password from USER and PASS of section CONFIG of "ZOBRIN.INI" (Funciones::get_ini).
  void SetDnaPass();
  // The proxy: datos_proxy when its Host is not blank, else the registry key
  // HKEY_CURRENT_USER "Software\Korvantel\Proxy" (created, with each missing value written with its
  // default). A registry value of the wrong type raises kv::ERegistryException.
  void seteo_proxy();

  THttpsRequestParameters &RequestParameters() { return params_; }
  bool UseHTTPProxy() const { return http_.UsesProxy(); }
  const kv::HttpProxy &HTTPProxy() const { return http_.Proxy(); }

 private:
  template <class F>
  std::string run(F &&request, bool get_sets_404);
  std::vector<std::string> extra_headers() const;
  std::string send(const std::string &method, const std::string &url, const std::string &body);
  std::string buffer_text() const;
  kv::HttpClient::Sink sink();

  kv::HttpClient http_;
  THttpsRequestParameters params_;
  kv::TStringList FHeaders;
  std::unique_ptr<std::stringstream> Ss;  // made by buffer() on first use
  std::stringstream &buffer();
};
