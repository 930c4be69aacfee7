// The helper's digest and process runner beside their bare peers:
//   - sha256File of a 512 MiB file (page cache warm) beside `sha256sum` of
//     the same file, started with posix_spawn and awaited with waitpid;
//   - one runProcess of /bin/true (two pipes, the supervision turns, the
//     collection) beside a bare posix_spawn and waitpid of /bin/true, both
//     with an empty environment. A runner that slept out its 10 ms turn after
//     the child ended would take several times the bare spawn.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

#include "bench_spawn.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDigestBytes = std::int64_t{512} << 20;

// The 512 MiB file, written once and removed at exit.
const fs::path& digestFile() {
  static const fs::path path = [] {
    const auto p = fs::temp_directory_path() / ("lumbra-digest-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    for (std::int64_t written = 0; written < kDigestBytes; written += static_cast<std::int64_t>(block.size())) {
      block[0] = static_cast<char>(written >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) throw std::runtime_error("write " + p.string());
    std::atexit([] { fs::remove(digestFile()); });
    return p;
  }();
  return path;
}

void BM_Sha256File512MiB(benchmark::State& state) {
  const auto& file = digestFile();
  for (auto _ : state) benchmark::DoNotOptimize(zorvik::lumbra::sha256File(file));
  state.SetBytesProcessed(state.iterations() * kDigestBytes);
}
BENCHMARK(BM_Sha256File512MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum512MiB(benchmark::State& state) {
  const auto file = digestFile().string();
  for (auto _ : state) spawnWait("/usr/bin/sha256sum", {"sha256sum", file.c_str()});
  state.SetBytesProcessed(state.iterations() * kDigestBytes);
}
BENCHMARK(BM_Sha256sum512MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunProcessTrue(benchmark::State& state) {
  for (auto _ : state) {
    const auto out = zorvik::lumbra::runProcess("/bin/true", {}, {}, 60);
    if (out.status != 0 || out.timedOut) state.SkipWithError("runProcess /bin/true failed");
  }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnWaitTrue(benchmark::State& state) {
  for (auto _ : state) spawnWait("/bin/true", {"/bin/true"});
}
BENCHMARK(BM_PosixSpawnWaitTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
