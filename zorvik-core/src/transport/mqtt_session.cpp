#include "transport/mqtt_session.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/operational_log.hpp"
#include "transport/mqtt_quic.hpp"
#include "transport/topic.hpp"

namespace zorvik_core::transport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTarget = "zorvik_core::transport::mqtt";
constexpr const char* kSessionEnded = "mqtt session ended before the broker acknowledged this message";
constexpr const char* kTransportStopped = "mqtt transport stopped";
constexpr std::chrono::seconds kDisconnectGrace{2};
constexpr auto kBrokerClosedHintWindow = 30s;
constexpr const char* kBrokerClosedHint =
    ". The broker ACCEPTED this connection (TLS and CONNACK both succeeded) and then closed it immediately, which is "
    "what it does when a SUBSCRIBE falls outside the prefix this device is authorised for. Check "
    "connection.root_topic: Vantrel brokers authorise /{topic_slug}/{device_name}, and the agent's default "
    "zorvik/{device_id} is authorised nowhere. The platform's device row carries topic_slug — GET "
    "{api}/projects/{project}/fleets/{fleet}/devices";

}  // namespace

// --- dispatcher -------------------------------------------------------------

namespace detail {

struct AppQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<MqttAppWork> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

AppSender::AppSender(std::shared_ptr<detail::AppQueue> queue) : queue_(std::move(queue)) {
  if (queue_) {
    std::lock_guard lock(queue_->mu);
    ++queue_->senders;
  }
}

AppSender::AppSender(const AppSender& other) : AppSender(other.queue_) {}

AppSender& AppSender::operator=(const AppSender& other) {
  if (this != &other) {
    reset();
    *this = AppSender(other);
  }
  return *this;
}

AppSender::AppSender(AppSender&& other) noexcept : queue_(std::move(other.queue_)) {}

AppSender& AppSender::operator=(AppSender&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AppSender::~AppSender() {
  reset();
}

void AppSender::reset() {
  if (!queue_) return;
  bool last;
  {
    std::lock_guard lock(queue_->mu);
    last = --queue_->senders == 0;
  }
  if (last) queue_->cv.notify_all();
  queue_.reset();
}

bool AppSender::send(MqttAppWork work) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mu);
    if (!queue_->receiver_alive) return false;
    queue_->items.push_back(std::move(work));
  }
  queue_->cv.notify_one();
  return true;
}

namespace {

// Runs one handler call; a handler that throws is abandoned and reported.
template <class F>
void guarded(const char* label, F&& call) {
  try {
    call();
  } catch (...) {
    zorvik::log::write_bare_line(fmt::format("ERROR mqtt app handler panicked ({}); dispatcher continuing", label));
  }
}

void run_dispatcher(const std::stop_token& stop, std::shared_ptr<detail::AppQueue> queue) {
  pthread_setname_np(pthread_self(), "zorvik-mqtt-app");
  bool senders_gone = false;
  for (;;) {
    MqttAppWork work;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, stop, [&] { return !queue->items.empty() || queue->senders == 0; });
      if (queue->items.empty()) {
        queue->receiver_alive = false;
        senders_gone = queue->senders == 0;
        break;
      }
      work = std::move(queue->items.front());
      queue->items.pop_front();
    }
    if (auto* c = std::get_if<AppConnected>(&work)) {
      for (const auto& h : c->handlers) guarded("connected", [&] { (*h)(); });
    } else if (auto* d = std::get_if<AppDisconnected>(&work)) {
      for (const auto& h : d->handlers) guarded("disconnected", [&] { (*h)(zorvik::Error(d->reason)); });
    } else {
      auto& p = std::get<AppPublish>(work);
      for (const auto& h : p.handlers)
        guarded("publish", [&] {
          std::string topic = p.topic;
          std::string payload = p.payload;
          (*h)(topic, payload);
        });
      if (p.acknowledge) guarded("publish", p.acknowledge);
    }
  }
  if (senders_gone)
    zorvik::log::write_bare_line("INFO mqtt app dispatcher stopped: no senders remain");
  else
    zorvik::log::debug(kTarget, "mqtt app dispatcher stopped");
}

}  // namespace

