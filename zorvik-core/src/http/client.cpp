#include "http/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "http/libcurl.hpp"
#include "http/url.hpp"

namespace zorvik_core::http {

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

using Certificates = std::vector<X509Ptr>;

// The certificates of a root bundle file (SSL_CERT_FILE), read once per
// process and shared by every client; a different file name, should the
// variable change, is read once as well. An unreadable file holds none.
std::shared_ptr<const Certificates> bundle_certificates(const std::string& file) {
  static std::mutex mu;
  // Left to the end of the process: clients may use it until then.
  static auto* loaded = new std::map<std::string, std::shared_ptr<const Certificates>>();
  std::lock_guard lock(mu);
  auto& slot = (*loaded)[file];
  if (slot) return slot;
  auto certs = std::make_shared<Certificates>();
  if (X509StorePtr store(X509_STORE_new()); store && X509_STORE_load_file(store.get(), file.c_str()) == 1) {
    if (STACK_OF(X509)* all = X509_STORE_get1_all_certs(store.get())) {
      while (X509* x = sk_X509_shift(all)) certs->emplace_back(x);
      sk_X509_free(all);
    }
  }
  ERR_clear_error();
  slot = std::move(certs);
  return slot;
}

// What the TLS set-up of every connection installs: the client identity, and
// one trust store built on the first TLS connection and shared by the later
// ones: the system's roots (the hashed certificate folder, read as
// connections need it, and the bundle file) plus any configured CA.
struct TlsMaterial {
  // SSL_CERT_DIR and SSL_CERT_FILE as the client was created; file empty when unset.
  std::string root_dir;
  std::string root_file;
  Certificates extra_ca;
  X509Ptr client_cert;
  std::vector<X509Ptr> client_chain;
  PkeyPtr client_key;

  mutable std::once_flag trust_once;
  mutable X509StorePtr trust;

  X509_STORE* trust_store() const {
    std::call_once(trust_once, [this] { trust = build_trust_store(); });
    return trust.get();
  }

