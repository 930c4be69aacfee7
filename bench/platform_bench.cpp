// Cost of the host platform layer's hot paths: starting a command and the
// slot rules the launcher evaluates at every boot.
#include <benchmark/benchmark.h>

#include "platform/agent_slots.hpp"
#include "platform/process.hpp"

using namespace zorvik_core;

static void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_command("/bin/true", {}));
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond);

static void BM_RunCommandCombinedOutput(benchmark::State& state) {
  // About 1 MiB on each stream.
  std::vector<std::string> args{"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"};
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_command_combined("/bin/sh", args));
}
BENCHMARK(BM_RunCommandCombinedOutput)->Unit(benchmark::kMillisecond);

static void BM_ReconcileSlots(benchmark::State& state) {
  platform::agent_slots::AgentSlotsState s{"a", "1.0.0", "b", "2.0.0", "2030-01-01T00:00:00Z", 1};
  auto now = zorvik::now();
  for (auto _ : state) benchmark::DoNotOptimize(platform::agent_slots::reconcile_slots(s, "b", now));
}
BENCHMARK(BM_ReconcileSlots);

static void BM_ParseOctalMode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::parse_octal_mode(" 0755 "));
}
BENCHMARK(BM_ParseOctalMode);

BENCHMARK_MAIN();
