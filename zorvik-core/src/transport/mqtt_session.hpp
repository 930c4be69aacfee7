#pragma once
// The MQTT session worker and the dispatcher thread that runs every MQTT
// handler. One worker per `MqttTransport::connect`: it keeps a session open
// (MQTT over QUIC first when configured, else or as fallback TCP, TLS or
// WebSocket), restores subscriptions after each CONNACK, turns client events
// into work for the dispatcher, watches for stalled sessions and reconnects
// with growing pauses, which only a session that stayed up a while resets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/connection.hpp"
#include "transport/inflight_outbox.hpp"
#include "transport/mqtt/client.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::transport {

// --- MQTT over QUIC seam ------------------------------------------------------

// Settings of one MQTT-over-QUIC session.
struct QuicSessionConfig {
  std::string url;  // quic://host:port
  std::string client_id;
  std::string username;
  std::string password;
  std::chrono::nanoseconds keep_alive{};
  bool clean_session = true;
  TlsConnectionConfig tls;
};

// The client handle of a running QUIC session. Each call queues one command
// without blocking; once the session has ended they fail with
// "quic mqtt session ended".
class QuicMqttClient {
 public:
  virtual ~QuicMqttClient() = default;
  virtual zorvik::Status publish(std::string_view topic, std::string_view payload,
                                 std::optional<mqtt_outbox::PublishWaiter> waiter) = 0;
  virtual zorvik::Status subscribe(std::string_view filter) = 0;
  virtual zorvik::Status unsubscribe(std::string_view filter) = 0;
  virtual zorvik::Status disconnect() = 0;
};

// The client of the running session: the MQTT client of a TCP/TLS/WebSocket
// session, or the QUIC session's handle.
using LiveClient = std::variant<mqtt::Client, std::shared_ptr<QuicMqttClient>>;

struct ClientSlot {
  std::mutex mu;
  std::optional<LiveClient> client;
};

// --- dispatcher -------------------------------------------------------------

struct AppConnected {
  std::vector<ConnectHandler> handlers;
};
struct AppDisconnected {
  std::vector<DisconnectHandler> handlers;
  std::string reason;
};
struct AppPublish {
  std::string topic;
  std::string payload;
  std::vector<MessageHandler> handlers;
  std::function<void()> acknowledge;  // empty for QoS 0
};
using MqttAppWork = std::variant<AppConnected, AppDisconnected, AppPublish>;

namespace detail {
struct AppQueue;
}

// Sending end of the unbounded dispatcher queue. Copies share the queue; once
// every copy is gone the dispatcher drains what is left and ends.
class AppSender {
 public:
  AppSender() = default;
  explicit AppSender(std::shared_ptr<detail::AppQueue> queue);
  AppSender(const AppSender& other);
  AppSender& operator=(const AppSender& other);
  AppSender(AppSender&& other) noexcept;
  AppSender& operator=(AppSender&& other) noexcept;
  ~AppSender();

  // False when nobody receives any more. Never blocks.
  bool send(MqttAppWork work) const;
  void reset();

 private:
  std::shared_ptr<detail::AppQueue> queue_;
};

// Creates the queue and starts the dispatcher thread "zorvik-mqtt-app"; the
// thread is none when it could not be started (its items are then lost). It
// ends once every sender is gone, or once asked to stop, with what was queued
// handled first.
std::pair<AppSender, std::optional<std::jthread>> spawn_mqtt_app_dispatcher();

// Wire-level trace lines ("SUBSCRIBE a/#", "INBOUND t (5 bytes)", ...) go
// through the logger while ZORVIK_LOG_MQTT is set, whatever ZORVIK_LOG says.
bool mqtt_tracing();
void mqtt_trace(std::string_view line);

// --- shared parts -------------------------------------------------------------

struct HealthState {
  std::optional<std::string> last_error;
  std::optional<std::chrono::system_clock::time_point> last_puback;
  std::uint64_t restarts = 0;
  std::set<std::string> refused;  // filters the broker denied
};

struct Health {
  mutable std::mutex mu;
  HealthState state;
};

// An incoming message waiting while deliveries are held.
struct HeldPublish {
  std::string topic;
  std::string payload;
  std::function<void()> acknowledge;  // empty for QoS 0
};

// At most this many messages wait in a hold; later ones, and any over the
// payload limit, are delivered as they come.
inline constexpr std::size_t kMaxHeldMessages = 256;

struct DeliveryHold {
  std::mutex mu;
  bool held = false;
  bool overflow_reported = false;
  std::deque<HeldPublish> messages;
  // The running worker's dispatcher queue, where released messages go.
  std::optional<AppSender> dispatcher;
};

// What the transport shares with its session worker (and a QUIC session).
struct MqttShared {
  std::mutex subscriptions_mu;
  std::map<std::string, std::vector<MessageHandler>> subscriptions;
  // Also guards the step that sets `connected`, so `on_connect` never misses one.
  std::mutex connect_mu;
  std::vector<ConnectHandler> connect_handlers;
  std::mutex disconnect_mu;
  std::vector<DisconnectHandler> disconnect_handlers;
  std::atomic<bool> connected{false};
  std::atomic<bool> closed{false};
  mqtt_outbox::Outbox outbox;
  Health health;
  DeliveryHold hold;
  // Fixed before the first worker starts.
  std::size_t max_payload_bytes = 0;  // 0: no limit on what a hold keeps
  bool persistent_session = false;
};

