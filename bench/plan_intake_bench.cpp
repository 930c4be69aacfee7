// A signed plan from its publish at a loopback mosquitto to its "queued"
// report arriving back at the broker, beside a libmosquitto echo round trip
// through the same broker, the two taking turns in one run.
//
// The agent's side is wired as the OTA module wires it at start: the MQTT
// transport behind the guarded transport under the root the connection
// defaults resolve, a state.db on disk whose trust was seeded from enrolment
// metadata holding a "platform" key, the engine with its outbox drainer
// running, and the plan subscription with signed control on. The cloud's side
// is one libmosquitto client driven on the caller's thread: it publishes the
// control envelope carrying the signed manifest and waits until the session's
// "queued" report comes in on the success topic; for the echo it publishes on
// a topic it subscribes to itself and waits for its own message; for the
// relay it publishes to a second libmosquitto client, which publishes the
// message again to it (the shape of the plan's path, another client
// answering, without the agent's work). Everything is published with QoS 1
// to subscriptions of QoS 1; every client sets TCP_NODELAY, as the agent's
// transport does. Control nonces are kept in memory only. TMPDIR chooses
// where state.db lives.
//
// Sessions are not run: the engine's running flag is held as a running
// session holds it, so the picker (which intake starts after queueing, and
// which checks the manifest again) leaves each new session where intake put
// it, and no step output or later reports share the broker with the next
// sample. A measured session is dropped once its report has arrived.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "config/connection.hpp"
#include "enrollment/identity.hpp"
#include "enrollment/metadata.hpp"
#include "ota/control/subscriptions.hpp"
#include "ota/engine/engine.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"
#include "outbox/drainer.hpp"
#include "runtime/module_context.hpp"
#include "runtime/storage.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/test_signer.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/mqtt_transport.hpp"
#include "trust/key_topics/trust_rotation.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorvik::Json;
using zorvik::testing::MosquittoBroker;
namespace engine = zorvik_agent::ota::engine;
namespace manifest = zorvik_agent::ota::manifest;
namespace store = zorvik_agent::ota::state;
namespace security = zorvik_core::security;
namespace transport = zorvik_core::transport;
namespace en = zorvik_core::enrollment;
namespace fs = std::filesystem;

constexpr const char* kControlKey = "bench-fleet-control-key";
constexpr const char* kRootAsWritten = "zorvik/devices/dev-1";
constexpr const char* kEchoTopic = "bench/echo";
constexpr const char* kRelayIn = "bench/relay/in";
constexpr const char* kRelayOut = "bench/relay/out";
// Samples of each kind in one run, after the warm-up rounds.
constexpr int kRounds = 200;
constexpr int kWarmUp = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plan_intake_bench: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(zorvik::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().render()));
  return std::move(*r);
}
void must(const zorvik::Status& s, const char* what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().render()));
}

const zorvik::testing::TestSigner& platform_signer() {
  static const auto signer = must(zorvik::testing::TestSigner::generate(), "platform key");
  return signer;
}

// A temporary folder for one run's root, removed with it.
struct TempRoot {
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "zorvik-plan-intake-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    path = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  fs::path path;
};

// The plan the cloud sends: one component whose step runs `true` under
// /bin/sh, signed by the platform key over the compact sorted form.
std::string signed_plan(const std::string& deployment_id) {
  manifest::Manifest m;
  m.manifest_version = 1;
  m.deployment_id = deployment_id;
  m.release_id = "rel-1";
  m.issued_at = "2026-01-01T00:00:00Z";
  manifest::Component c;
  c.component_id = "c1";
  c.name = "tool";
  manifest::Step s;
  s.step_id = "s1";
  s.role = "install";
  s.primitive = "run_process";
  s.params.program = "/bin/sh";
  s.params.args = {"-c", "true"};
  s.timeout_secs = 60;
  s.idempotency_key = "key-s1";
  c.steps.push_back(std::move(s));
  m.components.push_back(std::move(c));
  zorvik::JsonWriter w;
  m.write(w);
  Json doc = Json::parse(w.take());
  doc.erase("signature");
  doc["signature"] = must(platform_signer().sign_digest_hex(zorvik::testing::TestSigner::digest(doc.dump())), "sign");
  return doc.dump();
}

