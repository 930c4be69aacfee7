#include "testing/https_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "testing/env.hpp"

namespace zorvik::testing {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

namespace {

// An unsigned decimal that is the whole of `text`.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ByteRange> HttpRequest::range() const {
  auto value = header("Range");
  if (!value || !value->starts_with("bytes=")) return std::nullopt;
  std::string_view spec = std::string_view(*value).substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = decimal(spec.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange out{*first, std::nullopt};
  if (dash + 1 < spec.size()) {
    out.last = decimal(spec.substr(dash + 1));
    if (!out.last || *out.last < *first) return std::nullopt;
  }
  return out;
}

HttpResponse redirect_to(std::string location, int status) {
  return HttpResponse{status, "redirect\n", "text/plain", {{"Location", std::move(location)}}};
}

HttpHandler serve_file(ServedFile file) {
  struct State {
    ServedFile file;
    std::mutex mutex;
    std::map<std::uint64_t, int> requests;  // per range start
  };
  auto state = std::make_shared<State>();
  state->file = std::move(file);
  return [state](const HttpRequest& req) -> HttpResponse {
    const ServedFile& f = state->file;
    const std::string& content = *f.content;
    auto range = req.range();
    int attempt = 0;
    {
      std::lock_guard lock(state->mutex);
      attempt = state->requests[range ? range->first : 0]++;
    }
    const FileFault* fault = nullptr;
    for (const auto& candidate : f.faults) {
      if (candidate.first_byte != (range ? range->first : 0)) continue;
      if (!candidate.attempts.empty() &&
          std::find(candidate.attempts.begin(), candidate.attempts.end(), attempt) == candidate.attempts.end())
        continue;
      fault = &candidate;
      break;
    }
    if (fault && fault->status != 0) return HttpResponse{fault->status, "planned failure\n"};

    HttpResponse out{200, "", "application/octet-stream"};
    if (!range) {
      out.body = f.unranged_body ? *f.unranged_body : content;
    } else if (range->first >= content.size()) {
      return HttpResponse{416,
                          "range not satisfiable\n",
                          "text/plain",
                          {{"Content-Range", "bytes */" + std::to_string(content.size())}}};
    } else if (f.ranges == RangeAnswer::whole) {
      out.body = content;
    } else {
      std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(content.size() - 1), content.size() - 1);
      out.status = 206;
      out.body = content.substr(range->first, last - range->first + 1);
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(content.size()));
    }
    if (fault && fault->wrong_bytes && !out.body.empty()) out.body[0] = static_cast<char>(~out.body[0]);
    if (fault) out.cut_after = fault->cut_after;
    return out;
  };
}

struct HttpsServer::Impl {
  // Held while a fixed port is served, and let go last (see start()).
  FileLock port_lock;
  HttpServerOptions options;
  TestCa ca;
  TempDir files;
  std::unique_ptr<httplib::Server> server;
  // Stopping it ends the accept loop.
  std::jthread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Set by stop(): held answers and trickle pauses end.
  bool stopping = false;
  std::condition_variable stopped;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::vector<HttpRequest> requests;
  // Connections being served (from accept to the socket's close), and
  // whether the pool serving them has all its threads waiting for work.
  std::size_t serving = 0;
  bool pool_ready = false;
  std::condition_variable idle;

  void dispatch(const httplib::Request& req, httplib::Response& res);
  void record(HttpRequest r);
  // Waits `length`, or less when the server stops; false once it stops.
  bool pause(std::chrono::milliseconds length);
  std::optional<HttpHandler> route(const std::string& method, const std::string& path) const;
};

namespace {

std::string peer_common_name(const httplib::Request& req) {
  if (!req.ssl) return {};
  X509* cert = SSL_get0_peer_certificate(req.ssl);
  if (!cert) return {};
  char cn[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : std::string();
}

HttpRequest convert(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.client_common_name = peer_common_name(req);
  return r;
}

// Added by `dispatch` to the library's request (never to the recorded one):
// a request the library answered itself, before any route, lacks it.
constexpr const char* kDispatchedMark = "X-Zorvik-Test-Dispatched";

// Sends a generated body, or a body cut short, block by block; `sleep` waits
// between blocks and answers false when the connection is to close instead.
void send_streamed(HttpResponse out, httplib::Response& res,
                   const std::function<bool(std::chrono::milliseconds)>& sleep) {
  constexpr std::size_t kBlock = 64 * 1024;
  GeneratedBody body;
  if (out.generated) {
    body = std::move(*out.generated);
  } else {
    auto bytes = std::make_shared<const std::string>(std::move(out.body));
    body.size = bytes->size();
    body.fill = [bytes](std::uint64_t offset, std::span<char> to) {
      std::copy_n(bytes->data() + offset, to.size(), to.data());
    };
  }
  const std::size_t block = body.block ? std::min(body.block, kBlock) : kBlock;
  auto buffer = std::make_shared<std::vector<char>>(block);
  const auto pause = body.pause;
  auto wait = [pause, sleep](size_t offset) { return offset == 0 || pause.count() == 0 || sleep(pause); };
  if (!body.size) {
    res.set_chunked_content_provider(out.content_type, [body, buffer, wait](size_t offset, httplib::DataSink& sink) {
      if (!wait(offset)) return false;
      body.fill(offset, *buffer);
      return sink.write(buffer->data(), buffer->size());
    });
    return;
  }
  const std::uint64_t limit = out.cut_after.value_or(*body.size);
  res.set_content_provider(static_cast<size_t>(*body.size), out.content_type,
                           [body, buffer, limit, block, wait](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= limit || !wait(offset)) return false;  // closes the connection
                             std::size_t n = std::min<std::uint64_t>({length, block, limit - offset});
                             body.fill(offset, std::span<char>(buffer->data(), n));
                             return sink.write(buffer->data(), n);
                           });
}

}  // namespace

