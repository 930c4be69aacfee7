// 1,000 plan sessions through the whole OTA engine against the step runner
// alone:
//   - sessions: a libmosquitto client (the cloud) publishes 1,000 control
//     envelopes at once on the device's plan topic at a loopback mosquitto,
//     each carrying a signed plan of one `run_process` step of /bin/true; the
//     device is wired as the agent wires its OTA peer (MQTT transport behind
//     the guarded transport, signed control, trust from enrolment metadata,
//     the engine with recovery, picker, window timer, outbox drainer, held
//     poll and the prestager). The clock runs from just before the first
//     publish until every session's terminal "installed" report has reached
//     the cloud client and the outbox is empty, i.e. the last report has been
//     confirmed by the broker and retired (watched from a read-only
//     connection every millisecond once the last "installed" has come in);
//   - the step runner: 1,000 runs of /bin/true through
//     `CommandProcessRunner::exec`, one after another.
// Each session iteration has a new device (state.db in the system's temporary
// folder, TMPDIR chooses) built outside the timing; the envelopes are signed
// outside it too. At the end the program prints the medians of both and their
// ratio. Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 so that the two take turns under the same load.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.hpp"
#include "common/json_record.hpp"
#include "config/connection.hpp"
#include "enrollment/identity.hpp"
#include "ota/control/subscriptions.hpp"
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorvik::Json;
using zorvik::bench::die;
using zorvik::bench::must;
namespace engine = zorvik_agent::ota::engine;
namespace transport = zorvik_core::transport;

constexpr int kSessions = 1000;
constexpr const char* kRootAsWritten = "zorvik/devices/dev-1";

std::vector<double> session_runs_ms;
std::vector<double> runner_runs_ms;

zorvik::testing::MosquittoBroker& broker() {
  static auto b = [] {
    zorvik::testing::BrokerOptions o;
    o.verbose = false;
    // Without it the broker's writes to the cloud client wait under Nagle
    // for delayed acknowledgements (see plan_intake_bench).
    o.extra_config = {"set_tcp_nodelay true"};
    return must(zorvik::testing::MosquittoBroker::start(o), "mosquitto");
  }();
  return *b;
}

// The device: MQTT transport, guarded transport, the plan subscription with
// signed control, and the engine started as the composition root starts it.
class Agent {
 public:
  // With `start` false the subscription is in place but the engine's
  // workers wait for start().
  explicit Agent(bool start) {
    zorvik_core::ConnectionConfig connection;
    connection.device_id = "dev-1";
    connection.root_topic = kRootAsWritten;
    zorvik_core::enrollment::apply_connection_defaults(connection);
    runtime_.device_id = connection.device_id;
    runtime_.root_topic = connection.root_topic;
    runtime_.connection = connection;

    mqtt_ = std::make_shared<transport::MqttTransport>(
        must(transport::MqttTransport::create(broker().url(), "dev-1", "", "", 60s, true, {}, 0), "transport"));
    must(mqtt_->connect(), "connect");
    const auto deadline = Clock::now() + 10s;
    while (!mqtt_->is_connected()) {
      if (Clock::now() > deadline) die("agent did not connect");
      std::this_thread::sleep_for(1ms);
    }
    runtime_.transport = std::make_shared<transport::GuardedTransport>(
        transport::GuardedTransport(mqtt_, 0).with_root_topic(connection.root_topic));
    policy_.signed_control.key = zorvik::bench::kControlKey;
    policy_.normalize();

    device_ = std::make_unique<zorvik::bench::BenchDevice>("zorvik-engine-sessions-bench", runtime_.transport,
                                                           runtime_.root_topic);
    topics_ = engine::OtaTopics::under(runtime_.root_topic);
    must(zorvik_agent::ota::subscribe_plan_control(runtime_, policy_, topics_.plan, device_->engine()),
         "plan subscription");
    if (start) device_->start();
  }
  ~Agent() {
    (void)runtime_.transport->unsubscribe(topics_.plan);  // the handler holds the engine
    device_.reset();
    (void)mqtt_->close();
  }

  const engine::OtaTopics& topics() const { return topics_; }
  zorvik::bench::BenchDevice& device() { return *device_; }

 private:
  zorvik_core::RuntimeConfig runtime_;
  zorvik_core::security::SecurityPolicy policy_;
  std::shared_ptr<transport::MqttTransport> mqtt_;
  engine::OtaTopics topics_;
  std::unique_ptr<zorvik::bench::BenchDevice> device_;
};

