#include "transport/http_polling_transport.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/owned_thread.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "transport/message_json.hpp"
#include "transport/topic.hpp"

namespace zorvik_core::transport {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;

namespace {
constexpr std::string_view kLogTarget = "zorvik_core::transport::http";
}

// What the polling thread shares with the transport.
struct HttpPollingTransport::Shared {
  std::shared_ptr<http::HttpClient> client;
  std::atomic<bool> connected{false};
  std::atomic<bool> closed{false};
  // The server keeps what is not polled: nothing is taken while held.
  std::atomic<bool> held{false};

  std::mutex subs_mu;
  std::vector<std::pair<std::string, MessageHandler>> subscriptions;
  std::mutex connect_mu;
  std::vector<ConnectHandler> connect_handlers;
  std::mutex disconnect_mu;
  std::vector<DisconnectHandler> disconnect_handlers;

  // The pause between two polls; a stop request cuts it short.
  std::mutex wake_mu;
  std::condition_variable_any wake;

  // A 2xx response to `method` on `url`, or why not. Without `want_body` the
  // response body is neither kept nor checked.
  Result<http::HttpResponse> exchange(std::string_view method, const std::string& url, bool want_body,
                                      std::string_view body = {}, std::string_view content_type = {}) const {
    http::HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    request.content_type = content_type;
    if (!want_body) request.body_limit = 0;
    auto response = client->send(request);
    if (!response) return fail(std::move(response.error()).context(fmt::format("{} {}", method, url)));
    if (response->status < 200 || response->status > 299)
      return fail(fmt::format("{} {}: HTTP status {}", method, url, response->status));
    if (want_body && response->body_error)
      return fail(
          std::move(*response->body_error).context(fmt::format("read the response body of {} {}", method, url)));
    return response;
  }

  void poll_loop(const std::stop_token& stop, const std::string& inbound_url, std::chrono::nanoseconds interval) {
    while (connected.load()) {
      if (closed.load() || stop.stop_requested()) return;
      // A release ends the pause of a turn that skipped its poll.
      const bool skipped = held.load();
      if (!skipped) poll_once(inbound_url);
      std::unique_lock lock(wake_mu);
      wake.wait_for(lock, stop, interval, [&] { return closed.load() || (skipped && !held.load()); });
    }
  }

  void poll_once(const std::string& inbound_url) {
    auto messages = [&]() -> Result<std::vector<TransportMessage>> {
      auto response = ZV_TRY(exchange("GET", inbound_url, true));
      return ZV_TRY_CTX(messages_from_json(response.body), "decode the messages polled from " + inbound_url);
    }();
    if (!messages) {
      std::vector<DisconnectHandler> handlers;
      {
        std::lock_guard l(disconnect_mu);
        handlers = disconnect_handlers;
      }
      Error reason(messages.error().render());
      for (const auto& h : handlers) guarded("disconnect", [&] { (*h)(reason); });
      return;
    }
    std::vector<std::pair<std::string, MessageHandler>> subs;
    {
      std::lock_guard l(subs_mu);
      subs = subscriptions;
    }
    for (const auto& m : *messages) {
      for (const auto& [filter, handler] : subs) {
        if (!topic::mqtt_filter_matches(filter, m.topic)) continue;
        std::string topic = m.topic;
        std::string payload = m.payload;
        guarded(m.topic, [&] { (*handler)(topic, payload); });
      }
    }
  }

  // A handler that throws must not end the polling thread (or the process).
  // It may throw for every message of a flood: the warning is rate-limited.
  template <class F>
  static void guarded(std::string_view what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      zorvik::log::warn_repeated(kLogTarget, std::string(what) + "\n" + e.what(), "http transport handler failed",
                                 {{"topic", std::string(what)}, {"error", e.what()}});
    } catch (...) {
      zorvik::log::warn_repeated(kLogTarget, what, "http transport handler failed", {{"topic", std::string(what)}});
    }
  }
};

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

HttpPollingTransport::HttpPollingTransport(std::string base_url, std::string device_id,
                                           std::chrono::nanoseconds poll_interval, std::shared_ptr<Shared> shared)
    : base_url_(std::move(base_url)),
      device_id_(std::move(device_id)),
      poll_interval_(poll_interval),
      shared_(std::move(shared)) {}

HttpPollingTransport::~HttpPollingTransport() {
  shared_->closed = true;
  shared_->connected = false;
  stop_worker();
  // Destroyed by a handler on the polling thread: that thread cannot wait
  // for itself and ends on its own; it holds only the shared state.
  zorvik::let_go_if_current(worker_);
}

Result<std::unique_ptr<HttpPollingTransport>> HttpPollingTransport::create(std::string_view device_id,
                                                                           std::string_view base_url,
                                                                           std::chrono::nanoseconds poll_interval,
                                                                           std::chrono::nanoseconds timeout,
                                                                           const TlsConnectionConfig& tls) {
  if (zorvik::trim(device_id).empty()) return fail("device id is required for http transport");
  if (zorvik::trim(base_url).empty()) return fail("http transport base_url is required");

  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Managed configuration and service control arrive this way, so the peer
  // must be authenticated unless it is this machine.
  auto parts = http::parse_url(base);
  if (!parts) return fail(std::move(parts.error()).context("invalid http transport base_url " + zorvik::quoted(base)));
  bool https = parts->scheme == "https";
  bool local_http = parts->scheme == "http" && http::is_loopback_host(parts->host);
  if (!https && !local_http)
    return fail(fmt::format(
        "http transport base_url {} must use https:// (plain http:// is accepted only for loopback addresses)",
        zorvik::quoted(base)));

  http::HttpClientOptions options;
  options.timeout = timeout;
  options.tls = tls;
  auto shared = std::make_shared<Shared>();
  shared->client = ZV_TRY(http::HttpClient::create(options));
  return std::unique_ptr<HttpPollingTransport>(
      new HttpPollingTransport(std::move(base), std::string(device_id), poll_interval, std::move(shared)));
}