 private:
  X509StorePtr build_trust_store() const {
    X509StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    X509_LOOKUP* by_dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (!by_dir || X509_LOOKUP_add_dir(by_dir, root_dir.c_str(), X509_FILETYPE_PEM) != 1) return nullptr;
    if (!root_file.empty())
      for (const auto& c : *bundle_certificates(root_file)) X509_STORE_add_cert(store.get(), c.get());
    for (const auto& c : extra_ca) X509_STORE_add_cert(store.get(), c.get());  // duplicates are harmless
    ERR_clear_error();
    return store;
  }
};

Status load_ca(const std::string& path, TlsMaterial& out) {
  auto pem = zorvik::read_file(path);
  if (!pem) return fail(std::move(pem.error()).context("read CA cert " + path));
  auto certs = pem_certificates(*pem);
  if (!certs) return fail(std::move(certs.error()).context("parse CA cert " + path));
  for (auto& c : *certs) out.extra_ca.push_back(std::move(c));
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
  X509_STORE* trust = m->trust_store();
  if (!trust) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(ctx, trust);
  if (m->client_cert) {
    if (SSL_CTX_use_certificate(ctx, m->client_cert.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (const auto& c : m->client_chain)
      if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_use_PrivateKey(ctx, m->client_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// A header list freed with the library that made it.
class HeaderList {
 public:
  explicit HeaderList(const Libcurl& lib) : lib_(&lib) {}
  ~HeaderList() { reset(); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void append(const std::string& line) { list_ = lib_->slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }
  void reset() {
    if (list_) lib_->slist_free_all(list_);
    list_ = nullptr;
  }

 private:
  const Libcurl* lib_;
  curl_slist* list_ = nullptr;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Response head as libcurl reports it line by line; a new status line starts
// a new head (interim and redirect responses come before the final one).
struct HeadCollector {
  Headers headers;
  bool complete = false;
  bool has_location = false;
  std::optional<std::uint64_t> content_length;

  void line(std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    if (l.starts_with("HTTP/")) {
      headers.clear();
      complete = false;
      has_location = false;
      content_length.reset();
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
    if (strcasecmp(name.c_str(), "content-length") == 0) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) content_length = n;
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
};

long response_code(const Libcurl& lib, CURL* easy) {
  long status = 0;
  lib.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The code callers branch on: no server reached, or a time limit.
std::error_code transfer_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return std::make_error_code(std::errc::not_connected);
    case CURLE_OPERATION_TIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    default:
      return {};
  }
}

Error curl_error(const Libcurl& lib, CURLcode rc, const char* errbuf) {
  return Error(errbuf && errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc)), transfer_code(rc));
}

Error too_large(std::uint64_t cap) {
  return Error(fmt::format("response body larger than {} bytes", cap), std::make_error_code(std::errc::file_too_large));
}

using Clock = std::chrono::steady_clock;

// The whole transfer's limit as its failure names it, from now to `end_by`:
// whole seconds read better, and a step's limit is one.
std::chrono::nanoseconds limit_until(Clock::time_point end_by) {
  const auto left = end_by - Clock::now();
  if (left >= std::chrono::seconds(1)) return std::chrono::round<std::chrono::seconds>(left);
  return std::chrono::duration_cast<std::chrono::milliseconds>(left);
}

Error late(std::chrono::nanoseconds limit) {
  return Error(fmt::format("transfer did not finish within {}", zorvik::format_duration(limit)),
               std::make_error_code(std::errc::timed_out));
}

Error slow(std::size_t bytes, std::chrono::nanoseconds window) {
  return Error(fmt::format("transfer slower than {} bytes in {}", bytes, zorvik::format_duration(window)));
}

// The bounds of one send(): its deadline, its minimum rate over the bytes
// moved either way, and its cancel, checked by libcurl's progress callback
// (about once a second when nothing moves).
struct SendBounds {
  std::optional<Clock::time_point> end_by;
  std::chrono::nanoseconds limit{};
  std::size_t min_bytes = 0;
  std::chrono::nanoseconds window{};
  const std::function<bool()>* cancelled = nullptr;
  Clock::time_point window_start = Clock::now();
  curl_off_t window_moved = 0;
  std::optional<Error> failure;

  explicit SendBounds(const HttpRequest& r) : end_by(r.deadline), cancelled(r.cancelled ? &r.cancelled : nullptr) {
    if (end_by) limit = limit_until(*end_by);
    if (r.min_rate_window.count() > 0) {
      min_bytes = r.min_rate_bytes;
      window = r.min_rate_window;
    }
  }
  bool any() const { return end_by || min_bytes > 0 || cancelled; }

  static int check(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* self = static_cast<SendBounds*>(user);
    const auto now = Clock::now();
    if (self->cancelled && (*self->cancelled)())
      self->failure = Error("transfer cancelled", std::make_error_code(std::errc::operation_canceled));
    else if (self->end_by && now >= *self->end_by)
      self->failure = late(self->limit);
    else if (self->min_bytes > 0 && now - self->window_start >= self->window) {
      const curl_off_t moved = received + sent;
      if (moved - self->window_moved < static_cast<curl_off_t>(self->min_bytes))
        self->failure = slow(self->min_bytes, self->window);
      self->window_start = now;
      self->window_moved = moved;
    }
    return self->failure ? 1 : 0;
  }
};

// Whether a complete final head announces more than `cap` body bytes.
bool announces_more(const std::optional<std::uint64_t>& cap, const std::optional<std::uint64_t>& length) {
  return cap && length && *length > *cap;
}

}  // namespace

Result<std::string> DownloadResponse::read_to_end() {
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    std::size_t n = ZV_TRY(read(buf));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

struct HttpClient::Impl {
  const Libcurl* lib = nullptr;
  std::chrono::nanoseconds timeout;
  std::string bearer_token;
  TlsMaterial tls;

  mutable std::mutex pool_mu;
  mutable std::vector<CURL*> idle;  // handles keep their connections open for reuse
  static constexpr std::size_t kMaxIdle = 8;

  ~Impl() {
    for (CURL* h : idle) lib->easy_cleanup(h);
  }

  CURL* take() const {
    {
      std::lock_guard l(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        lib->easy_reset(h);
        return h;
      }
    }
    return lib->easy_init();
  }

  void give_back(CURL* h) const {
    std::lock_guard l(pool_mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    lib->easy_cleanup(h);
  }

  long timeout_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, std::numeric_limits<long>::max()));
  }

  // Options shared by every request; `headers` receives the header list that
  // must outlive the transfer.
  Status prepare(CURL* h, const HttpRequest& r, HeaderList& headers, char* errbuf) const {
    const Libcurl& l = *lib;
    std::string url(r.url);
    l.easy_setopt(h, CURLOPT_URL, url.c_str());
    l.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    l.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    l.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    l.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms());
    // The trust store comes from the callback; libcurl need not load its own.
    l.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    l.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    l.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_tls_material);
    l.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
    if (r.follow_redirects) {
      l.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      l.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
      // Never from https down to plain http unless the request says so.
      bool to_http = r.redirect_to_http.value_or(!url.starts_with("https:"));
      l.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, to_http ? "http,https" : "https");
    }

    if (r.method == "GET") {
      l.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" || r.method == "PUT") {
      l.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      l.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      if (r.method == "PUT") l.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (r.method == "DELETE") {
      l.easy_setopt(h, CURLOPT_HTTPGET, 1L);
      l.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      return fail("unsupported HTTP method " + std::string(r.method));
    }

    headers.reset();
    // An empty value makes libcurl leave the header out.
    headers.append(r.content_type.empty() ? "Content-Type:" : "Content-Type: " + std::string(r.content_type));
    headers.append("Expect:");
    if (!bearer_token.empty()) headers.append("Authorization: Bearer " + bearer_token);
    if (!r.range.empty()) headers.append("Range: " + std::string(r.range));
    for (const auto& [name, value] : r.headers) headers.append(name + ": " + value);
    l.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    return {};
  }

  Status check_request(const HttpRequest& r) const {
    if (has_control_character(r.content_type)) return fail("invalid Content-Type header value");
    if (has_control_character(r.range)) return fail("invalid Range header value");
    for (const auto& [name, value] : r.headers) {
      const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
      });
      if (!token) return fail("invalid header name " + zorvik::quoted(name));
      if (has_control_character(value)) return fail("invalid " + name + " header value");
    }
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
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  impl->tls.root_dir = dir ? dir : X509_get_default_cert_dir();
  if (const char* file = std::getenv(X509_get_default_cert_file_env())) impl->tls.root_file = file;
  std::string ca_path(zorvik::trim(options.tls.ca_cert_path));
  if (!ca_path.empty()) ZV_TRY(load_ca(ca_path, impl->tls));
  ZV_TRY(load_identity(options.tls, impl->tls));
  auto lib = libcurl();
  if (!lib) return fail(std::move(lib.error()).context(options.build_context));
  impl->lib = *lib;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

struct Collect {
  HeadCollector head;
  std::string body;
  std::size_t limit = 0;
  std::optional<std::uint64_t> cancel_above;
  std::uint64_t received = 0;
  bool cancelled = false;
};

// Returning less than was given ends the transfer.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  c->head.line(std::string_view(data, size * n));
  if (c->head.complete && announces_more(c->cancel_above, c->head.content_length)) {
    c->cancelled = true;
    return 0;
  }
  return size * n;
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::size_t len = size * n;
  c->received += len;
  if (c->cancel_above && c->received > *c->cancel_above) {
    c->cancelled = true;
    return 0;
  }
  if (c->body.size() < c->limit) c->body.append(data, std::min(len, c->limit - c->body.size()));
  return len;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  ZV_TRY(impl_->check_request(request));
  const Libcurl& l = *impl_->lib;
  CURL* h = impl_->take();
  if (!h) return fail("initialise libcurl");
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList headers(l);
  if (auto st = impl_->prepare(h, request, headers, errbuf); !st) {
    l.easy_cleanup(h);
    return fail(std::move(st.error()));
  }
  Collect c;
  c.limit = request.body_limit;
  c.cancel_above = request.cancel_above;
  l.easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->timeout_ms());
  l.easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  l.easy_setopt(h, CURLOPT_HEADERDATA, &c);
  l.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  l.easy_setopt(h, CURLOPT_WRITEDATA, &c);
  SendBounds bounds(request);
  if (bounds.any()) {
    l.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &SendBounds::check);
    l.easy_setopt(h, CURLOPT_XFERINFODATA, &bounds);
    l.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = l.easy_perform(h);
  long status = response_code(l, h);
  HttpResponse out;
  if (c.cancelled) {
    l.easy_cleanup(h);
    return fail(too_large(*request.cancel_above));
  }
  if (rc != CURLE_OK) {
    Error err =
        rc == CURLE_ABORTED_BY_CALLBACK && bounds.failure ? std::move(*bounds.failure) : curl_error(l, rc, errbuf);
    if (status == 0 || !c.head.complete) {
      l.easy_cleanup(h);
      return fail(std::move(err));
    }
    out.body_error = std::move(err);
  }
  // The header list, error buffer and bounds go away with this frame.
  l.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  l.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  l.easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  l.easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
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
class StreamedResponse final : public DownloadResponse {
 public:
  static constexpr std::size_t kMaxBuffered = 256 * 1024;

