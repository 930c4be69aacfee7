#include "transport/mqtt_quic.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "keystore/device.hpp"
#include "transport/broker_url.hpp"
#include "transport/mqtt/codec.hpp"
#include "transport/mqtt_transport.hpp"
#include "transport/topic.hpp"

namespace zorvik_core::transport {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "zorvik_core::transport::mqtt_quic";
constexpr const char* kQuicSessionEnded = "quic mqtt session ended";
constexpr const char* kNotAcknowledged = "mqtt session ended before the broker acknowledged this message";
constexpr const char* kNoTlsMaterial = "quic:// requires TLS configuration (CA and/or client certificate material)";
constexpr const char* kClientCertWithoutCa =
    "this device presents a client certificate but no CA certificate was loaded (connection.mqtt.tls.ca_cert_path is "
    "empty or unreadable). Refusing to fall back to the public WebPKI roots for a private-CA mTLS broker connection";

bool blank(std::string_view text) {
  return zorvik::trim(text).empty();
}

// --- PEM ----------------------------------------------------------------------

using zorvik::ossl::PemBlock;

// Every PEM block of `pem`, in order; a block that does not decode fails.
Result<std::vector<PemBlock>> pem_blocks(std::string_view pem) {
  auto blocks = zorvik::ossl::pem_blocks(pem);
  if (!blocks) return fail(zorvik::ossl::take_error(zorvik::ossl::Queued::oldest, zorvik::ossl::Form::reason));
  return std::move(*blocks);
}

bool parses_as_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  zorvik::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert != nullptr;
}

