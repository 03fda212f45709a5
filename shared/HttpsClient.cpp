/*
 * Each client wraps one kv::HttpClient, and every request operation funnels through run. run
 * empties the response buffer, applies params_ (connection, content type, credentials), sends
 * through a lambda that writes the answer into the buffer via sink, and returns the buffer's text.
 * Posts and puts build a body and go through send; Get, GetStream and PostFile call run directly.
 * The proxy is chosen once at construction, from datos_proxy or the current user's registry key.
 * Since params_ is read at each request, SetDnaPass takes effect from the next request on.
 */
#include "shared/HttpsClient.h"

#include <iterator>
#include <stdexcept>

#include "platform/program.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "shared/Funciones.h"

// Read only by seteo_proxy, so a change reaches clients constructed, or re-set with seteo_proxy,
// after it.
THttpsClientProxy datos_proxy;

namespace {

// For example, code 2 gives Digest, while 0, 7 or -1 give None.
kv::ProxyAuth auth_from_code(int code) {
  switch (code) {
    case 1: return kv::ProxyAuth::Basic;
    case 2: return kv::ProxyAuth::Digest;
    case 3: return kv::ProxyAuth::NTLM;
    default: return kv::ProxyAuth::None;
  }
}

// Reads from the stream's current position to its end, which leaves the caller's stream consumed.
std::string read_rest(std::istream &in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

THttpsClient::THttpsClient() {
  if (!kv::is_tesavorin()) seteo_proxy();
}

THttpsClient::~THttpsClient() = default;

void THttpsClient::seteo_proxy() {
  // Cleared first so that a repeated call never keeps an earlier proxy when no source gives one
  // now.
  http_.ClearProxy();
  if (kv::is_tesavorin()) return;  // that program has no proxy set-up

  // A Host of blanks only counts as empty and falls through to the registry; a kept Host is passed
  // untrimmed.
  if (!kv::trim(datos_proxy.Host).empty()) {
    kv::HttpProxy p;
    p.Host = datos_proxy.Host;
    p.User = datos_proxy.user;
    p.Password = datos_proxy.password;
    p.Port = datos_proxy.Port;
    p.Auth = auth_from_code(datos_proxy.Autentication);
    http_.SetProxy(p);
    return;
  }

  kv::TRegistry reg(kv::HKey::CurrentUser);
  // The second argument creates the key when it is missing; when it cannot be opened the client
  // connects directly.
  if (!reg.OpenKey("Software\\Korvantel\\Proxy", true)) return;
  try {
    // Only what is missing is written, checked again under the store's lock, so clients that
    // start at once in many processes never overwrite a value set in between.
    reg.WriteStringIfMissing("HOST", "");
    reg.WriteIntegerIfMissing("PORT", 0);
    reg.WriteIntegerIfMissing("AUTENTICATION", 0);
    reg.WriteStringIfMissing("USER", "");
    reg.WriteStringIfMissing("PASS", "");
  } catch (const kv::ERegistryException &) {
    return;  // the store cannot be written: the client connects directly
  }
  try {
    std::string host = reg.ReadString("HOST");
    // An empty HOST, which is what the defaults written above leave, means a direct connection.
    if (!host.empty()) {
      kv::HttpProxy p;
      p.Host = host;
      p.User = reg.ReadString("USER");
      p.Password = reg.ReadString("PASS");
      p.Port = reg.ReadInteger("PORT");
      p.Auth = auth_from_code(reg.ReadInteger("AUTENTICATION"));
      http_.SetProxy(p);
    }
  } catch (const kv::ERegistryException &) {
    // A value of another type than the one written here (PORT stored as text, say) would stop
    // every request of the service at start-up; the client connects directly instead.
    http_.ClearProxy();
  }
  reg.CloseKey();
}

void THttpsClient::SetDnaPass() {
  params_.Username = Funciones::get_ini("ZOBRIN.INI", "CONFIG", "USER");
  params_.Password = Funciones::get_ini("ZOBRIN.INI", "CONFIG", "PASS");
}

// Lines go out in this order: SOAPAction, Authorization, then the free headers. In Tesavorin only
// the SoapAction value itself is sent.
std::vector<std::string> THttpsClient::extra_headers() const {
  std::vector<std::string> lines;
  if (kv::is_tesavorin()) {
    if (!SoapAction.empty()) lines.push_back(SoapAction);
    return lines;
  }
  if (!SoapAction.empty()) lines.push_back("SOAPAction: \"" + SoapAction + "\"");
  if (!Authorization.empty()) lines.push_back("Authorization: " + Authorization);
  for (const auto &h : FHeaders) lines.push_back(h);
  return lines;
}

// The lambda captures the stream's address rather than the client, so Ss must not be replaced
// while a request writes into it.
kv::HttpClient::Sink THttpsClient::sink() {
  std::stringstream *buf = &buffer();
  return [buf](const char *data, std::size_t size) { buf->write(data, static_cast<std::streamsize>(size)); };
}

// Before any request has made the buffer, this yields the empty text.
std::string THttpsClient::buffer_text() const { return Ss ? kv::ansi_to_utf8(Ss->str()) : std::string(); }

// Made on first use: a stream's locale set-up is a noticeable part of a request that sends nothing.
std::stringstream &THttpsClient::buffer() {
  if (!Ss) Ss = std::make_unique<std::stringstream>();
  return *Ss;
}

// The common frame: the buffer emptied, the request, its status kept; a failure dropped (auditorias)
// or passed on (Tesavorin); the buffer's text returned.
template <class F>
std::string THttpsClient::run(F &&request, bool get_sets_404) {
  buffer().str("");
  // str("") keeps any eof or fail flag set by an earlier read of the buffer, and while such a flag
  // is set the sink's writes would be dropped.
  Ss->clear();
  // The headers are rebuilt on every request, so edits to RequestParameters apply to the next one.
  http_.DefaultHeaders = {"Connection: " + params_.Connection};
  http_.ContentType = params_.ContentType;
  http_.SetCredentials(params_.Username, params_.Password);
  try {
    // httpRes changes only when the request returns. On a swallowed failure it keeps the previous
    // status, except when get_sets_404 is set.
    httpRes = static_cast<int>(request());
  } catch (const std::exception &) {
    if (kv::is_tesavorin()) throw;
    if (get_sets_404) httpRes = 404;
  }
  // The read position is rewound for callers that read the stream; buffer_text does not depend on
  // it.
  buffer().seekg(0);
  return buffer_text();
}

std::string THttpsClient::send(const std::string &method, const std::string &url, const std::string &body) {
  // body is captured by reference; it stays valid because run calls the lambda before send
  // returns.
  return run([&] { return http_.Request(method, url, &body, extra_headers(), sink()); }, false);
}

std::string THttpsClient::Get(const std::string &AUrl) {
  return run([&] { return http_.Request("GET", AUrl, nullptr, extra_headers(), sink()); }, true);
}

std::string THttpsClient::Get(const std::string &AUrl, std::string &Ms) {
  std::string text = run([&] { return http_.Request("GET", AUrl, nullptr, extra_headers(), sink()); }, false);
  // Ms receives the raw bytes, while the returned text is converted from ANSI to UTF-8.
  Ms = buffer().str();
  return text;
}

std::istream &THttpsClient::GetStream(const std::string &AUrl) {
  // The new stream is made before run, so the sink built inside the request writes into it.
  Ss = std::make_unique<std::stringstream>();
  run([&] { return http_.Request("GET", AUrl, nullptr, extra_headers(), sink()); }, false);
  Ss->seekg(0);
  return *Ss;
}

std::string THttpsClient::Post(const std::string &AUrl, std::istream &ASource) {
  return send("POST", AUrl, read_rest(ASource));
}

std::string THttpsClient::Post(const std::string &AUrl, const kv::TStringList &ASource) {
  // The list's UTF-8 text is sent in the ANSI code page.
  return send("POST", AUrl, kv::utf8_to_ansi(ASource.Text()));
}

std::string THttpsClient::Post(const std::string &AUrl, const std::string &Source) {
  return send("POST", AUrl, Source);
}

std::string THttpsClient::Post(TOAuth2AuthorizationServer *oauth2) {
  if (!oauth2) throw std::runtime_error("OAuth2 no puede ser null");
  std::string url = oauth2->getTokenUri();
  std::string body = oauth2->toStream();
  return send("POST", url, body);
}

std::string THttpsClient::PostFile(const std::string &AUrl, std::istream &ASource, const std::string &FileName) {
  // Part 0 is the plain field; part 1 carries the file's remaining bytes under FileName.
  std::vector<kv::HttpFormPart> parts(2);
  parts[0].Name = "upload";
  parts[0].Data = "Upload";
  parts[1].Name = "userfile";
  parts[1].FileName = FileName;
  parts[1].Data = read_rest(ASource);
  return run([&] { return http_.PostForm(AUrl, parts, extra_headers(), sink()); }, false);
}

std::string THttpsClient::Put(const std::string &AUrl, const kv::TStringList &ASource) {
  return send("PUT", AUrl, kv::utf8_to_ansi(ASource.Text()));
}

std::string THttpsClient::Put(const std::string &AUrl, std::istream &ASource) {
  return send("PUT", AUrl, read_rest(ASource));
}

std::string THttpsClient::Put(const std::string &AUrl, const std::string &ASource) {
  return send("PUT", AUrl, ASource);
}