// Hands an incoming message to the handlers of every filter that matches it,
// followed by its acknowledgement, or keeps it while deliveries are held.
void deliver_incoming(MqttShared& shared, const AppSender& sender, HeldPublish message);
void hold_deliveries(MqttShared& shared);
// Hands on every held message, in arrival order, with the handlers subscribed now.
void release_deliveries(MqttShared& shared);
bool deliveries_held(MqttShared& shared);
// The worker's dispatcher queue for released messages; none once the worker
// ends, which lets go of what it held, unacknowledged.
void attach_dispatcher(MqttShared& shared, std::optional<AppSender> sender);
// A session the broker keeps ended: the broker sends its unacknowledged
// messages again in the next one, so the held copies go.
void forget_unacknowledged_held(MqttShared& shared);

// What `drive_one_session` gets of the transport.
struct QuicSessionContext {
  std::shared_ptr<MqttShared> shared;
  std::shared_ptr<ClientSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop;
  AppSender sender;
};

struct QuicSessionOutcome {
  bool stop = false;         // ended because the transport is stopping
  bool established = false;  // the broker accepted the session (CONNACK)
};

// Runs one MQTT-over-QUIC session to its end on the calling thread. Never
// fails; a session that cannot even start counts as not established.
using QuicSessionDriver = std::function<QuicSessionOutcome(const QuicSessionConfig&, QuicSessionContext&)>;

// The driver used when none is set: drive_one_session (mqtt_quic.hpp).
QuicSessionDriver default_quic_session_driver();

// --- worker -------------------------------------------------------------------

struct SessionTiming {
  std::chrono::nanoseconds stall_timeout;
  std::chrono::nanoseconds wait_before_connack;
  std::chrono::nanoseconds wait_after_connack;
  // How long after CONNACK a session must stay up to count as healthy.
  std::chrono::nanoseconds healthy_after;
};

// Derived from the keep-alive K: stall 3K (15 s when that is not more than
// 15 s), receive wait 60 s before CONNACK and K (at least 5 s) after it,
// healthy after 30 s or K when that is longer.
SessionTiming session_timing(std::chrono::nanoseconds keep_alive);

inline constexpr std::chrono::seconds kFirstReconnectPause{1};
inline constexpr std::chrono::seconds kMaxReconnectPause{30};
inline constexpr std::chrono::seconds kHealthySession{30};
inline constexpr std::chrono::seconds kQuicHoldOff{600};

// The pause after `current`: doubled, at most 30 s.
std::chrono::nanoseconds next_reconnect_pause(std::chrono::nanoseconds current);

// The pause before the next attempt once a session ended, `current` being
// what the pauses have grown to. A session that stayed up `healthy_after`
// past CONNACK starts them again at 1 s; one that ended sooner, whatever
// ended it, or never reached CONNACK (`up_for` none) is one more failed
// attempt, so a broker that takes the connection and drops it at once is
// retried no faster than one that refuses it.
std::chrono::nanoseconds reconnect_pause(std::chrono::nanoseconds current,
                                         std::optional<std::chrono::nanoseconds> up_for,
                                         std::chrono::nanoseconds healthy_after);

// Waits until `duration` passed or a stop is requested.
void sleep_until_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop);

// The worker's clock for how long a session stayed up, and its wait between
// sessions. Tests replace them to follow the pauses without waiting them out.
struct ReconnectPacing {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::nanoseconds, const std::stop_token&)> pause = sleep_until_stopped;
};

// Signals the end of a worker: whether its body threw.
struct WorkerRecord {
  std::atomic<bool> panicked{false};
  std::mutex dispatcher_mu;
  std::optional<std::jthread> dispatcher;
};

struct SessionWorkerArgs {
  mqtt::ClientOptions options;
  std::optional<QuicSessionConfig> quic;
  std::chrono::nanoseconds keep_alive{};
  std::shared_ptr<MqttShared> shared;
  std::shared_ptr<ClientSlot> slot;
  // Mirrors the worker's stop token for the QUIC session driver.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<WorkerRecord> record;
  QuicSessionDriver quic_driver;
  ReconnectPacing pacing{};
};

// The worker body; returns when `stop` is requested or every client handle is gone.
void mqtt_session_loop(std::stop_token stop, SessionWorkerArgs args);

void record_mqtt_error(Health& health, std::string text);

// Sends the current disconnect handlers with `reason` to the dispatcher.
void notify_mqtt_disconnect(const AppSender& sender, MqttShared& shared, std::string reason);

// Reports a filter the broker refused, once until the denial clears: an error
// line and a line in "operational-error.log".
void handle_denied_subscription(Health& health, const std::string& filter);

}  // namespace zorvik_core::transport
