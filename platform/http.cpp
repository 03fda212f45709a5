#include "platform/http.h"

// Only the types and constants of libcurl come from its header: the library itself is loaded on the
// first request, so a program that never sends one does not pay for loading it (and the TLS,
// Kerberos, LDAP... libraries it brings) at every start.
#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "platform/dynlib.h"
#include "platform/settings.h"

namespace kv {

namespace {

// The libcurl functions this client uses, resolved once from the shared library. Each member has
// the type of the header's declaration, so a signature that does not match fails to compile.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
};

// Loads the library and runs its global set-up once per process; the library stays loaded.
const LoadedApi<CurlApi> &load_curl() {
  return load_api_once<CurlApi>(
      "libcurl.so.4", "HTTP",
      [](DynamicLibrary &lib, CurlApi &a) {
        lib.get("curl_global_init", a.global_init)
            .get("curl_easy_init", a.easy_init)
            .get("curl_easy_cleanup", a.easy_cleanup)
            .get("curl_easy_reset", a.easy_reset)
            .get("curl_easy_setopt", a.easy_setopt)
            .get("curl_easy_perform", a.easy_perform)
            .get("curl_easy_getinfo", a.easy_getinfo)
            .get("curl_easy_strerror", a.easy_strerror)
            .get("curl_slist_append", a.slist_append)
            .get("curl_slist_free_all", a.slist_free_all)
            .get("curl_mime_init", a.mime_init)
            .get("curl_mime_free", a.mime_free)
            .get("curl_mime_addpart", a.mime_addpart)
            .get("curl_mime_name", a.mime_name)
            .get("curl_mime_data", a.mime_data)
            .get("curl_mime_filename", a.mime_filename)
            .get("curl_mime_type", a.mime_type);
      },
      // Runs here, at the first request, rather than at start-up: it loads the TLS library's
      // configuration. A failure shows at curl_easy_init, which retries it.
      [](CurlApi &a) { a.global_init(CURL_GLOBAL_DEFAULT); });
}

// The loaded functions; throws EHttpError when the library is missing or unusable.
const CurlApi &curl() {
  const auto &l = load_curl();
  if (!l.error.empty()) throw EHttpError(l.error);
  return l.api;
}

// curl_easy_setopt with the value's type checked the way libcurl's own header checks it: a long,
// a curl_off_t, a pointer (text, object or callback).
template <class T>
void setopt(const CurlApi &a, CURL *c, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                "curl options take a long, a curl_off_t or a pointer");
  a.easy_setopt(c, option, value);
}

size_t write_cb(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *sink = static_cast<const HttpClient::Sink *>(userdata);
  if (*sink) (*sink)(ptr, size * nmemb);
  return size * nmemb;
}

// Frees a header list at the end of a request.
struct HeaderList {
  const CurlApi &a;
  curl_slist *list = nullptr;
  explicit HeaderList(const CurlApi &api) : a(api) {}
  ~HeaderList() { a.slist_free_all(list); }
  HeaderList(const HeaderList &) = delete;
  HeaderList &operator=(const HeaderList &) = delete;
  void add(const std::string &line) {
    if (curl_slist *l = a.slist_append(list, line.c_str())) list = l;
  }
  // The request's headers in order: the client's defaults, the content type (when not empty), the
  // request's own; then an empty "Expect:", so a body goes at once without waiting for
  // "100 Continue".
  void set(CURL *c, const std::vector<std::string> &defaults, const std::string &content_type,
           const std::vector<std::string> &extra) {
    for (const auto &h : defaults) add(h);
    if (!content_type.empty()) add(content_type);
    for (const auto &h : extra) add(h);
    add("Expect:");
    setopt(a, c, CURLOPT_HTTPHEADER, list);
  }
};

long proxy_auth_code(ProxyAuth a) {
  switch (a) {
    case ProxyAuth::Basic: return CURLAUTH_BASIC;
    case ProxyAuth::Digest: return CURLAUTH_DIGEST;
    case ProxyAuth::NTLM: return CURLAUTH_NTLM;
    default: return CURLAUTH_NONE;
  }
}

}  // namespace

// The handle is made at the first request, so a client that is only constructed never loads the
// library; from then on it keeps its connection and cookies for the client's lifetime.
struct HttpClient::Impl {
  CURL *curl = nullptr;
  bool tried = false;
  bool cookie_engine = false;
  std::string user, password;
  char error[CURL_ERROR_SIZE] = {};

  CURL *handle(const CurlApi &a) {
    if (!tried) {
      tried = true;
      curl = a.easy_init();
    }
    if (!curl) throw EHttpError("HTTP client could not be created");
    return curl;
  }

  // The handle, reset and given the options common to every request.
  CURL *start(const CurlApi &a, const std::string &url, const HttpProxy &proxy, const Sink &sink);
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
  // A handle exists only once the library was loaded.
  if (impl_->curl) load_curl().api.easy_cleanup(impl_->curl);
}

void HttpClient::SetProxy(const HttpProxy &proxy) { proxy_ = proxy; }
void HttpClient::ClearProxy() { proxy_ = HttpProxy{}; }
void HttpClient::SetCredentials(const std::string &user, const std::string &password) {
  impl_->user = user;
  impl_->password = password;
}