// A control envelope carrying `data`, signed now under a fresh nonce.
std::string envelope(const Json& data) {
  static std::atomic<int> nonces{0};
  security::ControlMessage m;
  m.action = "apply";
  m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = fmt::format("bench-{}", ++nonces);
  auto sig = must(security::compute_control_signature(kControlKey, m), "control signature");
  Json j = {{"action", m.action}, {"timestamp", m.timestamp}, {"nonce", m.nonce}, {"data", *m.data}};
  j["signature"] = zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return j.dump();
}

// The device's side: transport, trust, engine and plan subscription, as the
// module starts them.
class Agent {
 public:
  explicit Agent(const MosquittoBroker& broker) {
    zorvik_core::ConnectionConfig connection;
    connection.device_id = "dev-1";
    connection.root_topic = kRootAsWritten;
    en::apply_connection_defaults(connection);
    runtime_.device_id = connection.device_id;
    runtime_.root_topic = connection.root_topic;
    runtime_.connection = connection;

    auto made = transport::MqttTransport::create(broker.url(), "dev-1", "", "", 60s, true, {}, 0);
    if (!made) die("transport: " + made.error().render());
    mqtt_ = std::make_shared<transport::MqttTransport>(std::move(*made));
    must(mqtt_->connect(), "connect");
    const auto deadline = Clock::now() + 10s;
    while (!mqtt_->is_connected()) {
      if (Clock::now() > deadline) die("agent did not connect");
      std::this_thread::sleep_for(1ms);
    }
    runtime_.transport = std::make_shared<transport::GuardedTransport>(
        transport::GuardedTransport(mqtt_, 0).with_root_topic(connection.root_topic));

    policy_.signed_control.key = kControlKey;
    policy_.normalize();

    // The first trust set, from the enrolment metadata beside the certificate.
    en::OtaTrustKeyWire key;
    key.key_id = "platform-1";
    key.fingerprint = platform_signer().fingerprint();
    key.algorithm = "ecdsa-p256";
    key.pem = platform_signer().public_key_pem();
    en::OtaTrustSetWire set;
    set.trust_version = 1;
    set.keys = {key};
    en::Metadata metadata;
    metadata.org_id = "org-1";
    metadata.ota_trust_set = set;
    fs::create_directories(dir_.path / "certs");
    must(en::write_metadata(dir_.path / "certs" / "metadata.json", metadata), "metadata");
    const fs::path root = dir_.path / "root";
    store_ = must(store::OtaStateStore::open(root / "data" / "state.db"), "state.db");
    must(zorvik_agent::trust::key_topics::seed_trust_from_metadata(*store_->trust(),
                                                                   dir_.path / "certs" / "metadata.json"),
         "trust seeding");

    topics_ = engine::OtaTopics::under(runtime_.root_topic);
    engine::EngineDeps deps;
    deps.config.agent_version = "5.0.8";
    deps.storage = std::make_shared<zorvik_core::runtime::MemoryStorage>();
    deps.transport = runtime_.transport;
    deps.root = root;
    deps.temp_dir = dir_.path / "tmp";
    deps.topics = topics_;
    deps.process_runner = std::make_shared<zorvik_agent::ota::process::CommandProcessRunner>();
    deps.store = store_;
    deps.device_id = "dev-1";
    deps.agent_version = "5.0.8";
    engine_ = engine::OtaEngine::create(std::move(deps));
    engine_->running_flag().store(true);
    zorvik_agent::outbox::Drainer drainer(store_->outbox(), runtime_.transport, 10s);
    for (auto& work : engine_->outbox_turn_work()) drainer.add_turn_work(std::move(work));
    drainer_.start(std::move(drainer), store_->outbox());
    must(zorvik_agent::ota::subscribe_plan_control(runtime_, policy_, topics_.plan, engine_), "plan subscription");
  }

