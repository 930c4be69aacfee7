#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>

#include "common/fs.hpp"
#include "mqtt_scripted_broker.hpp"
#include "mqtt_transport_support.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::transport;
using namespace zorvik_core::transport::testing;
using zorvik_core::mqtt::testing::ScriptedBroker;
namespace mq = zorvik_core::mqtt;
using zorvik::testing::eventually;
using zorvik::testing::MosquittoBroker;
using zorvik::testing::MqttListenerKind;
using zorvik::testing::TempRoot;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<MosquittoBroker> start_broker(zorvik::testing::BrokerOptions options = {}) {
  auto broker = MosquittoBroker::start(std::move(options));
  if (!broker) {
    ADD_FAILURE() << broker.error().render();
    return nullptr;
  }
  return std::move(*broker);
}

// Answers every SUBSCRIBE of the session with `code_for(filter)` until `count` were answered.
std::vector<std::string> answer_subscribes(ScriptedBroker& broker, std::size_t count,
                                           const std::function<std::uint8_t(const std::string&)>& code_for) {
  std::vector<std::string> filters;
  while (filters.size() < count) {
    auto sub = broker.read_until<mq::Subscribe>();
    if (!sub) break;
    filters.push_back(sub->filters.at(0).filter);
    broker.send(mq::Suback{sub->packet_id, {code_for(filters.back())}});
  }
  return filters;
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::size_t line_count(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

}  // namespace

TEST(MqttSessionTiming, DerivedFromKeepAlive) {
  struct Case {
    std::chrono::nanoseconds keep_alive, stall, wait_after, healthy_after;
  };
  const Case cases[] = {{30s, 90s, 30s, 30s}, {3s, 15s, 5s, 30s}, {5s, 15s, 5s, 30s},
                        {6s, 18s, 6s, 30s},   {0s, 15s, 5s, 30s}, {45s, 135s, 45s, 45s}};
  for (const auto& c : cases) {
    auto t = session_timing(c.keep_alive);
    EXPECT_EQ(t.stall_timeout, c.stall) << c.keep_alive.count();
    EXPECT_EQ(t.wait_before_connack, 60s);
    EXPECT_EQ(t.wait_after_connack, c.wait_after) << c.keep_alive.count();
    EXPECT_EQ(t.healthy_after, c.healthy_after) << c.keep_alive.count();
  }
  EXPECT_EQ(session_timing(std::chrono::nanoseconds::max()).stall_timeout, std::chrono::nanoseconds::max());
}

// The pauses the worker waits, with the real defaults, after a run of sessions
// that each ended after being up for the given time past CONNACK (none: it
// never got there).
TEST(MqttSessionTiming, ReconnectPauses) {
  using Up = std::optional<std::chrono::nanoseconds>;
  struct Case {
    std::string name;
    std::chrono::nanoseconds keep_alive;
    std::vector<Up> sessions;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  const Case cases[] = {
      {"refused every time", 30s, {{}, {}, {}, {}, {}, {}, {}, {}}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"dropped right after CONNACK", 30s, {0s, 0s, 0s, 0s, 0s, 0s, 0s}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"up 30 s resets", 30s, {{}, {}, {}, 29'999ms, 30s, {}, 0s}, {1s, 2s, 4s, 8s, 1s, 2s, 4s}},
      {"a long keep-alive needs longer", 60s, {{}, 30s, 59s, 60s, 1h, {}}, {1s, 2s, 4s, 1s, 1s, 2s}},
  };
  for (const auto& c : cases) {
    const auto healthy_after = session_timing(c.keep_alive).healthy_after;
    std::vector<std::chrono::nanoseconds> waited;
    std::chrono::nanoseconds pause = kFirstReconnectPause;
    for (const auto& up : c.sessions) {
      pause = reconnect_pause(pause, up, healthy_after);
      waited.push_back(pause);
      pause = next_reconnect_pause(pause);
    }
    EXPECT_EQ(waited, c.pauses) << c.name;
  }
}

// Broker stopped and started again: the disconnect handlers learn why, a
// confirmed publish waiting for its PUBACK fails with the session-ended
// reason, and the next session restores the subscriptions.
TEST(MqttSession, BrokerRestart) {
  Recorder rec;
  auto broker = start_broker();
  ASSERT_TRUE(broker);
  auto device = make_transport(broker->url(), "device-restart");
  device.on_connect(rec.connect_handler());
  device.on_disconnect(rec.disconnect_handler());
  ASSERT_TRUE(device.subscribe("cmd/#", rec.message_handler()));
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));
  // "connected" follows the SUBSCRIBE being queued, not answered: freezing the
  // broker before it answered would lose the first session's SUBACK.
  ASSERT_TRUE(broker_subacked(*broker, "device-restart", 1));

  // A frozen broker never acknowledges; killing it ends the session.
  ASSERT_EQ(::kill(broker->pid(), SIGSTOP), 0);
  auto pending = std::async(std::launch::async, [&] { return device.publish_confirmed("state/x", "1", 60s); });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(broker->pid(), SIGKILL), 0);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "publish state/x was not acknowledged: mqtt session ended before the broker acknowledged this message");
  ASSERT_TRUE(rec.wait_for("disconnected: "));
  // Closed or reset, depending on what the broker left unread.
  EXPECT_NE(rec.entries().back().find("the broker"), std::string::npos) << rec.entries().back();
  EXPECT_FALSE(device.is_connected());
  auto p = device.publish("state/x", "2");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "transport not connected");

  ASSERT_TRUE(broker->stop());
  ASSERT_TRUE(broker->start_again());
  ASSERT_TRUE(rec.wait_for("connected", 2, 30s));
  auto cloud = make_transport(broker->url(), "cloud-restart");
  ASSERT_TRUE(cloud.connect());
  ASSERT_TRUE(eventually([&] { return cloud.is_connected(); }));
  ASSERT_TRUE(broker_subacked(*broker, "device-restart", 2));  // once per session
  ASSERT_TRUE(cloud.publish_confirmed("cmd/go", "now", 10s));
  EXPECT_TRUE(rec.wait_for("cmd/go=now"));
  EXPECT_GE(device.health().restarts, 1u);
}

