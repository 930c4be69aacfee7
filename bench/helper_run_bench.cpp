// One helper run of a one-line fake helper (a /bin/sh script) beside the
// bare floor of the same work: posix_spawn with standard output piped, a
// read to the end and waitpid. The run adds the pidfd, the request pipe, the
// permission variables, the line caps and the reader; with the pidfd the
// child's end is seen at once, so no 50 ms slice is slept out after it.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the two take turns under the same load.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_spawn.hpp"
#include "lumbra_bridge/helper/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik::desktop;

// The script, written once into a folder of its own.
const fs::path& fake_helper() {
  static const fs::path script =
      writeFakeHelper("helper-run-bench", "echo '{\"event\":\"progress\",\"stage\":\"installing\"}'\n");
  return script;
}

void BM_HelperRun(benchmark::State& state) {
  const std::atomic<bool> never{false};
  for (auto _ : state) {
    int events = 0;
    const auto outcome =
        helper::run(fake_helper(), "status", std::nullopt, never, never, [&](protocol::HelperEvent) { ++events; });
    if (outcome != helper::RunOutcome::exited(0) || events != 1) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_HelperRun)->Unit(benchmark::kMicrosecond);

void BM_SpawnReadWait(benchmark::State& state) {
  const std::string program = fake_helper().string();
  for (auto _ : state) benchmark::DoNotOptimize(spawnReadWait(program, {"status", "--json"}));
}
BENCHMARK(BM_SpawnReadWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