  ~Agent() {
    (void)runtime_.transport->unsubscribe(topics_.plan);  // the handler holds the engine
    drainer_.stop();
    engine_->stop();
    if (!engine_->wait_quiet(30s)) die("engine threads still running");
    engine_->running_flag().store(false);
    engine_.reset();
    (void)mqtt_->close();
  }

  const engine::OtaTopics& topics() const { return topics_; }
  // Removes a measured session, so the device holds one plan at a time and
  // the session queries do not grow with the run.
  void forget(const std::string& deployment_id) { must(store_->drop_session(deployment_id), "drop session"); }

 private:
  TempRoot dir_;
  zorvik_core::RuntimeConfig runtime_;
  security::SecurityPolicy policy_;
  std::shared_ptr<transport::MqttTransport> mqtt_;
  std::shared_ptr<store::OtaStateStore> store_;
  engine::OtaTopics topics_;
  std::shared_ptr<engine::OtaEngine> engine_;
  zorvik_agent::outbox::DrainerThread drainer_;
};

// The cloud's side: one libmosquitto client on the caller's thread.
class Peer {
 public:
  Peer(const MosquittoBroker& broker, const std::string& report_topic) {
    mosquitto_lib_init();
    m_ = mosquitto_new("bench-cloud", true, this);
    if (!m_) die("mosquitto_new");
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* p = static_cast<Peer*>(self);
      p->received_.push_back(
          {msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)),
           Clock::now()});
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { ++static_cast<Peer*>(self)->subacks_; });
    if (mosquitto_connect(m_, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS) die("peer connect");
    for (const std::string& topic : {report_topic, std::string(kEchoTopic), std::string(kRelayOut)})
      if (mosquitto_subscribe(m_, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) die("peer subscribe");
    const auto deadline = Clock::now() + 10s;
    while (subacks_ < 3) loop(deadline);
  }
  ~Peer() {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }

  // Publishes `payload` on `topic` and returns the time from just before the
  // publish until a message on `reply_topic` that `matches` arrived.
  template <class Match>
  double round_trip_ms(const std::string& topic, const std::string& payload, const std::string& reply_topic,
                       Match matches) {
    received_.clear();
    const auto start = Clock::now();
    if (mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
        MOSQ_ERR_SUCCESS)
      die("peer publish");
    const auto deadline = start + 30s;
    for (std::size_t seen = 0;; loop(deadline)) {
      for (; seen < received_.size(); ++seen) {
        const auto& r = received_[seen];
        if (r.topic == reply_topic && matches(r.payload))
          return std::chrono::duration<double, std::milli>(r.at - start).count();
      }
    }
  }

 private:
  struct Received {
    std::string topic;
    std::string payload;
    Clock::time_point at;
  };

  void loop(Clock::time_point deadline) {
    if (Clock::now() > deadline) die("no answer from the broker in time");
    if (const int rc = mosquitto_loop(m_, 100, 1); rc != MOSQ_ERR_SUCCESS)
      die(fmt::format("peer loop: {}", mosquitto_strerror(rc)));
  }

  mosquitto* m_ = nullptr;
  int subacks_ = 0;
  std::vector<Received> received_;
};