namespace {

// A session worker run by the test with its pacing taken over: each pause is
// recorded and then waits only for a permit from the test, and the clock that
// tells how long a session stayed up moves only when the test moves it.
class PacedWorker {
 public:
  PacedWorker(const std::string& url, const std::string& client_id) {
    MqttTransportConfig config;
    config.broker_url = url;
    config.client_id = client_id;
    config.keep_alive = 30s;
    config.max_payload_bytes = 131'072;
    auto options = build_client_options(config, key_store_identity_resolver());
    if (!options) throw std::runtime_error(options.error().render());
    args_.options = std::move(*options);
    args_.keep_alive = config.keep_alive;
    args_.shared = shared;
    args_.slot = slot_;
    args_.stop = std::make_shared<std::atomic<bool>>(false);
    args_.record = std::make_shared<WorkerRecord>();
    args_.quic_driver = default_quic_session_driver();
    args_.pacing.now = [this] { return Clock::time_point(Clock::duration(ticks_.load())); };
    args_.pacing.pause = [this](std::chrono::nanoseconds pause, const std::stop_token& stop) {
      std::unique_lock l(mu_);
      pauses_.push_back(pause);
      if (cv_.wait(l, stop, [&] { return permits_ > 0; })) --permits_;
    };
  }

  // Stops as the transport does: the live client is asked to disconnect,
  // which wakes the worker's wait for the network.
  ~PacedWorker() {
    thread_.request_stop();
    std::optional<LiveClient> live;
    {
      std::lock_guard l(slot_->mu);
      live = std::exchange(slot_->client, std::nullopt);
    }
    if (live) (void)std::get<zorvik_core::mqtt::Client>(*live).disconnect();
    if (thread_.joinable()) thread_.join();
  }

  void start() { thread_ = std::jthread(mqtt_session_loop, std::move(args_)); }