  StreamedResponse(const Libcurl& lib, std::chrono::nanoseconds timeout, const HttpRequest& request)
      : lib_(lib),
        timeout_(timeout),
        follow_(request.follow_redirects),
        cancel_above_(request.cancel_above),
        min_rate_bytes_(request.min_rate_bytes),
        min_rate_window_(request.min_rate_window),
        headers_list_(lib) {
    if (request.deadline) {
      end_by_ = *request.deadline;
      limit_ = limit_until(*end_by_);
    }
  }

  ~StreamedResponse() override {
    if (multi_ && easy_) lib_.multi_remove_handle(multi_, easy_);
    if (easy_) lib_.easy_cleanup(easy_);
    if (multi_) lib_.multi_cleanup(multi_);
  }

  Status start(const HttpClient::Impl& client, const HttpRequest& request) {
    multi_ = lib_.multi_init();
    easy_ = lib_.easy_init();
    if (!multi_ || !easy_) return fail("initialise libcurl");
    ZV_TRY(client.prepare(easy_, request, headers_list_, errbuf_));
    lib_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    lib_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    lib_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    lib_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (lib_.multi_add_handle(multi_, easy_) != CURLM_OK) return fail("start HTTP transfer");
    ZV_TRY(pump([this] { return head_ready_; }, "timed out waiting for the response head"));
    status_ = response_code(lib_, easy_);
    return {};
  }

