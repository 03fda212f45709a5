#include "platform/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace kv {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t write_cb(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *sink = static_cast<const HttpClient::Sink *>(userdata);
  if (*sink) (*sink)(ptr, size * nmemb);
  return size * nmemb;
}

// Frees a header list at the end of a request.
struct HeaderList {
  curl_slist *list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string &line) {
    if (curl_slist *l = curl_slist_append(list, line.c_str())) list = l;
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

struct HttpClient::Impl {
  CURL *curl = nullptr;
  std::string user, password;
  char error[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

void HttpClient::SetProxy(const HttpProxy &proxy) { proxy_ = proxy; }
void HttpClient::ClearProxy() { proxy_ = HttpProxy{}; }
void HttpClient::SetCredentials(const std::string &user, const std::string &password) {
  impl_->user = user;
  impl_->password = password;
}

namespace {

// The options common to every request. The handle is reset first; the reset keeps the open
// connection and the cookies received so far.
void common_options(CURL *c, const std::string &url, const HttpProxy &proxy, const std::string &user,
                    const std::string &password, char *error, const HttpClient::Sink *sink) {
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, const_cast<HttpClient::Sink *>(sink));

  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char *ca = std::getenv("KV_CA_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, ca);
  }

  if (!proxy.Host.empty()) {
    if (proxy.Port < 1 || proxy.Port > 65535)
      throw EHttpError("Invalid proxy port " + std::to_string(proxy.Port));
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.Host.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy.Port));
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (proxy.Auth != ProxyAuth::None) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, proxy_auth_code(proxy.Auth));
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.User.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  }

  if (!user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
}

long perform(CURL *c, const char *error) {
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string msg = error && *error ? error : curl_easy_strerror(rc);
    throw EHttpError(msg);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

long HttpClient::Request(const std::string &method, const std::string &url, const std::string *body,
                         const std::vector<std::string> &extra_headers, const Sink &sink) {
  CURL *c = impl_->curl;
  if (!c) throw EHttpError("HTTP client could not be created");
  impl_->error[0] = 0;
  common_options(c, url, proxy_, impl_->user, impl_->password, impl_->error, &sink);

  HeaderList headers;
  for (const auto &h : DefaultHeaders) headers.add(h);
  if (body && !ContentType.empty()) headers.add("Content-Type: " + ContentType);
  for (const auto &h : extra_headers) headers.add(h);
  headers.add("Expect:");  // the body goes at once, without waiting for "100 Continue"
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return perform(c, impl_->error);
}

long HttpClient::PostForm(const std::string &url, const std::vector<HttpFormPart> &parts,
                          const std::vector<std::string> &extra_headers, const Sink &sink) {
  CURL *c = impl_->curl;
  if (!c) throw EHttpError("HTTP client could not be created");
  impl_->error[0] = 0;
  common_options(c, url, proxy_, impl_->user, impl_->password, impl_->error, &sink);

  HeaderList headers;
  for (const auto &h : DefaultHeaders) headers.add(h);
  for (const auto &h : extra_headers) headers.add(h);
  headers.add("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  curl_mime *mime = curl_mime_init(c);
  struct MimeGuard {
    CURL *c;
    curl_mime *m;
    ~MimeGuard() {
      curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
      curl_mime_free(m);
    }
  } guard{c, mime};
  for (const auto &p : parts) {
    curl_mimepart *part = curl_mime_addpart(mime);
    curl_mime_name(part, p.Name.c_str());
    curl_mime_data(part, p.Data.data(), p.Data.size());
    if (!p.FileName.empty()) {
      curl_mime_filename(part, p.FileName.c_str());
      curl_mime_type(part, p.ContentType.empty() ? "application/octet-stream" : p.ContentType.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  return perform(c, impl_->error);
}

}  // namespace kv
