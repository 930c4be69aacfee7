#include "transport/curl_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "transport/curl_url.hpp"

namespace zorvik_core::transport::curl {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

using zorvik::ossl::BioPtr;
using zorvik::ossl::memory_bio;
using zorvik::ossl::PkeyPtr;
using zorvik::ossl::X509Ptr;
using zorvik::ossl::X509StorePtr;

std::string openssl_error_text() {
  using namespace zorvik::ossl;
  return take_error(Queued::newest, Form::full, "no details from the TLS library");
}

// Every certificate in PEM text, in order. Text without any is an error.
Result<std::vector<X509Ptr>> pem_certificates(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  std::vector<X509Ptr> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  unsigned long err = ERR_peek_last_error();
  bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  if (!clean_end) return fail(openssl_error_text());
  ERR_clear_error();
  if (out.empty()) return fail("no PEM certificate found");
  return out;
}

// What the TLS set-up of every connection installs: one trust store (the
// default roots, looked up lazily, plus any configured CA), built once and
// shared, and the client identity.
struct TlsMaterial {
  X509StorePtr trust;
  X509Ptr client_cert;
  std::vector<X509Ptr> client_chain;
  PkeyPtr client_key;
};

// The system's roots, read from the hashed certificate folder as connections
// need them rather than all at once; SSL_CERT_DIR and SSL_CERT_FILE are honoured.
X509StorePtr default_trust_store() {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  X509_LOOKUP* by_dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  if (!by_dir || X509_LOOKUP_add_dir(by_dir, dir ? dir : X509_get_default_cert_dir(), X509_FILETYPE_PEM) != 1)
    return nullptr;
  if (const char* file = std::getenv(X509_get_default_cert_file_env())) X509_STORE_load_file(store.get(), file);
  ERR_clear_error();
  return store;
}

Status load_ca(const std::string& path, TlsMaterial& out) {
  auto pem = zorvik::read_file(path);
  if (!pem) return fail(std::move(pem.error()).context("read CA cert " + path));
  auto certs = pem_certificates(*pem);
  if (!certs) return fail(std::move(certs.error()).context("parse CA cert " + path));
  for (const auto& c : *certs) X509_STORE_add_cert(out.trust.get(), c.get());  // duplicates are harmless
  ERR_clear_error();
  return {};
}

// The certificate chain and private key as one PEM document, certificate first.
Status load_identity_pem(const std::string& pem, TlsMaterial& out) {
  auto certs = pem_certificates(pem);
  if (!certs) return fail(std::move(certs.error()).context("parse client certificate and key"));
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(Error(openssl_error_text()).context("parse client certificate and key"));
  if (X509_check_private_key(certs->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(
        Error("the private key does not belong to the certificate").context("parse client certificate and key"));
  }
  out.client_cert = std::move(certs->front());
  for (std::size_t i = 1; i < certs->size(); ++i) out.client_chain.push_back(std::move((*certs)[i]));
  out.client_key = std::move(key);
  return {};
}

// The client identity named by the certificate and key paths; none when
// either path is blank.
Status load_identity(const TlsConnectionConfig& tls, TlsMaterial& out) {
  std::string cert_path(zorvik::trim(tls.client_cert_path));
  std::string key_path(zorvik::trim(tls.client_key_path));
  if (cert_path.empty() || key_path.empty()) return {};
  auto cert = zorvik::read_file(cert_path);
  if (!cert) return fail(std::move(cert.error()).context("read client cert " + cert_path));
  auto key = zorvik::read_file(key_path);
  bool missing = !key && key.error().code() == std::errc::no_such_file_or_directory;
  if (!key && !missing) return fail(std::move(key.error()).context("read client key " + key_path));
  if (missing || key->empty()) {
    // Keys held by a key store are not reachable from this client.
    return fail(fmt::format(
        "the device certificate {} exists but there is no private key — {} is missing and no key store holds one. "
        "The device may need to re-enroll",
        cert_path, key_path));
  }
  std::string joined = *cert;
  if (!joined.empty() && joined.back() != '\n') joined += '\n';
  joined += *key;
  return load_identity_pem(joined, out);
}

// Called by libcurl on every new TLS connection.
CURLcode install_tls_material(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* m = static_cast<const TlsMaterial*>(user);
  SSL_CTX_set1_cert_store(ctx, m->trust.get());
  if (m->client_cert) {
    if (SSL_CTX_use_certificate(ctx, m->client_cert.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (const auto& c : m->client_chain)
      if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_use_PrivateKey(ctx, m->client_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Response head as libcurl reports it line by line; a new status line starts
// a new head (interim and redirect responses come before the final one).
struct HeadCollector {
  datatransport::Headers headers;
  bool complete = false;
  bool has_location = false;

  void line(std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    if (l.starts_with("HTTP/")) {
      headers.clear();
      complete = false;
      has_location = false;
      return;
    }
    if (l.empty()) {
      complete = true;
      return;
    }
    auto colon = l.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(l.substr(0, colon));
    std::string value(zorvik::trim(l.substr(colon + 1)));
    if (strcasecmp(name.c_str(), "location") == 0) has_location = true;
    headers.emplace_back(std::move(name), std::move(value));
  }
};

long response_code(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Error curl_error(CURLcode rc, const char* errbuf) {
  return Error(errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

struct HttpClient::Impl {
  std::chrono::nanoseconds timeout;
  std::string bearer_token;
  TlsMaterial tls;

  mutable std::mutex pool_mu;
  mutable std::vector<CURL*> idle;  // handles keep their connections open for reuse
  static constexpr std::size_t kMaxIdle = 8;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() const {
    {
      std::lock_guard l(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) const {
    std::lock_guard l(pool_mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  long timeout_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, std::numeric_limits<long>::max()));
  }

  // Options shared by every request; `headers` receives the header list that
  // must outlive the transfer.
  Status prepare(CURL* h, const HttpRequest& r, SlistPtr& headers, char* errbuf) const {
    std::string url(r.url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms());
    // The trust store comes from the callback; libcurl need not load its own.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_tls_material);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
    if (r.follow_redirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
      // Never from https down to plain http.
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
    }

    if (r.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" || r.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      if (r.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
      return fail("unsupported HTTP method " + std::string(r.method));
    }

    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    // An empty value makes libcurl leave the header out.
    add(r.content_type.empty() ? "Content-Type:" : "Content-Type: " + std::string(r.content_type));
    add("Expect:");
    if (!bearer_token.empty()) add("Authorization: Bearer " + bearer_token);
    headers.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    return {};
  }

  Status check_request(const HttpRequest& r) const {
    if (has_control_character(r.content_type)) return fail("invalid Content-Type header value");
    return check_http_url(r.url);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::chrono::nanoseconds HttpClient::timeout() const {
  return impl_->timeout;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  impl->bearer_token = options.bearer_token;
  if (has_control_character(impl->bearer_token))
    return fail(Error("the bearer token holds a control character").context(options.build_context));
  impl->tls.trust = default_trust_store();
  if (!impl->tls.trust) return fail(Error(openssl_error_text()).context(options.build_context));
  std::string ca_path(zorvik::trim(options.tls.ca_cert_path));
  if (!ca_path.empty()) ZV_TRY(load_ca(ca_path, impl->tls));
  ZV_TRY(load_identity(options.tls, impl->tls));
  if (!curl_ready()) return fail(Error("libcurl initialisation failed").context(options.build_context));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

struct Collect {
  HeadCollector head;
  std::string body;
  std::size_t limit = 0;
};

size_t collect_header(char* data, size_t size, size_t n, void* user) {
  static_cast<Collect*>(user)->head.line(std::string_view(data, size * n));
  return size * n;
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::size_t len = size * n;
  if (c->body.size() < c->limit) c->body.append(data, std::min(len, c->limit - c->body.size()));
  return len;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  ZV_TRY(impl_->check_request(request));
  CURL* h = impl_->take();
  if (!h) return fail("initialise libcurl");
  char errbuf[CURL_ERROR_SIZE] = {};
  SlistPtr headers;
  if (auto st = impl_->prepare(h, request, headers, errbuf); !st) {
    curl_easy_cleanup(h);
    return fail(std::move(st.error()));
  }
  Collect c;
  c.limit = request.body_limit;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->timeout_ms());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  CURLcode rc = curl_easy_perform(h);
  long status = response_code(h);
  HttpResponse out;
  if (rc != CURLE_OK) {
    Error err = curl_error(rc, errbuf);
    if (status == 0 || !c.head.complete) {
      curl_easy_cleanup(h);
      return fail(std::move(err));
    }
    out.body_error = std::move(err);
  }
  // The header list and error buffer go away with this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  impl_->give_back(h);
  out.status = status;
  out.headers = std::move(c.head.headers);
  out.body = std::move(c.body);
  return out;
}

namespace {

// A transfer driven by the reader: libcurl runs only inside `read`, and stops
// taking bytes once a bounded amount is buffered, so a body of any size passes
// through little memory.
class StreamedResponse final : public datatransport::DownloadResponse {
 public:
  static constexpr std::size_t kMaxBuffered = 256 * 1024;

  StreamedResponse(std::chrono::nanoseconds timeout, bool follow) : timeout_(timeout), follow_(follow) {}

  ~StreamedResponse() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  Status start(const HttpClient::Impl& client, const HttpRequest& request) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return fail("initialise libcurl");
    ZV_TRY(client.prepare(easy_, request, headers_list_, errbuf_));
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail("start HTTP transfer");
    ZV_TRY(pump([this] { return head_ready_; }, "timed out waiting for the response head"));
    status_ = response_code(easy_);
    return {};
  }

  long status() const override { return status_; }
  const datatransport::Headers& headers() const override { return head_.headers; }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    if (pos_ == buffered_.size()) {
      buffered_.clear();
      pos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand the held bytes over at once
      }
      ZV_TRY(pump([this] { return pos_ < buffered_.size(); }, "timed out waiting for body bytes"));
      if (pos_ == buffered_.size()) return std::size_t{0};
    }
    std::size_t n = std::min(buffer.size(), buffered_.size() - pos_);
    std::memcpy(buffer.data(), buffered_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Runs the transfer until `ready` holds or it ends; no progress for the
  // timeout is an error.
  template <class Ready>
  Status pump(Ready ready, const char* timeout_text) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!ready()) {
      if (done_) {
        if (result_ != CURLE_OK) return fail(curl_error(result_, errbuf_));
        return {};
      }
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return fail("HTTP transfer failed");
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) continue;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return fail(timeout_text);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
    }
    return {};
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<StreamedResponse*>(user);
    self->head_.line(std::string_view(data, size * n));
    if (self->head_.complete) {
      long status = response_code(self->easy_);
      bool interim = status >= 100 && status < 200;
      bool followed = self->follow_ && is_redirect(status) && self->head_.has_location;
      if (!interim && !followed) self->head_ready_ = true;
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<StreamedResponse*>(user);
    if (!self->head_ready_) return size * n;  // body of a response that is being followed
    if (self->buffered_.size() - self->pos_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffered_.append(data, size * n);
    return size * n;
  }

  std::chrono::nanoseconds timeout_;
  bool follow_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  SlistPtr headers_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  HeadCollector head_;
  bool head_ready_ = false;
  long status_ = 0;
  std::string buffered_;
  std::size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Result<std::unique_ptr<datatransport::DownloadResponse>> HttpClient::open(const HttpRequest& request) const {
  ZV_TRY(impl_->check_request(request));
  auto response = std::make_unique<StreamedResponse>(impl_->timeout, request.follow_redirects);
  ZV_TRY(response->start(*impl_, request));
  return std::unique_ptr<datatransport::DownloadResponse>(std::move(response));
}

Status check_http_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return fail(std::move(parts.error()).context("invalid URL " + zorvik::quoted(url)));
  if (parts->scheme != "http" && parts->scheme != "https")
    return fail(fmt::format("unsupported URL scheme {} in {}", zorvik::quoted(parts->scheme), zorvik::quoted(url)));
  if (parts->host.empty()) return fail("URL without host: " + zorvik::quoted(url));
  return {};
}

bool is_loopback_host(std::string_view host) {
  if (strcasecmp(std::string(host).c_str(), "localhost") == 0) return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

}  // namespace zorvik_core::transport::curl
