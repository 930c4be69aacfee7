// Managed configuration: from an envelope handed to the controller's
// subscription to its report on config/reported, through a real cache file.
// "Received" includes the SQLite write of the new candidate; "duplicate"
// is the same road without the write.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "managed_config/controller.hpp"
#include "testing/env.hpp"

namespace {

using namespace zorvik_core;
using namespace std::chrono_literals;

// Hands payloads straight to the one subscription and counts what is published.
class DirectTransport final : public transport::Transport {
 public:
  transport::Status connect() override { return {}; }
  transport::Status close() override { return {}; }
  transport::Status unsubscribe(std::string_view) override { return {}; }
  void on_connect(transport::ConnectHandler) override {}
  void on_disconnect(transport::DisconnectHandler) override {}
  bool is_connected() const override { return true; }
  transport::Status publish_confirmed(std::string_view t, std::string_view p, std::chrono::nanoseconds) override {
    return publish(t, p);
  }
  transport::Status publish(std::string_view, std::string_view payload) override {
    last_size = payload.size();
    ++published;
    return {};
  }
  transport::Status subscribe(std::string_view, transport::MessageHandler handler) override {
    desired = std::move(handler);
    return {};
  }
  void deliver(std::string_view payload) { (*desired)("", payload); }

  transport::MessageHandler desired;
  std::size_t published = 0;
  std::size_t last_size = 0;
};

std::string envelope_json(std::uint64_t generation) {
  static const std::string profile =
      R"({"name":"managed","service-runtime":{"services":[{"name":"web","port":8080}]},"inventory":{"push_interval":"1h"}})";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(profile.data()), profile.size(), d);
  managed_config::DesiredConfig c;
  c.format_version = 1;
  c.generation = generation;
  c.policy_id = "policy-1";
  c.policy_revision = 1;
  c.assignment_id = "assignment-1";
  c.content_hash = zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  c.profile_json = profile;
  return c.to_json();
}

struct Fixture {
  zorvik::testing::TempDir tmp;
  std::shared_ptr<DirectTransport> transport = std::make_shared<DirectTransport>();
  std::unique_ptr<managed_config::ManagedConfigController> controller;

  Fixture() {
    auto cache = managed_config::ConfigCache::open(tmp / "config", managed_config::ConfigurationMode::legacy);
    controller = std::make_unique<managed_config::ManagedConfigController>(
        transport, std::move(*cache), std::make_shared<managed_config::WakeChannel>(),
        managed_config::ManagedConfigController::Settings{
            "/zorvik/bench", "5.0.8", "darwin", {"ota", "rtc"}, std::chrono::steady_clock::now(), 1h});
    (void)controller->install();
  }
};

void BM_EnvelopeToReceivedReport(benchmark::State& state) {
  Fixture f;
  std::uint64_t generation = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::string payload = envelope_json(generation++);
    state.ResumeTiming();
    f.transport->deliver(payload);
    auto outcome = f.controller->next_timeout(1s);
    if (!outcome || *outcome != managed_config::NextOutcome::new_candidate) state.SkipWithError("not accepted");
  }
  state.counters["reports"] = static_cast<double>(f.transport->published);
}
BENCHMARK(BM_EnvelopeToReceivedReport)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DuplicateEnvelopeReport(benchmark::State& state) {
  Fixture f;
  std::string payload = envelope_json(1);
  f.transport->deliver(payload);
  (void)f.controller->next_timeout(1s);
  for (auto _ : state) {
    f.transport->deliver(payload);
    auto outcome = f.controller->next_timeout(1s);
    if (!outcome || *outcome != managed_config::NextOutcome::handled) state.SkipWithError("not a duplicate");
  }
}
BENCHMARK(BM_DuplicateEnvelopeReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
