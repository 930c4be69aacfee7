#include "transport/mqtt_transport.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/owned_thread.hpp"
#include "common/text.hpp"
#include "keystore/device.hpp"
#include "keystore/signer.hpp"
#include "transport/broker_url.hpp"
#include "transport/inflight_outbox.hpp"

namespace zorvik_core::transport {

using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr const char* kNotConnected = "transport not connected";
// From this size a confirmed publish lends its payload to the client, which
// writes it from the caller's memory; smaller ones are copied with their packet.
constexpr std::size_t kLendPayloadFrom = 4 * 1024;

// Any scheme; only an explicitly written port is reported.
Result<BrokerUrl> parse_url(std::string_view url) {
  auto parts = parse_broker_url(url);
  if (!parts) return zorvik::fail(std::move(parts.error()).context("invalid URL " + zorvik::quoted(url)));
  return parts;
}

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool blank(std::string_view text) {
  return zorvik::trim(text).empty();
}

std::string invalid_scheme(std::string_view scheme, std::string_view url) {
  return "invalid scheme " + zorvik::quoted(scheme) + " in " + zorvik::quoted(url) +
         " — use tcp://, ssl://, tls://, ws://, or wss://";
}

std::string openssl_error_text() {
  using namespace zorvik::ossl;
  return take_error(Queued::oldest, Form::full);
}

}  // namespace

// --- URL rules ----------------------------------------------------------------

Status validate_mqtt_url(std::string_view url) {
  auto u = ZV_TRY(parse_url(url));
  static constexpr std::string_view kSchemes[] = {"tcp", "mqtt", "ssl", "tls", "mqtts", "ws", "wss", "quic"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), u.scheme) == std::end(kSchemes))
    return zorvik::fail(invalid_scheme(u.scheme, url));
  if (!u.port)
    return zorvik::fail("missing port in " + zorvik::quoted(url) + " — use e.g. ssl://host:8883 or tcp://host:1883");
  return {};
}

bool is_quic_broker_url(std::string_view url) {
  auto u = parse_url(url);
  return u && u->scheme == "quic";
}

Status validate_quic_url(std::string_view url) {
  auto u = ZV_TRY(parse_url(url));
  if (u.scheme != "quic")
    return zorvik::fail("invalid scheme " + zorvik::quoted(u.scheme) + " in " + zorvik::quoted(url) +
                        " — use quic://host:port");
  if (!u.port) return zorvik::fail("missing port in " + zorvik::quoted(url) + " — use e.g. quic://host:14567");
  if (u.host.empty()) return zorvik::fail("quic broker URL missing host");
  return {};
}

Status configure_quic_transport(std::string_view url, const TlsConnectionConfig& tls) {
  if (!is_quic_broker_url(url)) return {};
  ZV_TRY(validate_quic_url(url));
  if (blank(tls.ca_cert_path) && blank(tls.client_cert_path) && blank(tls.client_key_path))
    return zorvik::fail("quic:// requires TLS configuration (CA and/or client certificate material)");
  return {};
}

// --- TLS ------------------------------------------------------------------------

Result<TlsPemMaterial> load_tls_pem_material(const TlsConnectionConfig& tls) {
  TlsPemMaterial out;
  if (!blank(tls.ca_cert_path))
    out.ca_pem = ZV_TRY_CTX(zorvik::read_file(tls.ca_cert_path), "read CA cert " + tls.ca_cert_path);
  if (!blank(tls.client_cert_path) && !blank(tls.client_key_path)) {
    auto cert = ZV_TRY_CTX(zorvik::read_file(tls.client_cert_path), "read client cert " + tls.client_cert_path);
    auto key = ZV_TRY_CTX(zorvik::read_file(tls.client_key_path), "read client key " + tls.client_key_path);
    out.client = std::pair(std::move(cert), std::move(key));
  }
  return out;
}

ClientIdentityResolver key_store_identity_resolver() {
  return [](std::string_view cert_path, std::string_view key_path) -> Result<ResolvedClientIdentity> {
    auto found = ZV_TRY(keystore::device::resolve_client_identity(cert_path, key_path));
    if (!found || !found->handle) return ResolvedClientIdentity{};
    return ResolvedClientIdentity{true, std::move(found->cert_pem), std::move(found->handle)};
  };
}

std::size_t mqtt_max_packet_size(std::size_t max_payload_bytes) {
  return std::max<std::size_t>(max_payload_bytes, 1'048'576) + 1'024;
}