std::string pem_text(const PemBlock& block) {
  zorvik::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), block.label.c_str(), "", reinterpret_cast<const unsigned char*>(block.der.data()),
                static_cast<long>(block.der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

// --- TLS --------------------------------------------------------------------------

Result<QuicTlsConfig> build_quic_tls_config(const TlsConnectionConfig& tls) {
  auto identity = ZV_TRY(keystore::device::resolve_client_identity(tls.client_cert_path, tls.client_key_path));

  QuicTlsConfig out;
  if (!blank(tls.ca_cert_path)) {
    auto ca = ZV_TRY_CTX(zorvik::read_file(tls.ca_cert_path), "read CA cert " + tls.ca_cert_path);
    auto blocks = ZV_TRY_CTX(pem_blocks(ca), "parse CA certificates");
    bool any = false;
    for (auto& b : blocks) {
      if (b.label != "CERTIFICATE") continue;
      any = true;
      if (parses_as_certificate(b.der)) out.trust_anchors_der.push_back(std::move(b.der));
    }
    if (!any) return fail("no valid CA certificate in chain");
  }
  if (out.trust_anchors_der.empty()) return fail(identity ? kClientCertWithoutCa : kNoTlsMaterial);

  if (identity) {
    auto chain = ZV_TRY_CTX(pem_blocks(identity->cert_pem), "parse client certificate");
    for (auto& b : chain)
      if (b.label == "CERTIFICATE") out.client_chain_der.push_back(std::move(b.der));
    if (out.client_chain_der.empty()) return fail("no valid client certificate in chain");
    if (identity->handle) {
      out.client_key = identity->handle;
    } else {
      auto keys = ZV_TRY_CTX(pem_blocks(identity->key_pem.value_or("")), "client auth TLS config");
      for (const auto& b : keys) {
        if (b.label == "RSA PRIVATE KEY" || b.label == "PRIVATE KEY" || b.label == "EC PRIVATE KEY") {
          out.client_key_pem = pem_text(b);
          break;
        }
      }
      if (out.client_key_pem.empty()) return fail("no valid client private key in chain");
    }
  }
  out.alpn = {"mqtt"};
  return out;
}

// --- timers -------------------------------------------------------------------------

std::uint16_t quic_connect_keep_alive(std::chrono::nanoseconds keep_alive) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count();
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(secs, 0, 65'535));
}

std::chrono::nanoseconds quic_ping_interval(std::chrono::nanoseconds keep_alive) {
  auto half = keep_alive / 2;
  return half == std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(15s) : half;
}

std::chrono::nanoseconds quic_stall_timeout(std::chrono::nanoseconds keep_alive) {
  constexpr auto max = std::chrono::nanoseconds::max();
  auto stall = keep_alive > max / 3 ? max : 3 * keep_alive;
  return stall <= 15s ? std::chrono::nanoseconds(15s) : stall;
}

// --- the client handle ----------------------------------------------------------------

namespace {

struct Command {
  enum class Kind { publish, subscribe, unsubscribe, acknowledge, disconnect };
  Kind kind;
  std::string topic;  // or filter
  std::string payload;
  std::optional<mqtt_outbox::PublishWaiter> waiter;
  std::uint16_t packet_id = 0;
};

// The session's command queue: unbounded, many senders, one receiver.
struct CommandQueue {
  std::mutex mu;
  std::deque<Command> items;
  bool closed = false;
  std::function<void()> wake;

  Status push(Command c) {
    {
      std::lock_guard lock(mu);
      if (closed) return fail(kQuicSessionEnded);  // the command and its waiter are dropped
      items.push_back(std::move(c));
    }
    wake();
    return {};
  }
};

class QuicClientHandle final : public QuicMqttClient {
 public:
  explicit QuicClientHandle(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}

  Status publish(std::string_view topic, std::string_view payload,
                 std::optional<mqtt_outbox::PublishWaiter> waiter) override {
    return queue_->push({Command::Kind::publish, std::string(topic), std::string(payload), std::move(waiter)});
  }
  Status subscribe(std::string_view filter) override {
    return queue_->push({Command::Kind::subscribe, std::string(filter), {}, std::nullopt});
  }
  Status unsubscribe(std::string_view filter) override {
    return queue_->push({Command::Kind::unsubscribe, std::string(filter), {}, std::nullopt});
  }
  Status disconnect() override { return queue_->push({Command::Kind::disconnect, {}, {}, std::nullopt}); }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// --- the session ----------------------------------------------------------------------

std::string connack_name(mqtt::ConnectReturn code) {
  switch (code) {
    case mqtt::ConnectReturn::bad_protocol_version:
      return "RefusedProtocolVersion";
    case mqtt::ConnectReturn::identifier_rejected:
      return "BadClientId";
    case mqtt::ConnectReturn::server_unavailable:
      return "ServiceUnavailable";
    case mqtt::ConnectReturn::bad_credentials:
      return "BadUserNamePassword";
    case mqtt::ConnectReturn::not_authorized:
      return "NotAuthorized";
    case mqtt::ConnectReturn::accepted:
      break;
  }
  return fmt::format("Unknown({})", static_cast<int>(code));
}

struct SessionEnd {
  bool stopped = false;
  std::optional<Error> error;
};

class Session {
 public:
  Session(const QuicSessionConfig& config, QuicSessionContext& ctx)
      : cfg_(config), ctx_(ctx), shared_(*ctx.shared), decoder_(kQuicMaxPacket) {}

  bool came_up() const { return came_up_; }

  SessionEnd run() {
    auto end = body();
    finish();
    return end;
  }

 private:
  SessionEnd body() {
    const auto started = Clock::now();
    if (auto s = dial(started + kQuicDialTimeout); !s) return {false, std::move(s.error())};
    if (auto s = handshake(); !s) return {false, std::move(s.error())};
    if (auto s = resubscribe(); !s) return {false, std::move(s.error())};
    go_live();
    return serve();
  }

  // --- dial

  Status dial(Clock::time_point deadline) {
    ZV_TRY(validate_quic_url(cfg_.url));
    auto url = ZV_TRY(parse_broker_url(cfg_.url));
    std::string host = url.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port = *url.port;
    std::string where = fmt::format("{}:{}", url.host, port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rv = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rv != 0) return fail(Error(::gai_strerror(rv)).context("resolve quic broker host " + where));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    if (!found) return fail("no addresses for quic broker " + where);

    QuicDialRequest req;
    req.host = url.host;
    req.port = port;
    std::memcpy(&req.address, found->ai_addr, found->ai_addrlen);
    req.address_len = found->ai_addrlen;
    req.tls = ZV_TRY(build_quic_tls_config(cfg_.tls));
    req.deadline = deadline;
    auto conn = dial_quic_stream(std::move(req));
    if (!conn) {
      if (conn.error().code() == quic_dial_timeout_code())
        return fail("quic dial timed out after " + zorvik::format_duration(kQuicDialTimeout));
      return std::unexpected(std::move(conn.error()));
    }
    conn_ = std::move(*conn);
    return {};
  }

  // --- packets

  Status write_packet(const mqtt::Packet& packet) {
    std::string out;
    if (auto s = mqtt::encode(packet, out); !s) return fail("mqtt encode: " + s.error().render());
    if (out.size() > kQuicMaxPacket)
      return fail(fmt::format("mqtt encode: packet of {} bytes exceeds the {}-byte limit", out.size(), kQuicMaxPacket));
    if (auto s = conn_->write(out); !s) return fail(std::move(s.error()).context("write mqtt packet to quic stream"));
    return {};
  }

  // A PUBLISH at QoS 1 written from its parts, without building the packet first.
  Status write_publish(const std::string& topic, const std::string& payload, std::uint16_t packet_id) {
    if (auto s = mqtt::check_topic_name(topic); !s) return fail("mqtt encode: " + s.error().render());
    auto size = mqtt::publish_packet_size(topic, payload.size(), mqtt::QoS::at_least_once);
    if (size > kQuicMaxPacket)
      return fail(fmt::format("mqtt encode: packet of {} bytes exceeds the {}-byte limit", size, kQuicMaxPacket));
    head_.clear();
    mqtt::encode_publish_head(topic, payload.size(), mqtt::QoS::at_least_once, false, false, packet_id, head_);
    if (auto s = conn_->write(head_); !s) return fail(std::move(s.error()).context("write mqtt packet to quic stream"));
    if (auto s = conn_->write(payload); !s)
      return fail(std::move(s.error()).context("write mqtt packet to quic stream"));
    return {};
  }

  // Takes what arrived into the decoder. False once the connection failed
  // (its error is kept for after the packets that came before it).
  void take_input(Status ran) {
    std::string bytes;
    if (conn_->read(bytes)) eof_ = true;
    if (!bytes.empty()) decoder_.feed(bytes);
    if (!ran && !read_error_) read_error_ = Error(ran.error().render()).context("read mqtt packet from quic stream");
  }

  // The next packet already decoded from what arrived, none while more is
  // needed, or the error that ends the stream (after every packet before it).
  Result<std::optional<mqtt::Packet>> next_packet() {
    auto p = decoder_.next();
    if (!p) return fail("mqtt decode: " + p.error().render());
    if (*p) return p;
    if (read_error_) return std::unexpected(*read_error_);
    if (eof_) return fail("quic stream closed by the broker");
    return std::optional<mqtt::Packet>{};
  }

  // --- CONNECT and CONNACK

  Status handshake() {
    mqtt::Connect c;
    c.client_id = cfg_.client_id;
    c.keep_alive = quic_connect_keep_alive(cfg_.keep_alive);
    c.clean_session = cfg_.clean_session;
    if (!blank(cfg_.username)) {
      c.username = cfg_.username;
      c.password = cfg_.password;
    }
    ZV_TRY(write_packet(c));
    const auto deadline = Clock::now() + kQuicConnackTimeout;
    for (;;) {
      auto p = ZV_TRY(next_packet());
      if (p) {
        last_inbound_ = Clock::now();
        auto* ack = std::get_if<mqtt::Connack>(&*p);
        if (!ack) return fail("expected CONNACK, got " + mqtt::describe(*p));
        if (ack->code != mqtt::ConnectReturn::accepted)
          return fail("mqtt CONNACK rejected: " + connack_name(ack->code));
        break;
      }
      if (Clock::now() >= deadline) return fail("timed out waiting for mqtt connack over quic");
      take_input(conn_->run_until(deadline));
    }
    came_up_ = true;
    zorvik::log::info(kTarget, "mqtt session established over quic");
    std::lock_guard lock(shared_.health.mu);
    shared_.health.state.last_error.reset();
    return {};
  }

  Status resubscribe() {
    std::vector<std::string> filters;
    {
      std::lock_guard lock(shared_.subscriptions_mu);
      filters = topic::ordered_subscribe_topics(shared_.subscriptions);
    }
    for (auto& f : filters) {
      auto id = ids_.next();
      pending_subs_[id] = f;
      ZV_TRY(write_packet(mqtt::Subscribe{id, {{std::move(f), mqtt::QoS::at_least_once}}}));
    }
    return {};
  }

  void go_live() {
    queue_ = std::make_shared<CommandQueue>();
    queue_->wake = conn_->waker();
    {
      std::lock_guard lock(ctx_.slot->mu);
      ctx_.slot->client =
          LiveClient(std::static_pointer_cast<QuicMqttClient>(std::make_shared<QuicClientHandle>(queue_)));
    }
    std::vector<ConnectHandler> handlers;
    {
      std::lock_guard lock(shared_.connect_mu);
      shared_.connected = true;
      handlers = shared_.connect_handlers;
    }
    (void)ctx_.sender.send(AppConnected{std::move(handlers)});
  }

  // --- the live session

  SessionEnd serve() {
    const auto ping_interval = quic_ping_interval(cfg_.keep_alive);
    const auto stall_timeout = quic_stall_timeout(cfg_.keep_alive);
    auto now = Clock::now();
    last_inbound_ = now;
    last_ping_ = now;
    auto next_tick = now + kQuicTick;
    std::deque<Command> commands;
    for (;;) {
      take_input(conn_->run_until(next_tick));
      // Every source that is ready is served in the round, so none starves.
      for (;;) {
        auto p = next_packet();
        if (!p) return {false, std::move(p.error())};
        if (!*p) break;
        last_inbound_ = Clock::now();
        inbound(std::move(**p));
      }
      {
        std::lock_guard lock(queue_->mu);
        commands.swap(queue_->items);
      }
      while (!commands.empty()) {
        Command c = std::move(commands.front());
        commands.pop_front();
        if (c.kind == Command::Kind::disconnect) return disconnect_now();
        if (auto s = command(std::move(c)); !s) return {false, std::move(s.error())};
      }
      now = Clock::now();
      if (now < next_tick) continue;
      next_tick = now + kQuicTick;
      if (*ctx_.stop) return disconnect_now();
      auto quiet = now - last_inbound_;
      if (quiet > stall_timeout)
        return {false,
                Error("mqtt session stalled after " + zorvik::format_duration(quiet) + " without inbound traffic")};
      if (now - last_ping_ >= ping_interval) {
        last_ping_ = now;
        if (auto s = write_packet(mqtt::Pingreq{}); !s) return {false, std::move(s.error())};
      }
    }
  }

  SessionEnd disconnect_now() {
    if (auto s = write_packet(mqtt::Disconnect{}); !s) return {true, std::move(s.error())};
    return {true, std::nullopt};
  }

  void inbound(mqtt::Packet packet) {
    if (auto* pub = std::get_if<mqtt::Publish>(&packet)) return deliver(std::move(*pub));
    if (auto* ack = std::get_if<mqtt::Puback>(&packet)) {
      if (auto it = pending_publishes_.find(ack->packet_id); it != pending_publishes_.end()) {
        auto waiter = std::move(it->second);
        pending_publishes_.erase(it);
        std::move(waiter).acknowledge();
      }
      std::lock_guard lock(shared_.health.mu);
      shared_.health.state.last_puback = std::chrono::system_clock::now();
      return;
    }
    if (auto* sub = std::get_if<mqtt::Suback>(&packet)) return suback(*sub);
  }

  void deliver(mqtt::Publish pub) {
    if (pub.qos == mqtt::QoS::exactly_once) {
      zorvik::log::write_bare_line(
          fmt::format("PUBLISH_QOS2_UNSUPPORTED topic={} pkid={}: quic mqtt client has no QoS2 flow, message not acked",
                      pub.topic, pub.packet_id));
      return;
    }
    if (pub.dropped_size > 0) {
      // Acknowledged, so that the broker does not send it again; nobody sees it.
      zorvik::log::warn("zorvik_core::transport::mqtt", "dropped an incoming message larger than the packet limit",
                        {{"topic", pub.topic},
                         {"bytes", std::to_string(pub.dropped_size)},
                         {"limit", std::to_string(kQuicMaxPacket)}});
      if (pub.qos == mqtt::QoS::at_least_once) (void)write_packet(mqtt::Puback{pub.packet_id});
      return;
    }
    HeldPublish message{std::move(pub.topic), std::move(pub.payload), {}};
    if (pub.qos == mqtt::QoS::at_least_once) {
      // Runs on the dispatcher after the handlers; dropped once the session is gone.
      message.acknowledge = [weak = std::weak_ptr<CommandQueue>(queue_), id = pub.packet_id] {
        if (auto q = weak.lock()) (void)q->push({Command::Kind::acknowledge, {}, {}, std::nullopt, id});
      };
    }
    deliver_incoming(shared_, ctx_.sender, std::move(message));
  }

  void suback(const mqtt::Suback& ack) {
    std::string filter;
    if (auto it = pending_subs_.find(ack.packet_id); it != pending_subs_.end()) {
      filter = std::move(it->second);
      pending_subs_.erase(it);
    } else {
      filter = fmt::format("<unknown pkid {}>", ack.packet_id);
    }
    bool denied = false;
    for (auto code : ack.return_codes) denied |= code == mqtt::suback_failure;
    if (denied) return handle_denied_subscription(shared_.health, filter);
    bool cleared;
    {
      std::lock_guard lock(shared_.health.mu);
      cleared = shared_.health.state.refused.erase(filter) > 0;
    }
    if (cleared)
      zorvik::log::info(kTarget, "subscription to " + zorvik::quoted(filter) +
                                     " is now permitted by the broker; the earlier denial has cleared");
  }

  Status command(Command c) {
    switch (c.kind) {
      case Command::Kind::publish: {
        auto id = ids_.next();
        if (c.waiter) pending_publishes_.insert_or_assign(id, std::move(*c.waiter));
        return write_publish(c.topic, c.payload, id);
      }
      case Command::Kind::subscribe: {
        auto id = ids_.next();
        pending_subs_[id] = c.topic;
        return write_packet(mqtt::Subscribe{id, {{std::move(c.topic), mqtt::QoS::at_least_once}}});
      }
      case Command::Kind::unsubscribe:
        return write_packet(mqtt::Unsubscribe{ids_.next(), {std::move(c.topic)}});
      case Command::Kind::acknowledge:
        return write_packet(mqtt::Puback{c.packet_id});
      case Command::Kind::disconnect:
        break;
    }
    return {};
  }

  // Whatever ended the session.
  void finish() {
    for (auto& [id, waiter] : pending_publishes_) std::move(waiter).fail(kNotAcknowledged);
    pending_publishes_.clear();
    pending_subs_.clear();
    if (queue_) {
      std::deque<Command> left;
      {
        std::lock_guard lock(queue_->mu);
        queue_->closed = true;
        left.swap(queue_->items);
      }
      for (auto& c : left)
        if (c.waiter) std::move(*c.waiter).fail(kNotAcknowledged);
    }
    if (conn_) conn_->close(0, "session ended");
  }

  const QuicSessionConfig& cfg_;
  QuicSessionContext& ctx_;
  MqttShared& shared_;
  std::unique_ptr<QuicConnection> conn_;
  mqtt::Decoder decoder_;
  bool eof_ = false;
  std::optional<Error> read_error_;
  bool came_up_ = false;
  QuicPacketIds ids_;
  std::map<std::uint16_t, mqtt_outbox::PublishWaiter> pending_publishes_;
  std::map<std::uint16_t, std::string> pending_subs_;
  std::shared_ptr<CommandQueue> queue_;
  std::string head_;
  Clock::time_point last_inbound_{};
  Clock::time_point last_ping_{};
};

}  // namespace

QuicSessionOutcome drive_one_session(const QuicSessionConfig& config, QuicSessionContext& ctx) {
  auto& shared = *ctx.shared;
  if (auto s = quic_client_available(); !s) {
    record_mqtt_error(shared.health, s.error().render());
    return {false, false};
  }
  Session session(config, ctx);
  auto end = session.run();
  {
    std::lock_guard lock(ctx.slot->mu);
    ctx.slot->client.reset();
  }
  shared.connected = false;
  if (end.error) {
    std::string text = end.error->render();
    record_mqtt_error(shared.health, text);
    if (session.came_up()) {
      zorvik::log::warn(kTarget, "mqtt over quic: " + text);
      notify_mqtt_disconnect(ctx.sender, shared, text);
    } else {
      zorvik::log::warn(kTarget, "mqtt over quic did not come up: " + text);
    }
  }
  return {end.stopped, session.came_up()};
}

}  // namespace zorvik_core::transport