std::optional<HttpHandler> HttpsServer::Impl::route(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex);
  if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
  // Longest matching prefix route wins.
  const HttpHandler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, handler] : routes) {
    const auto& [m, p] = key;
    if (m != method || p.empty() || p.back() != '*') continue;
    std::string_view prefix(p.data(), p.size() - 1);
    if (path.starts_with(prefix) && (!best || prefix.size() >= best_len)) {
      best = &handler;
      best_len = prefix.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

bool HttpsServer::Impl::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex);
  return !stopped.wait_for(lock, length, [this] { return stopping; });
}

void HttpsServer::Impl::record(HttpRequest r) {
  {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }
  arrived.notify_all();
}

void HttpsServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
  HttpRequest r = convert(req);
  // The request object is the library's own, not const. Handlers answer
  // ranges themselves: the library must not cut the body.
  auto& mut = const_cast<httplib::Request&>(req);
  mut.ranges.clear();
  mut.set_header(kDispatchedMark, "1");

  HttpResponse out{404, "not found\n"};
  if (auto handler = route(r.method, r.path)) {
    try {
      out = (*handler)(r);
    } catch (const std::exception& e) {
      out = {500, std::string("handler threw: ") + e.what() + "\n"};
    }
  }
  record(std::move(r));
  if (out.hold && !pause(*out.hold)) {
    // Stopped while holding: the connection closes without a body.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (!out.generated && !out.cut_after) {
    res.set_content(out.body, out.content_type.c_str());
    return;
  }
  send_streamed(std::move(out), res, [this](std::chrono::milliseconds length) { return pause(length); });
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() {
  stop();
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::start(HttpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->ca = options.ca ? *options.ca : ZV_TRY_CTX(TestCa::create(), "start HTTP server");
  impl->options = std::move(options);
  const auto& dir = impl->files.path();
  ZV_TRY_CTX(write_pem(dir / "ca.crt", impl->ca.bundle_pem()), "start HTTP server");
  auto client = ZV_TRY_CTX(impl->ca.issue_client(impl->options.client_common_name), "start HTTP server");
  ZV_TRY_CTX(write_pem(dir / "client.key", client.key_pem, 0600), "start HTTP server");
  ZV_TRY_CTX(write_pem(dir / "client.crt", client.full_chain_pem()), "start HTTP server");

  if (impl->options.tls) {
    auto server = ZV_TRY_CTX(impl->ca.issue_server(), "start HTTP server");
    ZV_TRY_CTX(write_pem(dir / "server.key", server.key_pem, 0600), "start HTTP server");
    ZV_TRY_CTX(write_pem(dir / "server.crt", server.full_chain_pem()), "start HTTP server");
    std::string client_ca = (dir / "ca.crt").string();
    auto ssl =
        std::make_unique<httplib::SSLServer>((dir / "server.crt").c_str(), (dir / "server.key").c_str(),
                                             impl->options.require_client_certificate ? client_ca.c_str() : nullptr);
    if (!ssl->is_valid()) return fail("start HTTP server: TLS context refused the test certificates");
    impl->server = std::move(ssl);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  // A response goes out as headers, then body: without this, Nagle's
  // algorithm holds the body until the client's delayed acknowledgement
  // (about 40 ms on loopback) on every kept-alive request.
  impl->server->set_tcp_nodelay(true);

  Impl* raw = impl.get();
  // The library's connections served by a pool of our own, which counts a
  // connection as served only once its task and everything it held are gone.
  class CountingQueue : public httplib::TaskQueue {
   public:
    explicit CountingQueue(Impl* owner) : owner_(owner) {
      const std::size_t count = CPPHTTPLIB_THREAD_POOL_COUNT;
      for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
      {
        std::unique_lock lock(jobs_mutex_);
        ready_.wait(lock, [&] { return started_ == count; });
      }
      std::lock_guard lock(owner_->mutex);
      owner_->pool_ready = true;
      owner_->idle.notify_all();
    }
    ~CountingQueue() override { shutdown(); }
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard lock(owner_->mutex);
        ++owner_->serving;
      }
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(std::move(fn));
      ready_.notify_one();
    }
    void shutdown() override {
      {
        std::lock_guard lock(jobs_mutex_);
        done_ = true;
        ready_.notify_all();
      }
      for (auto& w : workers_)
        if (w.joinable()) w.join();
    }

   private:
    void work() {
      {
        std::lock_guard lock(jobs_mutex_);
        ++started_;
        ready_.notify_all();
      }
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(jobs_mutex_);
          ready_.wait(lock, [this] { return done_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
        job = nullptr;
        std::lock_guard lock(owner_->mutex);
        if (--owner_->serving == 0) owner_->idle.notify_all();
      }
    }

    Impl* owner_;
    std::mutex jobs_mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool done_ = false;
    std::size_t started_ = 0;
    std::vector<std::thread> workers_;
  };
  impl->server->new_task_queue = [raw] { return new CountingQueue(raw); };
  auto all = [raw](const httplib::Request& req, httplib::Response& res) { raw->dispatch(req, res); };
  impl->server->Get(".*", all);
  impl->server->Post(".*", all);
  impl->server->Put(".*", all);
  impl->server->Patch(".*", all);
  impl->server->Delete(".*", all);
  impl->server->Options(".*", all);
  // Requests the library answers itself (a Range header it cannot read gets
  // 416) are recorded as they are logged.
  impl->server->set_logger([raw](const httplib::Request& req, const httplib::Response&) {
    if (!req.has_header(kDispatchedMark)) raw->record(convert(req));
  });

  // Binding port 0 leaves no window for another process to take the port.
  int port = impl->options.port;
  if (port != 0) {
    // Tests of every program and build tree that serve on a fixed port (443
    // for the addresses that carry none) take turns at it through a lock on
    // a fixed file; the library binds with SO_REUSEPORT, so two servers would
    // otherwise share the port and answer each other's clients.
    const std::string lock_path = fmt::format("/tmp/zorvik-test-port-{}.lock", port);
    impl->port_lock = FileLock(UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    if (!impl->port_lock.valid() || !impl->port_lock.lock())
      return fail("start HTTP server: lock " + lock_path + " unavailable");
  }
  if (port == 0) {
    port = impl->server->bind_to_any_port("127.0.0.1");
  } else if (!impl->server->bind_to_port("127.0.0.1", port)) {
    port = 0;
  }
  if (port <= 0) return fail("start HTTP server: bind 127.0.0.1 failed");
  impl->thread = std::jthread([raw](std::stop_token stop) {
    std::stop_callback end_accept(stop, [raw] { raw->server->stop(); });
    raw->server->listen_after_bind();
  });
  // stop() only interrupts a server that is already in its accept loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      impl->thread.request_stop();
      impl->thread.join();
      return fail("start HTTP server: accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The accept loop makes its pool once running: a test may fork as soon as
  // this returns, so every pool thread must be started and waiting by then.
  bool pool_ready = false;
  {
    std::unique_lock lock(impl->mutex);
    pool_ready = impl->idle.wait_until(lock, deadline, [&] { return impl->pool_ready; });
  }
  if (!pool_ready) {
    impl->thread.request_stop();
    impl->thread.join();
    return fail("start HTTP server: its threads did not start");
  }

  std::unique_ptr<HttpsServer> out(new HttpsServer(std::move(impl)));
  out->port_ = static_cast<uint16_t>(port);
  return out;
}

void HttpsServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->thread.request_stop();
  impl_->thread.join();
}

void HttpsServer::handle(const std::string& method, const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

std::string HttpsServer::base_url() const {
  return (impl_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                [&](const HttpRequest& r) { return r.path == path; }));
}

void HttpsServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

bool HttpsServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool HttpsServer::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, timeout, [&] { return impl_->pool_ready && impl_->serving == 0; });
}

const TestCa& HttpsServer::ca() const {
  return impl_->ca;
}
std::filesystem::path HttpsServer::ca_cert_path() const {
  return impl_->files.path() / "ca.crt";
}
std::filesystem::path HttpsServer::client_cert_path() const {
  return impl_->files.path() / "client.crt";
}
std::filesystem::path HttpsServer::client_key_path() const {
  return impl_->files.path() / "client.key";
}

}  // namespace zorvik::testing