Result<mqtt::TlsOptions> hardware_client_config(std::string_view ca_pem, const ResolvedClientIdentity& identity) {
  if (ca_pem.empty())
    return zorvik::fail("a hardware-backed device key needs connection.mqtt.tls.ca_cert_path set, so the" +
                        std::string(14, ' ') + "broker is verified against the same CA the rest of the device uses");
  ERR_clear_error();
  zorvik::ossl::X509StorePtr store(X509_STORE_new());
  if (!store) return zorvik::fail("out of memory");
  auto blocks = zorvik::ossl::pem_blocks(ca_pem);
  if (!blocks)
    return zorvik::fail(Error(openssl_error_text()).context("parse a certificate from the broker CA bundle"));
  int added = 0;
  for (const auto& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    zorvik::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert)
      return zorvik::fail(Error(openssl_error_text()).context("parse a certificate from the broker CA bundle"));
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
      return zorvik::fail(Error(openssl_error_text()).context("add a broker CA certificate to the root store"));
    ++added;
  }
  if (added == 0) return zorvik::fail("the broker CA bundle contained no certificates");

  auto resolver = ZV_TRY_CTX(keystore::DeviceCertResolver::create(identity.cert_pem, identity.key),
                             "build the hardware-backed client certificate resolver");

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return zorvik::fail(Error(openssl_error_text()).context("build the TLS client configuration"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return zorvik::fail(Error(openssl_error_text()).context("configure TLS protocol versions"));
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ZV_TRY_CTX(resolver.configure(ctx.get()), "build the hardware-backed client certificate resolver");
  mqtt::TlsOptions out;
  out.ssl_context = std::move(ctx);
  return out;
}

Result<mqtt::TlsOptions> build_secure_transport(const TlsConnectionConfig& tls,
                                                const ClientIdentityResolver& resolver) {
  std::string ca;
  if (!blank(tls.ca_cert_path))
    ca = ZV_TRY_CTX(zorvik::read_file(tls.ca_cert_path), "read CA cert " + tls.ca_cert_path);
  auto identity = ZV_TRY(resolver(tls.client_cert_path, tls.client_key_path));
  if (identity.hardware_backed) return hardware_client_config(ca, identity);
  auto material = ZV_TRY(load_tls_pem_material(tls));
  mqtt::TlsOptions out;  // nothing set: the system's trusted roots
  out.ca_pem = std::move(material.ca_pem);
  if (material.client) {
    out.client_cert_chain_pem = std::move(material.client->first);
    out.client_key_pem = std::move(material.client->second);
  }
  return out;
}

Result<mqtt::ClientOptions> build_client_options(const MqttTransportConfig& config,
                                                 const ClientIdentityResolver& resolver) {
  const auto& url = config.broker_url;
  auto u = ZV_TRY(parse_url(url));
  if (u.host.empty()) return zorvik::fail("mqtt broker URL missing host");
  mqtt::ClientOptions o;
  o.client_id = config.client_id;
  o.keep_alive = std::chrono::duration_cast<std::chrono::seconds>(config.keep_alive);
  o.clean_session = config.clean_session;
  o.request_capacity = 64;
  o.max_packet_size = mqtt_max_packet_size(config.max_payload_bytes);
  if (!blank(config.username)) {
    o.username = config.username;
    o.password = config.password;
  }
  o.stream.host = bare_host(u.host);
  o.stream.port = u.port.value_or(0);
  const auto& s = u.scheme;
  if (s == "tcp" || s == "mqtt") {
    o.stream.kind = mqtt::StreamKind::tcp;
  } else if (s == "ws") {
    o.stream.kind = mqtt::StreamKind::websocket;
  } else if (s == "ssl" || s == "tls" || s == "mqtts" || s == "wss") {
    o.stream.kind = s == "wss" ? mqtt::StreamKind::secure_websocket : mqtt::StreamKind::tls;
    o.stream.tls = ZV_TRY(build_secure_transport(config.tls, resolver));
  } else {
    return zorvik::fail(invalid_scheme(s, url));
  }
  return o;
}

// --- MqttTransport --------------------------------------------------------------

struct MqttTransport::State {
  MqttTransportConfig config;
  std::shared_ptr<MqttShared> shared = std::make_shared<MqttShared>();
  QuicSessionDriver quic_driver = default_quic_session_driver();
  ClientIdentityResolver resolver = key_store_identity_resolver();

  // Runtime state. Lock order: runtime_mu, then the slot's lock.
  mutable std::mutex runtime_mu;
  std::shared_ptr<ClientSlot> slot = std::make_shared<ClientSlot>();
  std::optional<std::jthread> worker;
  std::shared_ptr<WorkerRecord> record;
  // A dispatcher whose own handler stopped the transport: it ends once that
  // handler returns and is joined at the next stop or at destruction.
  zorvik::KeptThread finishing_dispatcher;
};

MqttTransport::MqttTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
MqttTransport::MqttTransport(MqttTransport&&) noexcept = default;
MqttTransport& MqttTransport::operator=(MqttTransport&& other) noexcept {
  if (this != &other) {
    retire();
    state_ = std::move(other.state_);
  }
  return *this;
}

MqttTransport::~MqttTransport() {
  retire();
}

void MqttTransport::retire() {
  if (!state_) return;
  (void)shutdown_worker();
  // Destroyed by a handler on that dispatcher, the kept thread is let go: it
  // holds only what the worker shared with it.
  state_.reset();
}

Result<MqttTransport> MqttTransport::create(std::string_view broker_url, std::string_view client_id,
                                            std::string_view username, std::string_view password,
                                            std::chrono::nanoseconds keep_alive, bool clean_session,
                                            TlsConnectionConfig tls, std::size_t max_payload_bytes) {
  auto state = std::make_unique<State>();
  auto& c = state->config;
  if (is_quic_broker_url(broker_url)) {
    ZV_TRY(validate_quic_url(broker_url));
    auto u = ZV_TRY(parse_url(broker_url));
    if (u.host.empty()) return zorvik::fail("quic broker URL missing host");
    c.quic_broker_url = std::string(broker_url);
    c.broker_url = "ssl://" + u.host + ":8883";
  } else {
    ZV_TRY(validate_mqtt_url(broker_url));
    c.broker_url = std::string(broker_url);
  }
  if (blank(client_id)) return zorvik::fail("mqtt client_id is required");
  c.client_id = std::string(client_id);
  c.username = std::string(username);
  c.password = std::string(password);
  c.tls = std::move(tls);
  c.keep_alive = keep_alive;
  c.clean_session = clean_session;
  c.max_payload_bytes = max_payload_bytes;
  state->shared->max_payload_bytes = max_payload_bytes;
  state->shared->persistent_session = !clean_session;
  return MqttTransport(std::move(state));
}

Result<MqttTransport> MqttTransport::quic_first() && {
  auto& c = state_->config;
  if (c.quic_broker_url) return std::move(*this);
  auto u = ZV_TRY(parse_url(c.broker_url));
  if ((u.scheme == "mqtts" || u.scheme == "ssl" || u.scheme == "tls") && !u.host.empty() && u.port) {
    auto quic = "quic://" + u.host + ":" + std::to_string(*u.port);
    ZV_TRY(validate_quic_url(quic));
    c.quic_broker_url = std::move(quic);
  }
  return std::move(*this);
}

const MqttTransportConfig& MqttTransport::config() const {
  return state_->config;
}

HealthState MqttTransport::health() const {
  std::lock_guard lock(state_->shared->health.mu);
  return state_->shared->health.state;
}

void MqttTransport::set_quic_session_driver(QuicSessionDriver driver) {
  state_->quic_driver = std::move(driver);
}
void MqttTransport::set_client_identity_resolver(ClientIdentityResolver resolver) {
  state_->resolver = std::move(resolver);
}

Status MqttTransport::connect() {
  auto& st = *state_;
  if (st.shared->closed) return zorvik::fail("transport closed");
  std::lock_guard lock(st.runtime_mu);
  if (st.worker) return {};
  const auto& c = st.config;
  std::optional<QuicSessionConfig> quic;
  if (c.quic_broker_url) {
    ZV_TRY(configure_quic_transport(*c.quic_broker_url, c.tls));
    quic = QuicSessionConfig{*c.quic_broker_url, c.client_id,     c.username, c.password,
                             c.keep_alive,       c.clean_session, c.tls};
  }
  auto options = ZV_TRY(build_client_options(c, st.resolver));

  auto slot = std::make_shared<ClientSlot>();
  auto stop = std::make_shared<std::atomic<bool>>(false);  // for the QUIC driver
  auto record = std::make_shared<WorkerRecord>();
  SessionWorkerArgs args{std::move(options), std::move(quic), c.keep_alive, st.shared, slot, stop, record,
                         st.quic_driver};
  try {
    st.worker.emplace(mqtt_session_loop, std::move(args));
  } catch (const std::exception& e) {
    return zorvik::fail(Error(e.what()).context("start the mqtt session worker"));
  }
  st.slot = std::move(slot);
  st.record = std::move(record);
  return {};
}

Status MqttTransport::close() {
  auto& sh = *state_->shared;
  sh.closed = true;
  Status stopped = shutdown_worker();
  // A closed transport never delivers again: its handlers, and the services
  // they keep alive (which often hold this transport), are let go.
  std::map<std::string, std::vector<MessageHandler>> subscriptions;
  std::vector<ConnectHandler> connects;
  std::vector<DisconnectHandler> disconnects;
  {
    std::lock_guard lock(sh.subscriptions_mu);
    subscriptions.swap(sh.subscriptions);
  }
  {
    std::lock_guard lock(sh.connect_mu);
    connects.swap(sh.connect_handlers);
  }
  {
    std::lock_guard lock(sh.disconnect_mu);
    disconnects.swap(sh.disconnect_handlers);
  }
  return stopped;
}

Status MqttTransport::shutdown_worker() {
  auto& st = *state_;
  std::shared_ptr<WorkerRecord> record;
  {
    std::lock_guard lock(st.runtime_mu);
    st.shared->connected = false;
    if (st.worker) st.worker->request_stop();
    std::optional<LiveClient> live;
    {
      std::lock_guard slot_lock(st.slot->mu);
      live = std::exchange(st.slot->client, std::nullopt);
    }
    if (live) {
      if (auto* client = std::get_if<mqtt::Client>(&*live))
        (void)client->disconnect();
      else
        (void)std::get<std::shared_ptr<QuicMqttClient>>(*live)->disconnect();
    }
    if (st.worker) {
      st.worker->join();
      st.worker.reset();
    }
    record = std::exchange(st.record, nullptr);
  }
  if (!record) return {};
  // The dispatcher ends once the worker dropped its queue. It is waited for
  // outside the runtime lock, so a handler may still call into the transport;
  // when a handler itself stops the transport, its thread is kept and joined
  // at the next stop or at destruction.
  std::optional<std::jthread> dispatcher;
  {
    std::lock_guard lock(record->dispatcher_mu);
    dispatcher = std::exchange(record->dispatcher, std::nullopt);
  }
  if (dispatcher && dispatcher->get_id() != std::this_thread::get_id()) {
    dispatcher->join();
    dispatcher.reset();
  }
  st.finishing_dispatcher.keep(dispatcher ? std::move(*dispatcher) : std::jthread());
  if (record->panicked) return zorvik::fail("mqtt worker thread panicked");
  return {};
}

Status MqttTransport::reload_tls() {
  bool had_worker;
  {
    std::lock_guard lock(state_->runtime_mu);
    had_worker = state_->worker.has_value();
  }
  ZV_TRY(shutdown_worker());
  if (had_worker && !state_->shared->closed) return connect();
  return {};
}

std::optional<LiveClient> MqttTransport::live_client() const {
  std::lock_guard lock(state_->runtime_mu);
  std::lock_guard slot_lock(state_->slot->mu);
  return state_->slot->client;
}

Status MqttTransport::publish(std::string_view topic, std::string_view payload) {
  if (!state_->shared->connected) return zorvik::fail(kNotConnected);
  auto live = live_client();
  if (!live) return zorvik::fail(kNotConnected);
  if (auto* quic = std::get_if<std::shared_ptr<QuicMqttClient>>(&*live)) {
    if (auto s = (*quic)->publish(topic, payload, std::nullopt); !s)
      return zorvik::fail("publish " + std::string(topic) + ": " + s.error().render());
    return {};
  }
  return state_->shared->outbox.publish_with(std::nullopt, std::get<mqtt::Client>(*live), topic, payload);
}

Status MqttTransport::publish_confirmed(std::string_view topic, std::string_view payload,
                                        std::chrono::nanoseconds timeout) {
  if (!state_->shared->connected) return zorvik::fail(kNotConnected);
  auto live = live_client();
  if (!live) return zorvik::fail(kNotConnected);
  auto [waiter, receiver] = mqtt_outbox::publish_channel();
  // The caller's payload stays put until this returns: a lent payload is
  // reclaimed first, so the client keeps a copy only if it still needs one.
  std::shared_ptr<mqtt::PayloadLoan> loan;
  struct Reclaim {
    std::shared_ptr<mqtt::PayloadLoan>& loan;
    ~Reclaim() {
      if (loan) loan->reclaim();
    }
  } reclaim{loan};
  if (auto* quic = std::get_if<std::shared_ptr<QuicMqttClient>>(&*live)) {
    if (auto s = (*quic)->publish(topic, payload, std::move(waiter)); !s)
      return zorvik::fail("publish " + std::string(topic) + ": " + s.error().render());
  } else if (payload.size() >= kLendPayloadFrom) {
    loan = std::make_shared<mqtt::PayloadLoan>(payload);
    ZV_TRY(state_->shared->outbox.publish_with(std::move(waiter), std::get<mqtt::Client>(*live), topic, loan));
  } else {
    ZV_TRY(state_->shared->outbox.publish_with(std::move(waiter), std::get<mqtt::Client>(*live), topic, payload));
  }
  auto outcome = receiver.wait_for(timeout);
  using Kind = mqtt_outbox::PublishOutcome::Kind;
  switch (outcome.kind) {
    case Kind::acknowledged:
      return {};
    case Kind::failed:
      return zorvik::fail("publish " + std::string(topic) + " was not acknowledged: " + outcome.reason);
    case Kind::dropped:
    case Kind::timed_out:
      break;
  }
  return zorvik::fail("publish " + std::string(topic) + " timed out after " + zorvik::format_duration(timeout) +
                      " waiting for PUBACK");
}

Status MqttTransport::subscribe(std::string_view topic, MessageHandler handler) {
  auto& sh = *state_->shared;
  if (sh.closed) return zorvik::fail("transport closed");
  bool had_handlers;
  {
    std::lock_guard lock(sh.subscriptions_mu);
    auto& list = sh.subscriptions[std::string(topic)];
    had_handlers = !list.empty();
    list.push_back(std::move(handler));
  }
  if (had_handlers || !sh.connected) return {};
  auto live = live_client();
  if (!live) return {};
  if (auto* quic = std::get_if<std::shared_ptr<QuicMqttClient>>(&*live)) {
    if (auto s = (*quic)->subscribe(topic); !s)
      return zorvik::fail("subscribe " + std::string(topic) + ": " + s.error().render());
    return {};
  }
  mqtt_trace("SUBSCRIBE " + std::string(topic));
  return sh.outbox.subscribe_with(topic, std::get<mqtt::Client>(*live));
}

Status MqttTransport::unsubscribe(std::string_view topic) {
  auto& sh = *state_->shared;
  bool present;
  {
    std::lock_guard lock(sh.subscriptions_mu);
    present = sh.subscriptions.erase(std::string(topic)) > 0;
  }
  if (!present || !sh.connected) return {};
  // The start or stop of a session the broker keeps: what it keeps
  // subscribed there is what the next start needs.
  if (sh.persistent_session && deliveries_held(sh)) return {};
  auto live = live_client();
  if (!live) return {};
  Status s;
  if (auto* quic = std::get_if<std::shared_ptr<QuicMqttClient>>(&*live))
    s = (*quic)->unsubscribe(topic);
  else
    s = std::get<mqtt::Client>(*live).unsubscribe(std::string(topic));  // may wait for queue room
  if (!s) return zorvik::fail("unsubscribe " + std::string(topic) + ": " + s.error().render());
  return {};
}

void MqttTransport::hold_deliveries() {
  transport::hold_deliveries(*state_->shared);
}

void MqttTransport::release_deliveries() {
  transport::release_deliveries(*state_->shared);
}

void MqttTransport::on_connect(ConnectHandler handler) {
  auto& sh = *state_->shared;
  bool call_now;
  {
    std::lock_guard lock(sh.connect_mu);
    call_now = sh.connected;
    sh.connect_handlers.push_back(handler);
  }
  if (call_now) (*handler)();
}

void MqttTransport::on_disconnect(DisconnectHandler handler) {
  std::lock_guard lock(state_->shared->disconnect_mu);
  state_->shared->disconnect_handlers.push_back(std::move(handler));
}

bool MqttTransport::is_connected() const {
  return state_->shared->connected;
}

}  // namespace zorvik_core::transport