// A second libmosquitto client on its own network thread that publishes
// every message it gets on kRelayIn again on kRelayOut (QoS 1): the shape of
// the agent's answer (another client replying) without the agent's work.
class Relay {
 public:
  explicit Relay(const MosquittoBroker& broker) {
    m_ = mosquitto_new("bench-relay", true, this);
    if (!m_) die("mosquitto_new");
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m_, [](mosquitto* m, void*, const mosquitto_message* msg) {
      (void)mosquitto_publish(m, nullptr, kRelayOut, msg->payloadlen, msg->payload, 1, false);
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Relay*>(self)->subscribed_ = true; });
    if (mosquitto_connect(m_, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS) die("relay connect");
    if (mosquitto_subscribe(m_, nullptr, kRelayIn, 1) != MOSQ_ERR_SUCCESS) die("relay subscribe");
    if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) die("relay thread");
    const auto deadline = Clock::now() + 10s;
    while (!subscribed_) {
      if (Clock::now() > deadline) die("relay not subscribed in time");
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Relay() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  mosquitto* m_ = nullptr;
  std::atomic<bool> subscribed_{false};
};

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

// One run: kRounds plans and kRounds echoes, taking turns (which goes first
// alternates), after kWarmUp untimed rounds of both. The iteration time is the
// plan's; the counters give both sides' p50 and p90 in milliseconds.
//
// Argument 1 runs the broker with `set_tcp_nodelay true`; with 0 (mosquitto's
// default) the broker's writes wait under Nagle for the peer's delayed
// acknowledgement whenever an earlier write to that client is unacknowledged,
// which puts about 40 ms into each echo (its PUBACK and the echoed PUBLISH
// are two writes) and into the plan's report.
void BM_PlanQueuedBesideEcho(benchmark::State& state) {
  zorvik::testing::BrokerOptions options;
  options.verbose = false;
  if (state.range(0) != 0) options.extra_config = {"set_tcp_nodelay true"};
  auto broker = must(MosquittoBroker::start(options), "mosquitto");
  Agent agent(*broker);
  Peer peer(*broker, agent.topics().success);
  Relay relay(*broker);
  const std::string plan_topic = agent.topics().plan;
  const std::string report_topic = agent.topics().success;
  static int sequence = 0;

  auto plan = [&] {
    const std::string id = fmt::format("dep-{:06}", ++sequence);
    const std::string payload = envelope(Json::parse(signed_plan(id)));
    const double ms = peer.round_trip_ms(plan_topic, payload, report_topic, [&](const std::string& text) {
      const Json report = Json::parse(text);
      return zorvik::json_text_member(report, "deployment_id") == id &&
             zorvik::json_text_member(report, "status") == "queued";
    });
    agent.forget(id);
    return ms;
  };
  auto echo = [&] {
    const std::string payload = fmt::format(R"({{"echo":{}}})", ++sequence);
    return peer.round_trip_ms(kEchoTopic, payload, kEchoTopic,
                              [&](const std::string& text) { return text == payload; });
  };
  auto relayed = [&] {
    const std::string payload = fmt::format(R"({{"relay":{}}})", ++sequence);
    return peer.round_trip_ms(kRelayIn, payload, kRelayOut, [&](const std::string& text) { return text == payload; });
  };

  for (int i = 0; i < kWarmUp; ++i) {
    (void)plan();
    (void)echo();
    (void)relayed();
  }
  // The three kinds take turns; which one goes first moves on each round.
  std::vector<double> samples[3];
  for (auto _ : state) {
    const std::size_t first = samples[0].size() % 3;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t kind = (first + k) % 3;
      const double ms = kind == 0 ? plan() : kind == 1 ? echo() : relayed();
      samples[kind].push_back(ms);
      if (kind == 0) state.SetIterationTime(ms / 1000.0);
    }
  }
  const char* names[3] = {"plan", "echo", "relay"};
  for (std::size_t k = 0; k < 3; ++k) {
    state.counters[fmt::format("{}_p50_ms", names[k])] = percentile(samples[k], 0.5);
    state.counters[fmt::format("{}_p90_ms", names[k])] = percentile(samples[k], 0.9);
  }
}

}  // namespace

BENCHMARK(BM_PlanQueuedBesideEcho)
    ->ArgName("nodelay")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kRounds);

BENCHMARK_MAIN();