  long status() const override { return status_; }
  const Headers& headers() const override { return head_.headers; }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    if (pos_ == buffered_.size()) {
      buffered_.clear();
      pos_ = 0;
      if (paused_) {
        paused_ = false;
        lib_.easy_pause(easy_, CURLPAUSE_CONT);  // may hand the held bytes over at once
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
  using Clock = std::chrono::steady_clock;

  // The minimum rate, over the time spent waiting for body bytes.
  Status check_rate(Clock::time_point now) {
    if (min_rate_bytes_ == 0 || !head_ready_) return {};
    waited_ += now - last_tick_;
    last_tick_ = now;
    if (waited_ < min_rate_window_) return {};
    if (received_ - window_received_ < min_rate_bytes_) return fail(slow(min_rate_bytes_, min_rate_window_));
    waited_ = {};
    window_received_ = received_;
    return {};
  }

  template <class Ready>
  Status pump(Ready ready, const char* timeout_text) {
    auto deadline = Clock::now() + timeout_;
    last_tick_ = Clock::now();
    // The whole transfer's bounds, also when bytes came in the last wait.
    auto bounds = [this](Clock::time_point now) -> Status {
      if (end_by_ && now >= *end_by_) return fail(late(limit_));
      return check_rate(now);
    };
    while (!ready()) {
      if (done_) {
        if (cancelled_) return fail(too_large(*cancel_above_));
        if (result_ != CURLE_OK) return fail(curl_error(lib_, result_, errbuf_));
        return {};
      }
      int running = 0;
      if (lib_.multi_perform(multi_, &running) != CURLM_OK) return fail("HTTP transfer failed");
      int left = 0;
      while (CURLMsg* msg = lib_.multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) continue;
      auto now = Clock::now();
      if (now >= deadline) return fail(Error(timeout_text, std::make_error_code(std::errc::timed_out)));
      ZV_TRY(bounds(now));
      auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, end_by_.value_or(deadline)) - now)
              .count();
      lib_.multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
    }
    return done_ ? Status{} : bounds(Clock::now());
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<StreamedResponse*>(user);
    self->head_.line(std::string_view(data, size * n));
    if (self->head_.complete) {
      long status = response_code(self->lib_, self->easy_);
      bool interim = status >= 100 && status < 200;
      bool followed = self->follow_ && is_redirect(status) && self->head_.has_location;
      if (!interim && !followed) {
        if (announces_more(self->cancel_above_, self->head_.content_length)) {
          self->cancelled_ = true;
          return 0;
        }
        self->head_ready_ = true;
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<StreamedResponse*>(user);
    if (!self->head_ready_) return size * n;  // body of a response that is being followed
    if (self->cancel_above_ && self->received_ + size * n > *self->cancel_above_) {
      self->cancelled_ = true;
      return 0;
    }
    if (self->buffered_.size() - self->pos_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffered_.append(data, size * n);
    self->received_ += size * n;
    return size * n;
  }

  const Libcurl& lib_;
  std::chrono::nanoseconds timeout_;
  bool follow_;
  std::optional<std::uint64_t> cancel_above_;
  bool cancelled_ = false;
  std::size_t min_rate_bytes_;
  std::chrono::nanoseconds min_rate_window_;
  std::optional<Clock::time_point> end_by_;  // the whole transfer's deadline
  std::chrono::nanoseconds limit_{};         // end_by_ from the start, for the message
  std::uint64_t received_ = 0;               // body bytes taken from libcurl
  std::uint64_t window_received_ = 0;
  Clock::duration waited_{};  // spent waiting for body bytes in the current rate window
  Clock::time_point last_tick_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  HeaderList headers_list_;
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

Result<std::unique_ptr<DownloadResponse>> HttpClient::open(const HttpRequest& request) const {
  ZV_TRY(impl_->check_request(request));
  auto response = std::make_unique<StreamedResponse>(*impl_->lib, impl_->timeout, request);
  ZV_TRY(response->start(*impl_, request));
  return std::unique_ptr<DownloadResponse>(std::move(response));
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

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

std::string status_text(long status) {
  std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

}  // namespace zorvik_core::http