std::string HttpPollingTransport::endpoint(std::string_view suffix) const {
  return base_url_ + "/api/devices/" + percent_encode(device_id_) + "/" + std::string(suffix);
}

std::chrono::nanoseconds HttpPollingTransport::request_timeout() const {
  return shared_->client->timeout();
}

Status HttpPollingTransport::connect() {
  if (shared_->closed.load()) return fail("transport closed");
  if (shared_->connected.exchange(true)) return {};
  if (auto probe = shared_->exchange("GET", endpoint("outbound"), false); !probe) {
    shared_->connected = false;
    return fail(std::move(probe.error()));
  }

  std::vector<ConnectHandler> handlers;
  {
    std::lock_guard l(shared_->connect_mu);
    handlers = shared_->connect_handlers;
  }
  for (const auto& h : handlers) (*h)();
  if (!shared_->connected.load()) return {};

  std::jthread thread;
  try {
    thread = std::jthread([shared = shared_, url = endpoint("inbound"), interval = poll_interval_](
                              std::stop_token stop) { shared->poll_loop(stop, url, interval); });
  } catch (const std::system_error& e) {
    shared_->connected = false;
    return fail(Error(e.what()).context("start the http polling thread"));
  }
  std::jthread previous;
  {
    std::lock_guard l(worker_mu_);
    previous = std::exchange(worker_, std::move(thread));
  }
  finishing_.keep(zorvik::stop_and_join(std::move(previous)));
  // A `close` that ran meanwhile may have looked at the slot before this thread was in it.
  if (shared_->closed.load()) stop_worker();
  return {};
}

void HttpPollingTransport::stop_worker() {
  std::jthread worker;
  {
    std::lock_guard l(worker_mu_);
    worker = std::move(worker_);
  }
  // A handler on the polling thread may close the transport; that thread is
  // kept and joined later rather than waiting for itself.
  finishing_.keep(zorvik::stop_and_join(std::move(worker)));
}

Status HttpPollingTransport::close() {
  shared_->closed = true;
  shared_->connected = false;
  stop_worker();
  // A closed transport never delivers again: its handlers, and the services
  // they keep alive (which often hold this transport), are let go. The
  // polling thread works on copies, so a handler may be the caller.
  std::vector<std::pair<std::string, MessageHandler>> subscriptions;
  std::vector<ConnectHandler> connects;
  std::vector<DisconnectHandler> disconnects;
  {
    std::lock_guard l(shared_->subs_mu);
    subscriptions.swap(shared_->subscriptions);
  }
  {
    std::lock_guard l(shared_->connect_mu);
    connects.swap(shared_->connect_handlers);
  }
  {
    std::lock_guard l(shared_->disconnect_mu);
    disconnects.swap(shared_->disconnect_handlers);
  }
  return {};
}

Status HttpPollingTransport::publish(std::string_view topic, std::string_view payload) {
  if (!shared_->connected.load()) return fail("transport not connected");
  std::string body = message_to_json(TransportMessage{std::string(topic), std::string(payload), 1});
  auto response = shared_->exchange("POST", endpoint("outbound"), false, body, "application/json");
  if (!response) return fail(std::move(response.error()));
  return {};
}

Status HttpPollingTransport::publish_confirmed(std::string_view topic, std::string_view payload,
                                               std::chrono::nanoseconds) {
  return publish(topic, payload);
}

Status HttpPollingTransport::subscribe(std::string_view topic, MessageHandler handler) {
  std::lock_guard l(shared_->subs_mu);
  shared_->subscriptions.emplace_back(std::string(topic), std::move(handler));
  return {};
}

Status HttpPollingTransport::unsubscribe(std::string_view topic) {
  std::lock_guard l(shared_->subs_mu);
  std::erase_if(shared_->subscriptions, [&](const auto& s) { return s.first == topic; });
  return {};
}

void HttpPollingTransport::hold_deliveries() {
  shared_->held = true;
}

void HttpPollingTransport::release_deliveries() {
  {
    std::lock_guard l(shared_->wake_mu);
    shared_->held = false;
  }
  shared_->wake.notify_all();
}

void HttpPollingTransport::on_connect(ConnectHandler handler) {
  std::lock_guard l(shared_->connect_mu);
  shared_->connect_handlers.push_back(std::move(handler));
}

void HttpPollingTransport::on_disconnect(DisconnectHandler handler) {
  std::lock_guard l(shared_->disconnect_mu);
  shared_->disconnect_handlers.push_back(std::move(handler));
}

bool HttpPollingTransport::is_connected() const {
  return shared_->connected.load();
}

}  // namespace zorvik_core::transport