  void allow_pauses(int n) {
    {
      std::lock_guard l(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> pauses() const {
    std::lock_guard l(mu_);
    return pauses_;
  }
  bool wait_for_pauses(std::size_t n) const {
    return eventually([&] { return pauses().size() >= n; });
  }
  // Moves the session clock on, as if the session had stayed up that long.
  void advance(std::chrono::nanoseconds by) { ticks_ += std::chrono::duration_cast<Clock::duration>(by).count(); }

  std::shared_ptr<MqttShared> shared = std::make_shared<MqttShared>();

 private:
  std::shared_ptr<ClientSlot> slot_ = std::make_shared<ClientSlot>();
  SessionWorkerArgs args_;
  std::atomic<Clock::rep> ticks_{0};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> pauses_;
  int permits_ = 0;
  std::jthread thread_;
};

}  // namespace

// A broker that accepts the connection and drops it soon after, whichever
// way, is retried no faster than one that refuses it: the pauses grow 1, 2,
// 4 … 30 s. Only a session that stayed up 30 s starts them again at 1 s.
TEST(MqttSessionBackoff, SessionsDroppedSoonAfterConnackKeepThePausesGrowing) {
  enum class End { refuse, close, invalid_packet };
  struct Round {
    End end;
    std::chrono::nanoseconds up;  // on the worker's clock, once connected
  };
  // The eighth session stays up 29 s, the ninth 30 s: only the ninth is healthy.
  const Round rounds[] = {
      {End::close, 0s},  {End::invalid_packet, 0s}, {End::refuse, 0s}, {End::close, 0s},
      {End::close, 0s},  {End::invalid_packet, 0s}, {End::close, 0s},  {End::close, 29s},
      {End::close, 30s}, {End::invalid_packet, 0s},
  };

  ScriptedBroker broker;
  Recorder rec;
  PacedWorker worker(tcp_url(broker.port()), "device-backoff");
  worker.shared->disconnect_handlers.push_back(rec.disconnect_handler());
  worker.allow_pauses(1000);
  worker.start();
  std::size_t reported = 0;
  for (const auto& r : rounds) {
    ASSERT_TRUE(broker.accept());
    auto connect = broker.read();
    ASSERT_TRUE(connect && std::holds_alternative<mq::Connect>(*connect));
    if (r.end != End::refuse) {
      broker.send(mq::Connack{});
      ASSERT_TRUE(eventually([&] { return worker.shared->connected.load(); }));
      worker.advance(r.up);
      if (r.end == End::invalid_packet) broker.send_raw(std::string("\x00\x00", 2));
      // Told to the disconnect handlers, so the session had reached CONNACK.
      broker.close_client();
      ASSERT_TRUE(rec.wait_for("disconnected: ", ++reported));
    } else {
      broker.close_client();
    }
  }
  ASSERT_TRUE(worker.wait_for_pauses(std::size(rounds)));
  EXPECT_EQ(worker.pauses(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 1s, 2s}));
}

// A retained envelope larger than the client takes is read through and
// dropped when it arrives, and acknowledged: the session stays up (no pause,
// no disconnect) and the envelope that replaces it arrives.
TEST(MqttSessionBackoff, OversizeRetainedEnvelopeIsDroppedAndTheSessionStaysUp) {
  auto broker = start_broker();
  ASSERT_TRUE(broker);
  const std::string desired = "zorvik/device-retained/config/desired";
  auto retain = [&](const std::string& payload) {
    auto sent = broker->publish(desired, payload, {.retain = true, .client_id = "cloud-retain"});
    return sent ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << sent.error().render();
  };
  ASSERT_TRUE(retain(std::string(2 << 20, 'x')));  // over the 1 MiB + 1 KiB packet limit

  Recorder rec;
  PacedWorker worker(broker->url(), "device-retained");
  worker.shared->subscriptions[desired].push_back(rec.message_handler());
  worker.shared->disconnect_handlers.push_back(rec.disconnect_handler());
  worker.allow_pauses(1);
  worker.start();
  ASSERT_TRUE(broker->wait_for_log("Received PUBACK from device-retained", 30s));
  ASSERT_TRUE(retain("{}"));
  ASSERT_TRUE(rec.wait_for(desired + "={}"));
  EXPECT_EQ(rec.entries(), std::vector<std::string>{desired + "={}"});
  EXPECT_TRUE(worker.pauses().empty());
}

// A filter the broker refuses is reported once, in the log and in
// operational-error.log, without ending the session; the same refusal after
// a reconnect is not reported again, and its clearing is noticed.
TEST(MqttSession, DeniedSubscriptionReportedOnce) {
  Recorder rec;
  TempRoot root;
  ScriptedBroker broker;
  auto device = make_transport(tcp_url(broker.port()), "device-acl");
  device.on_connect(rec.connect_handler());
  ASSERT_TRUE(device.subscribe("dev/ok", rec.message_handler()));
  ASSERT_TRUE(device.subscribe("dev/denied", rec.message_handler()));
  ASSERT_TRUE(device.connect());
  auto log_path = root.path() / "logs" / "operational-error.log";
  const std::string expected =
      "subscription to \"dev/denied\" was DENIED by the broker (SUBACK failure). The broker accepted this device's "
      "certificate and CONNECT, so this is a topic-permission / ACL problem, not a network one. The agent keeps "
      "running and retries on every reconnect; messages on this topic will not arrive until the ACL is fixed.";
  auto deny = [](const std::string& f) -> std::uint8_t { return f == "dev/denied" ? mq::suback_failure : 1; };

  for (int session = 0; session < 2; ++session) {
    ASSERT_TRUE(broker.handshake());
    EXPECT_EQ(answer_subscribes(broker, 2, deny), (std::vector<std::string>{"dev/denied", "dev/ok"}));
    // The report is written after the filter is noted as refused.
    ASSERT_TRUE(
        eventually([&] { return zorvik::read_file(log_path).value_or("").find(expected) != std::string::npos; }));
    ASSERT_TRUE(rec.wait_for("connected", session + 1));
    EXPECT_TRUE(device.is_connected());
    broker.send(mq::Publish{"dev/ok", "still up", mq::QoS::at_most_once});
    ASSERT_TRUE(rec.wait_for("dev/ok=still up", session + 1));
    auto log = zorvik::read_file(log_path);
    ASSERT_TRUE(log);
    EXPECT_EQ(line_count(*log), 1u) << *log;
    EXPECT_NE(log->find("] " + expected + "\n"), std::string::npos) << *log;
    broker.close_client();
  }
  ASSERT_TRUE(broker.handshake());
  answer_subscribes(broker, 2, [](const std::string&) -> std::uint8_t { return 1; });
  EXPECT_TRUE(eventually([&] { return device.health().refused.empty(); }));
  EXPECT_EQ(line_count(*zorvik::read_file(log_path)), 1u);
}

// The same against mosquitto, with a plugin that refuses one filter.
TEST(MqttSession, BrokerRefusesOneFilter) {
  Recorder rec;
  TempRoot root;
  auto plugin = zorvik::testing::bin_path("zorvik_test_deny_subscribe.so");
  auto broker = start_broker({.extra_config = {"plugin " + plugin.string(), "plugin_opt_deny_subscribe dev/denied"}});
  ASSERT_TRUE(broker);
  auto device = make_transport(broker->url(), "device-acl");
  auto cloud = make_transport(broker->url(), "cloud-acl");
  device.on_connect(rec.connect_handler());
  ASSERT_TRUE(device.subscribe("dev/denied", rec.message_handler()));
  ASSERT_TRUE(device.subscribe("dev/ok", rec.message_handler()));
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(cloud.connect());
  auto log_path = root.path() / "logs" / "operational-error.log";
  for (int session = 1; session <= 2; ++session) {
    ASSERT_TRUE(rec.wait_for("connected", session, 30s));
    ASSERT_TRUE(eventually([&] { return cloud.is_connected(); }, 30s));
    // The PUBACK follows the SUBACKs of the resubscription.
    ASSERT_TRUE(device.publish_confirmed("dev/state", "up", 10s));
    EXPECT_EQ(device.health().refused, std::set<std::string>{"dev/denied"});
    EXPECT_TRUE(device.is_connected());
    ASSERT_TRUE(cloud.publish_confirmed("dev/ok", std::to_string(session), 10s));
    ASSERT_TRUE(rec.wait_for("dev/ok=" + std::to_string(session)));
    auto log = zorvik::read_file(log_path);
    ASSERT_TRUE(log);
    EXPECT_EQ(line_count(*log), 1u) << *log;
    EXPECT_NE(log->find("subscription to \"dev/denied\" was DENIED by the broker (SUBACK failure)."),
              std::string::npos);
    if (session == 1) {
      ASSERT_TRUE(broker->restart());
    }
  }
}

// Two matching filters: handlers in sorted-filter order on the dispatcher
// thread, and the PUBACK only once both returned.
TEST(MqttSession, DispatchOrderAndAcknowledgementAfterHandlers) {
  Recorder rec;
  ScriptedBroker broker;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_LOG_MQTT", "");
  auto device = make_transport(tcp_url(broker.port()), "device-order");
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(device.subscribe("a/+", make_message_handler([&](std::string_view t, std::string_view p) {
                                 rec.add("a/+ " + std::string(t) + "=" + std::string(p) + " on " + thread_name());
                               })));
  ASSERT_TRUE(device.subscribe("a/#", make_message_handler([&](std::string_view t, std::string_view p) {
                                 rec.add("a/# " + std::string(t) + "=" + std::string(p) + " on " + thread_name());
                                 released.wait();
                               })));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(broker.handshake());
  answer_subscribes(broker, 2, [](const std::string&) -> std::uint8_t { return 1; });
  ASSERT_TRUE(eventually([&] { return device.is_connected(); }));

  broker.send(mq::Publish{"a/b", "hello", mq::QoS::at_least_once, false, false, 42});
  ASSERT_TRUE(rec.wait_for("a/# a/b=hello"));
  EXPECT_FALSE(broker.read_until<mq::Puback>(300ms)) << "acknowledged while a handler still ran";
  release.set_value();
  auto ack = broker.read_until<mq::Puback>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packet_id, 42);
  EXPECT_EQ(rec.entries(),
            (std::vector<std::string>{"a/# a/b=hello on zorvik-mqtt-app", "a/+ a/b=hello on zorvik-mqtt-app"}));
  ASSERT_TRUE(device.close());
  auto err = ::testing::internal::GetCapturedStderr();
  for (auto line : {"SUBSCRIBE a/#\n", "SUBSCRIBE a/+\n", "INBOUND a/b (5 bytes)\n",
                    "INFO mqtt app dispatcher stopped: no senders remain\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << " missing from:\n" << err;
}

TEST(MqttSession, ThrowingHandlerIsReportedAndDeliveryGoesOn) {
  Recorder rec;
  ScriptedBroker broker;
  auto device = make_transport(tcp_url(broker.port()), "device-throw");
  ASSERT_TRUE(device.subscribe("jobs/+", make_message_handler([&](std::string_view t, std::string_view p) {
                                 if (p == "bad") throw std::runtime_error("handler failure");
                                 rec.add(std::string(t) + "=" + std::string(p));
                               })));
  ASSERT_TRUE(device.subscribe("jobs/#", rec.message_handler("other")));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(broker.handshake());
  answer_subscribes(broker, 2, [](const std::string&) -> std::uint8_t { return 1; });
  ASSERT_TRUE(eventually([&] { return device.is_connected(); }));
  broker.send(mq::Publish{"jobs/1", "bad", mq::QoS::at_least_once, false, false, 1});
  broker.send(mq::Publish{"jobs/2", "good", mq::QoS::at_least_once, false, false, 2});
  ASSERT_TRUE(rec.wait_for("jobs/2=good"));
  // The failing message still reached its other handler and was acknowledged.
  EXPECT_EQ(rec.entries(), (std::vector<std::string>{"other jobs/1=bad", "other jobs/2=good", "jobs/2=good"}));
  auto first = broker.read_until<mq::Puback>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet_id, 1);
  ASSERT_TRUE(device.close());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR mqtt app handler panicked (publish); dispatcher continuing\n"), std::string::npos) << err;
}

TEST(MqttSession, ConfirmedPublishTimeoutAndStop) {
  ScriptedBroker broker;
  auto device = make_transport(tcp_url(broker.port()), "device-noack");
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(broker.handshake());
  ASSERT_TRUE(eventually([&] { return device.is_connected(); }));

  auto timed_out = device.publish_confirmed("t/x", "1", 1s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "publish t/x timed out after 1s waiting for PUBACK");
  auto seen = broker.read_until<mq::Publish>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->qos, mq::QoS::at_least_once);
  EXPECT_FALSE(seen->retain);