std::pair<AppSender, std::optional<std::jthread>> spawn_mqtt_app_dispatcher() {
  auto queue = std::make_shared<detail::AppQueue>();
  AppSender sender(queue);
  try {
    std::jthread t(run_dispatcher, queue);
    return {std::move(sender), std::move(t)};
  } catch (const std::exception& e) {
    zorvik::log::error(kTarget, "could not start the mqtt dispatcher thread", {{"err", e.what()}});
    std::lock_guard lock(queue->mu);
    queue->receiver_alive = false;
    return {std::move(sender), std::nullopt};
  }
}

bool mqtt_tracing() {
  return std::getenv("ZORVIK_LOG_MQTT") != nullptr;
}

void mqtt_trace(std::string_view line) {
  if (mqtt_tracing()) zorvik::log::write_bare_line(line);
}

QuicSessionDriver default_quic_session_driver() {
  return drive_one_session;
}

// --- helpers ------------------------------------------------------------------

SessionTiming session_timing(std::chrono::nanoseconds k) {
  using std::chrono::nanoseconds;
  constexpr auto max = nanoseconds::max();
  nanoseconds stall = k > max / 3 ? max : 3 * k;
  if (stall <= 15s) stall = 15s;
  return SessionTiming{stall, 60s, k > 5s ? k : nanoseconds(5s), std::max<nanoseconds>(k, kHealthySession)};
}

std::chrono::nanoseconds next_reconnect_pause(std::chrono::nanoseconds current) {
  return std::min<std::chrono::nanoseconds>(current * 2, kMaxReconnectPause);
}

std::chrono::nanoseconds reconnect_pause(std::chrono::nanoseconds current,
                                         std::optional<std::chrono::nanoseconds> up_for,
                                         std::chrono::nanoseconds healthy_after) {
  return up_for && *up_for >= healthy_after ? std::chrono::nanoseconds(kFirstReconnectPause) : current;
}

void sleep_until_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
}

void record_mqtt_error(Health& health, std::string text) {
  std::lock_guard lock(health.mu);
  health.state.last_error = std::move(text);
}

void notify_mqtt_disconnect(const AppSender& sender, MqttShared& shared, std::string reason) {
  std::vector<DisconnectHandler> handlers;
  {
    std::lock_guard lock(shared.disconnect_mu);
    handlers = shared.disconnect_handlers;
  }
  (void)sender.send(AppDisconnected{std::move(handlers), std::move(reason)});
}

void handle_denied_subscription(Health& health, const std::string& filter) {
  {
    std::lock_guard lock(health.mu);
    if (!health.state.refused.insert(filter).second) return;
  }
  std::string message = "subscription to " + zorvik::quoted(filter) +
                        " was DENIED by the broker (SUBACK failure). The broker accepted this device's certificate "
                        "and CONNECT, so this is a topic-permission / ACL problem, not a network one. The agent keeps "
                        "running and retries on every reconnect; messages on this topic will not arrive until the ACL "
                        "is fixed.";
  zorvik::log::error(kTarget, message);
  report_to_log("operational-error.log", message);
}

// --- start-up and stop hold ---------------------------------------------------

namespace {

// Called with the hold's lock held, so that released and newly arrived
// messages keep their order.
void dispatch(MqttShared& shared, const AppSender& sender, HeldPublish message) {
  AppPublish work;
  {
    std::lock_guard lock(shared.subscriptions_mu);
    for (const auto& [filter, handlers] : shared.subscriptions)
      if (topic::mqtt_filter_matches(filter, message.topic))
        work.handlers.insert(work.handlers.end(), handlers.begin(), handlers.end());
  }
  work.topic = std::move(message.topic);
  work.payload = std::move(message.payload);
  work.acknowledge = std::move(message.acknowledge);
  (void)sender.send(std::move(work));
}

}  // namespace

void deliver_incoming(MqttShared& shared, const AppSender& sender, HeldPublish message) {
  auto& hold = shared.hold;
  std::lock_guard lock(hold.mu);
  if (hold.held) {
    const bool fits = shared.max_payload_bytes == 0 || message.payload.size() <= shared.max_payload_bytes;
    if (fits && hold.messages.size() < kMaxHeldMessages) {
      hold.messages.push_back(std::move(message));
      return;
    }
    if (!std::exchange(hold.overflow_reported, true))
      zorvik::log::warn(kTarget, "incoming message delivered at once: the held deliveries have no room for it",
                        {{"topic", message.topic},
                         {"bytes", std::to_string(message.payload.size())},
                         {"held", std::to_string(hold.messages.size())}});
  }
  dispatch(shared, sender, std::move(message));
}

