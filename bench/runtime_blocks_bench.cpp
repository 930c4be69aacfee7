// Signed control parsing, topic filter matching (against libmosquitto's
// matcher in the same run) and a 1 MiB managed envelope decode.

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <openssl/sha.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "managed_config/envelope.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "transport/topic.hpp"

namespace {

using namespace zorvik_core;

std::string sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Each iteration parses a fresh, correctly signed message (a new nonce), so
// the full path runs: decode, canonical form, HMAC, window and nonce record.
void BM_ParseSignedControlMessage(benchmark::State& state) {
  security::SecurityPolicy policy;
  static std::atomic<int> run{0};
  // A key of its own per thread and run: the nonce record lives as long as the process.
  policy.signed_control.key = "bench-key-" + std::to_string(run++);
  policy.signed_control.max_age = std::chrono::hours(24 * 365);
  policy.normalize();
  auto now = zorvik::now();
  std::string ts = zorvik::rfc3339_seconds(now);
  std::vector<std::string> payloads;
  const std::size_t n = 1 << 14;
  payloads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    security::ControlMessage m;
    m.action = "restart";
    m.data = zorvik::Json{{"service", "agent"}, {"delay", 1.5}, {"ids", {1, 2, 3}}};
    m.timestamp = ts;
    m.nonce = "n-" + std::to_string(state.thread_index()) + "-" + std::to_string(i);
    auto sig = *security::compute_control_signature(policy.signed_control.key, m);
    zorvik::Json j = {{"action", m.action},
                      {"data", *m.data},
                      {"timestamp", ts},
                      {"nonce", m.nonce},
                      {"signature", zorvik::hex_lower(std::string_view(reinterpret_cast<char*>(sig.data()), 32))}};
    payloads.push_back(j.dump());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == n) {
      state.SkipWithError("ran out of fresh nonces");
      break;
    }
    auto r = security::parse_control_message(policy, payloads[i++], now);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseSignedControlMessage)->Iterations(1 << 14)->Threads(1)->Threads(4);

struct MatchCase {
  const char* filter;
  const char* topic;
};
const MatchCase kMatchCases[] = {
    {"/zorvik/dev1/ota/control/#", "/zorvik/dev1/ota/control/plan/abc"},
    {"/zorvik/+/rtc/control/+", "/zorvik/dev1/rtc/control/join"},
    {"/zorvik/dev1/config/desired", "/zorvik/dev1/config/desired"},
    {"/zorvik/dev1/service/control/request", "/zorvik/dev1/ota/control/plan"},
};

void BM_FilterMatches_Ours(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : kMatchCases) benchmark::DoNotOptimize(topic::mqtt_filter_matches(c.filter, c.topic));
  state.SetItemsProcessed(state.iterations() * std::size(kMatchCases));
}
BENCHMARK(BM_FilterMatches_Ours);

void BM_FilterMatches_Libmosquitto(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : kMatchCases) {
      bool result = false;
      mosquitto_topic_matches_sub(c.filter, c.topic, &result);
      benchmark::DoNotOptimize(result);
    }
  state.SetItemsProcessed(state.iterations() * std::size(kMatchCases));
}
BENCHMARK(BM_FilterMatches_Libmosquitto);

// An envelope just under 1 MiB: a profile of many small sections, one secret reference.
std::string large_envelope() {
  zorvik::Json profile = zorvik::Json::object();
  profile["name"] = "bench";
  profile["svc"] = {{"password", {{"secret_ref", "svc.pw"}}}};
  for (int i = 0; profile.dump().size() < 780 * 1024; ++i)
    profile["section-" + std::to_string(i)] = {{"enabled", true}, {"interval", "30s"}, {"tags", {"a", "b", i}}};
  std::string text = profile.dump();
  std::string secrets = R"({"svc.pw":"hunter2"})";
  zorvik::Json e = {{"format_version", 1},  {"generation", 1},         {"policy_id", "p"},
                    {"policy_revision", 1}, {"assignment_id", "a"},    {"content_hash", sha256(text)},
                    {"profile_json", text}, {"secrets_json", secrets}, {"secrets_hash", sha256(secrets)}};
  return e.dump();
}

void BM_DecodeEnvelope1MiB(benchmark::State& state) {
  std::string payload = large_envelope();
  for (auto _ : state) {
    auto c = managed_config::DesiredConfig::decode(payload);
    if (!c) state.SkipWithError(c.error().render().c_str());
    auto resolved = c->validate();
    benchmark::DoNotOptimize(resolved);
  }
  state.SetBytesProcessed(state.iterations() * payload.size());
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeEnvelope1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