  auto waiting = std::async(std::launch::async, [&] { return device.publish_confirmed("t/y", "2", 60s); });
  ASSERT_TRUE(broker.read_until<mq::Publish>());  // on the wire, never acknowledged
  ASSERT_TRUE(device.close());
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "publish t/y was not acknowledged: mqtt transport stopped");
}

// No inbound traffic for the stall timeout (15 s at a 1 s keep-alive) ends the session.
TEST(MqttSession, StalledSessionIsDetected) {
  Recorder rec;
  ScriptedBroker broker;
  auto device = make_transport(tcp_url(broker.port()), "device-stall", {}, 1s);
  device.on_disconnect(rec.disconnect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(broker.handshake());
  auto start = Clock::now();
  // Pings are read but never answered.
  ASSERT_TRUE(rec.wait_for("disconnected: ", 1, 60s));
  EXPECT_GE(Clock::now() - start, 15s);
  auto reason = rec.entries().back();
  EXPECT_EQ(reason.rfind("disconnected: mqtt session stalled after ", 0), 0u) << reason;
  EXPECT_TRUE(reason.ends_with(" without inbound traffic")) << reason;
  EXPECT_EQ(device.health().last_error, reason.substr(std::string("disconnected: ").size()));
  broker.close_client();
  EXPECT_TRUE(broker.accept(20s));  // and tries again
}

// Bad bytes from the broker end the session with an error; the worker goes on.
TEST(MqttSession, MalformedPacketsEndTheSession) {
  Recorder rec;
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason_prefix;
  };
  const Case cases[] = {
      {"reserved type", std::string("\x00\x00", 2), "invalid packet from the broker"},
      {"oversized", std::string("\x90\xff\xff\xff\x7f", 5), "invalid packet from the broker"},
      {"bad length", std::string("\x30\xff\xff\xff\xff\x01", 6), "invalid packet from the broker"},
  };
  ScriptedBroker broker;
  auto device = make_transport(tcp_url(broker.port()), "device-malformed");
  device.on_disconnect(rec.disconnect_handler());
  ASSERT_TRUE(device.connect());
  std::size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(broker.handshake()) << c.name;
    ASSERT_TRUE(eventually([&] { return device.is_connected(); })) << c.name;
    broker.send_raw(c.bytes);
    ASSERT_TRUE(rec.wait_for("disconnected: ", ++n)) << c.name;
    EXPECT_EQ(rec.entries().back().rfind("disconnected: " + c.reason_prefix, 0), 0u) << rec.entries().back();
    broker.close_client();
  }
}