void hold_deliveries(MqttShared& shared) {
  std::lock_guard lock(shared.hold.mu);
  shared.hold.held = true;
}

void release_deliveries(MqttShared& shared) {
  auto& hold = shared.hold;
  std::lock_guard lock(hold.mu);
  hold.held = false;
  hold.overflow_reported = false;
  auto messages = std::exchange(hold.messages, {});
  if (!hold.dispatcher) return;
  for (auto& m : messages) dispatch(shared, *hold.dispatcher, std::move(m));
}

bool deliveries_held(MqttShared& shared) {
  std::lock_guard lock(shared.hold.mu);
  return shared.hold.held;
}

void attach_dispatcher(MqttShared& shared, std::optional<AppSender> sender) {
  std::deque<HeldPublish> dropped;  // let go outside the lock
  std::lock_guard lock(shared.hold.mu);
  std::swap(shared.hold.dispatcher, sender);
  if (!shared.hold.dispatcher) dropped.swap(shared.hold.messages);
}

void forget_unacknowledged_held(MqttShared& shared) {
  std::lock_guard lock(shared.hold.mu);
  std::erase_if(shared.hold.messages, [](const HeldPublish& m) { return static_cast<bool>(m.acknowledge); });
}

// --- worker -------------------------------------------------------------------

namespace {

struct SessionEnd {
  bool reached_connack = false;
  bool end_worker = false;
};

class Worker {
 public:
  Worker(std::stop_token stop, SessionWorkerArgs args)
      : stop_(std::move(stop)), a_(std::move(args)), timing_(session_timing(a_.keep_alive)) {}

  void run() {
    auto [sender, thread] = spawn_mqtt_app_dispatcher();
    sender_ = std::move(sender);
    if (thread) {
      std::lock_guard lock(a_.record->dispatcher_mu);
      a_.record->dispatcher = std::move(thread);
    }
    attach_dispatcher(*a_.shared, sender_);
    if (!stopping()) rounds();
    // Stop.
    a_.shared->connected = false;
    a_.shared->outbox.fail_all(kTransportStopped);
    attach_dispatcher(*a_.shared, std::nullopt);
    sender_.reset();
  }

 private:
  bool stopping() const { return stop_.stop_requested(); }

  void rounds() {
    std::chrono::nanoseconds pause = kFirstReconnectPause;
    std::optional<Clock::time_point> quic_hold_until;
    while (!stopping()) {
      std::optional<Clock::time_point> fallback_at;
      if (a_.quic && (!quic_hold_until || Clock::now() >= *quic_hold_until)) {
        bool any_established = false;
        QuicSessionContext ctx{a_.shared, a_.slot, a_.stop, sender_};
        for (;;) {
          auto outcome = a_.quic_driver(*a_.quic, ctx);
          session_ended();
          if (stopping() || outcome.stop) return;
          if (!outcome.established) break;
          any_established = true;
          add_restart();
          sleep_until_stopped(1s, stop_);
          if (stopping()) return;
        }
        if (any_established) {
          pause = 2s;
          quic_hold_until.reset();
        }
        zorvik::log::info(kTarget, "mqtt over quic unavailable; using TLS over TCP for this connection");
        fallback_at = Clock::now();
      }

      established_at_.reset();
      auto end = session();
      session_ended();
      std::optional<std::chrono::nanoseconds> up_for;
      if (established_at_) up_for = a_.pacing.now() - *established_at_;
      {
        std::lock_guard lock(a_.slot->mu);
        a_.slot->client.reset();
      }
      a_.shared->connected = false;
      if (fallback_at && end.reached_connack) quic_hold_until = *fallback_at + kQuicHoldOff;
      // Waiters of a session ended by a stop learn that the transport stopped.
      a_.shared->outbox.fail_all(stopping() ? kTransportStopped : kSessionEnded);
      if (stopping() || end.end_worker) return;

      pause = reconnect_pause(pause, up_for, timing_.healthy_after);
      add_restart();
      a_.pacing.pause(pause, stop_);
      pause = next_reconnect_pause(pause);
    }
  }