namespace {

// The options common to every request. The handle is reset first; the reset keeps the open
// connection, the cookie engine and the cookies received so far. The engine is started once per
// handle: libcurl keeps (and never frees) the list that each CURLOPT_COOKIEFILE adds to.
void common_options(const CurlApi &a, CURL *c, const std::string &url, const HttpProxy &proxy,
                    const std::string &user, const std::string &password, char *error,
                    const HttpClient::Sink *sink, bool &cookie_engine) {
  a.easy_reset(c);
  setopt(a, c, CURLOPT_URL, url.c_str());
  setopt(a, c, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(a, c, CURLOPT_FOLLOWLOCATION, 0L);
  setopt(a, c, CURLOPT_NOSIGNAL, 1L);
  setopt(a, c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setopt(a, c, CURLOPT_ERRORBUFFER, error);
  if (!cookie_engine) {
    setopt(a, c, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
    cookie_engine = true;
  }
  setopt(a, c, CURLOPT_WRITEFUNCTION, &write_cb);
  setopt(a, c, CURLOPT_WRITEDATA, const_cast<HttpClient::Sink *>(sink));

  setopt(a, c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setopt(a, c, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(a, c, CURLOPT_SSL_VERIFYHOST, 2L);
  setopt(a, c, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const std::string ca = setting(Setting::CaFile); !ca.empty()) {
    setopt(a, c, CURLOPT_CAINFO, ca.c_str());
    setopt(a, c, CURLOPT_PROXY_CAINFO, ca.c_str());
  }

  if (!proxy.Host.empty()) {
    if (proxy.Port < 1 || proxy.Port > 65535)
      throw EHttpError("Invalid proxy port " + std::to_string(proxy.Port));
    setopt(a, c, CURLOPT_PROXY, proxy.Host.c_str());
    setopt(a, c, CURLOPT_PROXYPORT, static_cast<long>(proxy.Port));
    setopt(a, c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (proxy.Auth != ProxyAuth::None) {
      setopt(a, c, CURLOPT_PROXYAUTH, proxy_auth_code(proxy.Auth));
      setopt(a, c, CURLOPT_PROXYUSERNAME, proxy.User.c_str());
      setopt(a, c, CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
    }
  } else {
    setopt(a, c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  }

  if (!user.empty()) {
    setopt(a, c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    setopt(a, c, CURLOPT_USERNAME, user.c_str());
    setopt(a, c, CURLOPT_PASSWORD, password.c_str());
  }
}

long perform(const CurlApi &a, CURL *c, const char *error) {
  CURLcode rc = a.easy_perform(c);
  if (rc != CURLE_OK) {
    std::string msg = error && *error ? error : a.easy_strerror(rc);
    throw EHttpError(msg);
  }
  long status = 0;
  a.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

CURL *HttpClient::Impl::start(const CurlApi &a, const std::string &url, const HttpProxy &proxy, const Sink &sink) {
  CURL *c = handle(a);
  error[0] = 0;
  common_options(a, c, url, proxy, user, password, error, &sink, cookie_engine);
  return c;
}

long HttpClient::Request(const std::string &method, const std::string &url, const std::string *body,
                         const std::vector<std::string> &extra_headers, const Sink &sink) {
  const CurlApi &a = curl();
  CURL *c = impl_->start(a, url, proxy_, sink);
  HeaderList headers(a);
  headers.set(c, DefaultHeaders, body && !ContentType.empty() ? "Content-Type: " + ContentType : "",
              extra_headers);

  if (body) {
    setopt(a, c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    setopt(a, c, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") setopt(a, c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    setopt(a, c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    setopt(a, c, CURLOPT_NOBODY, 1L);
  } else {
    setopt(a, c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return perform(a, c, impl_->error);
}

long HttpClient::PostForm(const std::string &url, const std::vector<HttpFormPart> &parts,
                          const std::vector<std::string> &extra_headers, const Sink &sink) {
  const CurlApi &a = curl();
  CURL *c = impl_->start(a, url, proxy_, sink);
  HeaderList headers(a);
  headers.set(c, DefaultHeaders, "", extra_headers);  // libcurl writes the multipart Content-Type

  curl_mime *mime = a.mime_init(c);
  struct MimeGuard {
    const CurlApi &a;
    CURL *c;
    curl_mime *m;
    ~MimeGuard() {
      setopt(a, c, CURLOPT_MIMEPOST, static_cast<curl_mime *>(nullptr));
      a.mime_free(m);
    }
  } guard{a, c, mime};
  for (const auto &p : parts) {
    curl_mimepart *part = a.mime_addpart(mime);
    a.mime_name(part, p.Name.c_str());
    a.mime_data(part, p.Data.data(), p.Data.size());
    if (!p.FileName.empty()) {
      a.mime_filename(part, p.FileName.c_str());
      a.mime_type(part, p.ContentType.empty() ? "application/octet-stream" : p.ContentType.c_str());
    }
  }
  setopt(a, c, CURLOPT_MIMEPOST, mime);
  return perform(a, c, impl_->error);
}

}  // namespace kv