// A protocol violation right after CONNACK carries the hint about a broker
// that closes sessions subscribing outside the device's prefix.
TEST(MqttSession, BrokerClosedHint) {
  Recorder rec;
  ScriptedBroker broker;
  auto device = make_transport(tcp_url(broker.port()), "device-hint");
  device.on_disconnect(rec.disconnect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(broker.handshake());
  ASSERT_TRUE(eventually([&] { return device.is_connected(); }));
  broker.send(mq::Puback{99});
  ASSERT_TRUE(rec.wait_for("disconnected: "));
  auto reason = rec.entries().back();
  EXPECT_EQ(reason.rfind("disconnected: unexpected PUBACK for packet id 99. The broker ACCEPTED this connection", 0),
            0u)
      << reason;
  EXPECT_TRUE(reason.ends_with("GET {api}/projects/{project}/fleets/{fleet}/devices")) << reason;
}

namespace {

// Stands in for the QUIC client while its session runs.
class FakeQuicClient : public QuicMqttClient {
 public:
  zorvik::Status publish(std::string_view topic, std::string_view,
                         std::optional<zorvik_core::mqtt_outbox::PublishWaiter> waiter) override {
    log.add("publish " + std::string(topic));
    if (waiter) std::move(*waiter).acknowledge();
    return {};
  }
  zorvik::Status subscribe(std::string_view filter) override {
    log.add("subscribe " + std::string(filter));
    return {};
  }
  zorvik::Status unsubscribe(std::string_view filter) override {
    log.add("unsubscribe " + std::string(filter));
    return {};
  }
  zorvik::Status disconnect() override {
    log.add("disconnect");
    disconnected = true;
    return {};
  }
  Recorder log;
  std::atomic<bool> disconnected{false};
};

}  // namespace

// A QUIC session that is established serves the transport's operations through
// its own client; stopping the transport ends it.
TEST(MqttSession, QuicSessionThroughTheDriver) {
  Recorder rec;
  auto fake = std::make_shared<FakeQuicClient>();
  std::atomic<int> calls{0};
  zorvik::testing::TempDir dir;
  auto ca = zorvik::testing::TestCa::create();
  ASSERT_TRUE(ca);
  zorvik_core::TlsConnectionConfig tls;
  tls.ca_cert_path = dir.write("ca.pem", ca->cert_pem()).string();
  auto made = MqttTransport::create("quic://127.0.0.1:14567", "device-quic", "", "", 30s, true, tls, 0);
  ASSERT_TRUE(made);
  auto device = std::move(*made);
  device.set_quic_session_driver([&](const QuicSessionConfig& config, QuicSessionContext& ctx) {
    ++calls;
    EXPECT_EQ(config.url, "quic://127.0.0.1:14567");
    EXPECT_EQ(config.client_id, "device-quic");
    {
      std::lock_guard l(ctx.slot->mu);
      ctx.slot->client = LiveClient(std::static_pointer_cast<QuicMqttClient>(fake));
    }
    std::vector<ConnectHandler> handlers;
    {
      std::lock_guard l(ctx.shared->connect_mu);
      ctx.shared->connected = true;
      handlers = ctx.shared->connect_handlers;
    }
    ctx.sender.send(AppConnected{handlers});
    while (!fake->disconnected && !ctx.stop->load()) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard l(ctx.slot->mu);
      ctx.slot->client.reset();
    }
    ctx.shared->connected = false;
    return QuicSessionOutcome{true, true};
  });
  device.on_connect(rec.connect_handler());
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));
  ASSERT_TRUE(device.publish("a/b", "x"));
  ASSERT_TRUE(device.publish_confirmed("a/c", "y", 5s));
  ASSERT_TRUE(device.subscribe("cmd/#", rec.message_handler()));
  ASSERT_TRUE(device.unsubscribe("cmd/#"));
  ASSERT_TRUE(device.close());
  EXPECT_EQ(fake->log.entries(), (std::vector<std::string>{"publish a/b", "publish a/c", "subscribe cmd/#",
                                                           "unsubscribe cmd/#", "disconnect"}));
  EXPECT_EQ(calls, 1);
}