  void session_ended() {
    if (a_.shared->persistent_session) forget_unacknowledged_held(*a_.shared);
  }

  void add_restart() {
    std::lock_guard lock(a_.shared->health.mu);
    ++a_.shared->health.state.restarts;
  }

  // One TCP/TLS/WebSocket session, from a new client to its end. The
  // connection is gone (and the client refuses requests) when this returns.
  SessionEnd session() {
    auto made = mqtt::make_client(a_.options);
    if (!made) {
      connection_error(made.error(), std::nullopt);
      return {};
    }
    mqtt::Client client = std::move(made->first);
    mqtt::Connection conn = std::move(made->second);
    {
      std::lock_guard lock(a_.slot->mu);
      a_.slot->client = LiveClient(client);
    }
    last_incoming_ = Clock::now();
    std::optional<Clock::time_point> connack_at;

    while (!stopping()) {
      auto wait = connack_at ? timing_.wait_after_connack : timing_.wait_before_connack;
      auto polled = conn.poll(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      // A stop wakes the poll (the client is asked to disconnect); nothing
      // after it is reported.
      if (stopping()) break;
      if (!polled) {
        bool all_gone = polled.error().code() == mqtt::ClientErrc::requests_done;
        connection_error(polled.error(), connack_at);
        return {connack_at.has_value(), all_gone};
      }
      const mqtt::Event* event = polled->has_value() ? &**polled : nullptr;
      if (event && mqtt_tracing()) mqtt_trace("MQTT_EVENT " + mqtt::describe(*event));
      if (auto* out = event ? std::get_if<mqtt::Outgoing>(event) : nullptr) {
        if (out->type == mqtt::PacketType::publish) a_.shared->outbox.on_outgoing_publish(out->packet_id);
        if (out->type == mqtt::PacketType::subscribe) a_.shared->outbox.on_outgoing_subscribe(out->packet_id);
      }
      if (!event || std::holds_alternative<mqtt::Outgoing>(*event)) {
        // The client's own keep-alive pings are outgoing events, so a silent
        // broker is noticed on those turns as well as on an elapsed wait.
        if (!connack_at) continue;
        auto quiet = Clock::now() - last_incoming_;
        if (quiet <= timing_.stall_timeout) continue;
        std::string m = "mqtt session stalled after " + zorvik::format_duration(quiet) + " without inbound traffic";
        mqtt_trace("MQTT_ERROR " + m + "; reconnecting");
        zorvik::log::warn(kTarget, m + "; reconnecting");
        end_reported(m);
        return {true, false};
      }
      last_incoming_ = Clock::now();
      auto& packet = std::get<mqtt::Incoming>(**polled).packet;
      if (std::holds_alternative<mqtt::Connack>(packet)) {
        connack_at = Clock::now();
        established_at_ = a_.pacing.now();
        if (!resubscribe(client)) return {true, false};
      } else if (auto* pub = std::get_if<mqtt::Publish>(&packet)) {
        deliver(client, std::move(*pub));
      } else if (auto* ack = std::get_if<mqtt::Puback>(&packet)) {
        a_.shared->outbox.on_puback(ack->packet_id);
        std::lock_guard lock(a_.shared->health.mu);
        a_.shared->health.state.last_puback = std::chrono::system_clock::now();
      } else if (auto* sub = std::get_if<mqtt::Suback>(&packet)) {
        suback(*sub);
      }
    }
    finish_disconnect(conn);
    return {connack_at.has_value(), false};
  }

  // The disconnect request queues behind what was published before the stop:
  // polling on lets the client write all of it, then DISCONNECT, and close, so
  // the broker gets the last messages and sees a clean end. Bounded, for a
  // broker that stopped reading.
  void finish_disconnect(mqtt::Connection& conn) {
    const auto deadline = Clock::now() + kDisconnectGrace;
    while (Clock::now() < deadline) {
      if (!conn.poll(std::chrono::milliseconds(100))) return;
    }
  }

  // After CONNACK: subscribe every wanted filter again, then report connected.
  bool resubscribe(mqtt::Client& client) {
    {
      std::lock_guard lock(a_.shared->health.mu);
      a_.shared->health.state.last_error.reset();
    }
    zorvik::log::info(kTarget, "mqtt session established");
    std::vector<ConnectHandler> handlers;
    std::optional<std::string> failed;
    {
      // Held until connected is set: a filter added meanwhile is either in
      // this list or subscribed by its own call, never left out of both.
      std::lock_guard lock(a_.shared->subscriptions_mu);
      for (const auto& f : topic::ordered_subscribe_topics(a_.shared->subscriptions)) {
        mqtt_trace("SUBSCRIBE " + f);
        if (auto s = a_.shared->outbox.subscribe_with(f, client); !s) {
          failed = "mqtt resubscribe failed: " + s.error().render() + "; restarting session";
          break;
        }
      }
      if (!failed) {
        std::lock_guard connect_lock(a_.shared->connect_mu);
        a_.shared->connected = true;
        handlers = a_.shared->connect_handlers;
      }
    }
    if (failed) {
      zorvik::log::warn(kTarget, *failed);
      end_reported(*failed);
      return false;
    }
    (void)sender_.send(AppConnected{std::move(handlers)});
    return true;
  }

  void deliver(mqtt::Client& client, mqtt::Publish pub) {
    if (mqtt_tracing()) mqtt_trace(fmt::format("INBOUND {} ({} bytes)", pub.topic, pub.payload.size()));
    HeldPublish message{std::move(pub.topic), std::move(pub.payload), {}};
    if (pub.qos != mqtt::QoS::at_most_once)
      message.acknowledge = [client, id = pub.packet_id]() mutable { (void)client.ack(id); };
    deliver_incoming(*a_.shared, sender_, std::move(message));
  }

  void suback(const mqtt::Suback& ack) {
    auto filter =
        a_.shared->outbox.on_suback(ack.packet_id).value_or("<unknown pkid " + std::to_string(ack.packet_id) + ">");
    bool denied = false;
    for (auto code : ack.return_codes) denied |= code == mqtt::suback_failure;
    if (denied) return handle_denied_subscription(a_.shared->health, filter);
    bool cleared;
    {
      std::lock_guard lock(a_.shared->health.mu);
      cleared = a_.shared->health.state.refused.erase(filter) > 0;
    }
    if (cleared)
      zorvik::log::info(kTarget, "subscription to " + zorvik::quoted(filter) +
                                     " is now permitted by the broker; the earlier denial has cleared");
  }

  // A session that reached CONNACK ends with reason `m`.
  void end_reported(const std::string& m) {
    record_mqtt_error(a_.shared->health, m);
    a_.shared->connected = false;
    notify_mqtt_disconnect(sender_, *a_.shared, m);
  }

  void connection_error(const zorvik::Error& error, std::optional<Clock::time_point> connack_at) {
    std::string e = error.render();
    zorvik::log::warn(kTarget, "mqtt connection error: " + e);
    mqtt_trace("MQTT_ERROR " + e);
    record_mqtt_error(a_.shared->health, e);
    if (!connack_at) return;
    a_.shared->connected = false;
    std::string hint;
    if (error.code() == mqtt::ClientErrc::protocol && Clock::now() - *connack_at < kBrokerClosedHintWindow) {
      hint = kBrokerClosedHint;
      zorvik::log::error(kTarget, hint, {{"err", e}});
    }
    notify_mqtt_disconnect(sender_, *a_.shared, e + hint);
  }

  std::stop_token stop_;
  SessionWorkerArgs a_;
  SessionTiming timing_;
  AppSender sender_;
  Clock::time_point last_incoming_;
  // CONNACK of the current session, on the pacing clock (which tests may
  // hold still or move on).
  std::optional<Clock::time_point> established_at_;
};

}  // namespace

void mqtt_session_loop(std::stop_token stop, SessionWorkerArgs args) {
  auto record = args.record;
  // The QUIC driver watches the flag; a stop request sets it, even one made
  // before this line.
  std::stop_callback mirror(stop, [flag = args.stop] { *flag = true; });
  try {
    Worker(std::move(stop), std::move(args)).run();
  } catch (const std::exception& e) {
    zorvik::log::error(kTarget, "mqtt session worker failed", {{"err", e.what()}});
    record->panicked = true;
  } catch (...) {
    record->panicked = true;
  }
}

}  // namespace zorvik_core::transport