// The cloud: one libmosquitto client on the caller's thread, subscribed to
// the success topic, counting the deployments whose "installed" came in.
class Cloud {
 public:
  explicit Cloud(const std::string& report_topic) {
    mosquitto_lib_init();
    m_ = mosquitto_new("bench-cloud", true, this);
    if (!m_) die("mosquitto_new");
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* c = static_cast<Cloud*>(self);
      const Json report = Json::parse(
          std::string_view(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)));
      const auto status = zorvik::json_text_member(report, "status");
      const auto id = zorvik::json_text_member(report, "deployment_id").value_or("");
      if (status == "failed") die("a session failed: " + report.dump());
      // Nothing may follow a deployment's outcome.
      if (c->installed_.contains(id)) ++c->after_outcome_;
      if (status == "installed") c->installed_.insert(id);
      if (status == "queued") ++c->queued_;
    });
    mosquitto_subscribe_callback_set(
        m_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Cloud*>(self)->subscribed_ = true; });
    if (mosquitto_connect(m_, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS) die("cloud connect");
    if (mosquitto_subscribe(m_, nullptr, report_topic.c_str(), 1) != MOSQ_ERR_SUCCESS) die("cloud subscribe");
    const auto deadline = Clock::now() + 10s;
    while (!subscribed_) loop(deadline);
  }
  ~Cloud() {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  void publish(const std::string& topic, const std::string& payload) {
    if (mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
        MOSQ_ERR_SUCCESS)
      die("cloud publish");
  }
  // Runs the client until `n` deployments were reported "installed".
  void await_installed(std::size_t n) {
    const auto deadline = Clock::now() + 600s;
    while (installed_.size() < n) loop(deadline);
  }
  // Runs the client until `n` "queued" reports came in.
  void await_queued(int n) {
    const auto deadline = Clock::now() + 600s;
    while (queued_ < n) loop(deadline);
  }

 private:
  void loop(Clock::time_point deadline) {
    if (Clock::now() > deadline) die("no answer from the broker in time");
    if (const int rc = mosquitto_loop(m_, 10, 1); rc != MOSQ_ERR_SUCCESS)
      die(fmt::format("cloud loop: {}", mosquitto_strerror(rc)));
  }

  mosquitto* m_ = nullptr;
  bool subscribed_ = false;
  std::set<std::string> installed_;
  int queued_ = 0;

 public:
  // Reports that came in after their deployment's "installed".
  int after_outcome_ = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EngineSessions(benchmark::State& state) {
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    const bool queued_first = state.range(0) != 0;
    auto agent = std::make_unique<Agent>(!queued_first);
    auto cloud = std::make_unique<Cloud>(agent->topics().success);
    std::vector<std::string> envelopes;
    envelopes.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i)
      envelopes.push_back(zorvik::bench::control_envelope(
          Json::parse(zorvik::bench::signed_manifest(zorvik::bench::true_plan(fmt::format("r{}-d{:04}", run, i))))));
    auto watch = agent->device().watcher();
    if (queued_first) {
      // Taken and queued before the engine's workers start, as after a
      // restart with plans waiting; the drainer alone delivers their
      // "queued" reports.
      agent->device().start_outbox_drainer();
      for (const auto& e : envelopes) cloud->publish(agent->topics().plan, e);
      cloud->await_queued(kSessions);
      while (zorvik::bench::query_int(watch, "SELECT EXISTS (SELECT 1 FROM ota_report_outbox)") != 0 ||
             !agent->device().engine()->wait_quiet(0s))
        std::this_thread::sleep_for(1ms);
    }
    state.ResumeTiming();

    const auto start = Clock::now();
    const double wall_start_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (queued_first) {
      agent->device().start();
    } else {
      for (const auto& e : envelopes) cloud->publish(agent->topics().plan, e);
    }
    cloud->await_installed(kSessions);
    while (zorvik::bench::query_int(watch, "SELECT EXISTS (SELECT 1 FROM ota_report_outbox)") != 0)
      std::this_thread::sleep_for(1ms);
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    if (!queued_first) session_runs_ms.push_back(s * 1000);

    state.PauseTiming();
    if (const auto done =
            zorvik::bench::query_int(watch, "SELECT COUNT(*) FROM ota_sessions WHERE status = 'successful'");
        done != kSessions)
      die(fmt::format("{} sessions successful, not {}", done, kSessions));
    // Where the wall time went: inside the sessions' runs (started to
    // finished), between one run's end and the next one's start, and after
    // the last run's end until the outbox was empty.
    const auto ms = [&](const char* sql) { return static_cast<double>(zorvik::bench::query_int(watch, sql)) / 1000.0; };
    const double in_runs =
        ms("SELECT CAST(SUM(julianday(finished_at) - julianday(started_at)) * 86400e6 AS INTEGER) FROM ota_sessions");
    const double span =
        ms("SELECT CAST((MAX(julianday(finished_at)) - MIN(julianday(started_at))) * 86400e6 AS INTEGER) FROM "
           "ota_sessions");
    state.counters["run_ms"] = in_runs / kSessions;
    state.counters["between_ms"] = (span - in_runs) / (kSessions - 1);
    // Milliseconds from the clock's start to the first run's start, and from
    // the last run's end to the clock's stop.
    const double started_ms = static_cast<double>(zorvik::bench::query_int(
                                  watch,
                                  "SELECT CAST((MIN(julianday(started_at)) - 2440587.5) * 86400e6 AS INTEGER) FROM "
                                  "ota_sessions")) /
                                  1000.0 -
                              wall_start_ms;
    state.counters["first_start_ms"] = started_ms;
    state.counters["after_last_ms"] = s * 1000 - started_ms - span;
    state.counters["after_outcome"] = cloud->after_outcome_;
    cloud.reset();
    agent.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
// queued_first 0: the clock starts before the first publish; 1: every plan
// was taken and queued before the engine's workers start (as after a restart
// with plans waiting), and the clock starts with them: the runs and their
// reports alone.
BENCHMARK(BM_EngineSessions)
    ->ArgName("queued_first")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_StepRunnerTrue(benchmark::State& state) {
  zorvik_agent::ota::process::CommandProcessRunner runner;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kSessions; ++i) {
      auto o = runner.exec("/bin/true", {}, {}, std::chrono::seconds(60));
      if (!o || o->exit_code != 0) die("exec /bin/true failed");
    }
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    runner_runs_ms.push_back(s * 1000);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_StepRunnerTrue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!session_runs_ms.empty() && !runner_runs_ms.empty()) {
    const double sessions = median(session_runs_ms);
    const double runner = median(runner_runs_ms);
    std::printf(
        "medians of %zu / %zu runs: %d sessions %.0f ms (%.0f/s), %d step runner runs %.0f ms (%.0f/s); "
        "sessions at %.2fx the step runner's rate\n",
        session_runs_ms.size(), runner_runs_ms.size(), kSessions, sessions, kSessions / sessions * 1000, kSessions,
        runner, kSessions / runner * 1000, runner / sessions);
  }
}