// A QUIC session that cannot be established falls back to TLS over TCP, and
// after that session reached CONNACK QUIC is not tried again for 600 s.
TEST(MqttSession, QuicFallbackToTls) {
  Recorder rec;
  auto broker = start_broker({.listeners = {{MqttListenerKind::tls, true}}});
  ASSERT_TRUE(broker);
  auto made = MqttTransport::create("ssl://127.0.0.1:" + std::to_string(broker->port(MqttListenerKind::tls)),
                                    "device-fallback", "", "", 30s, true, broker_tls(*broker), 0);
  ASSERT_TRUE(made);
  auto quic = std::move(*made).quic_first();
  ASSERT_TRUE(quic);
  auto device = std::move(*quic);
  std::atomic<int> calls{0};
  device.set_quic_session_driver([&](const QuicSessionConfig&, QuicSessionContext&) {
    ++calls;
    return QuicSessionOutcome{false, false};
  });
  device.on_connect(rec.connect_handler());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(device.connect());
  ASSERT_TRUE(rec.wait_for("connected"));
  ASSERT_TRUE(broker->restart());
  ASSERT_TRUE(rec.wait_for("connected", 2, 30s));
  ASSERT_TRUE(device.close());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(err.find("mqtt over quic unavailable; using TLS over TCP for this connection"), std::string::npos) << err;
}
