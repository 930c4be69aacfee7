// The helper's verified copy of a bundled binary beside its bare peers, on
// tmpfs (/dev/shm): copyVerifiedBinary of a 200 MiB executable (the checks of
// the source, its digest included, then the copy hashed over the bytes
// written and flushed) beside `cp` of the same file then `sha256sum` of the
// copy, both started with posix_spawn and awaited with waitpid. The copy's
// destination is removed between iterations, outside the timing.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/release_artifacts.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"

#include "bench_spawn.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCopyBytes = std::int64_t{200} << 20;

struct Fixture {
  fs::path folder;
  fs::path source;
  zorvik::lumbra::ReleaseArtifact record;
};

// A 200 MiB file that starts as this machine's /bin/true, so that its header
// names this architecture, written once and removed at exit.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.folder = fs::path("/dev/shm") / ("lumbra-release-bench-" + std::to_string(::getpid()));
    fs::create_directory(out.folder);
    fs::permissions(out.folder, fs::perms(0700));
    out.source = out.folder / "zorvik-agent";
    std::ifstream in("/bin/true", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    std::ofstream file(out.source, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (auto written = static_cast<std::int64_t>(bytes.size()); written < kCopyBytes;) {
      auto n = std::min<std::int64_t>(kCopyBytes - written, static_cast<std::int64_t>(block.size()));
      block[0] = static_cast<char>(written >> 20);
      file.write(block.data(), static_cast<std::streamsize>(n));
      written += n;
    }
    file.close();
    if (!file) throw std::runtime_error("write " + out.source.string());
    out.record.component = "zorvik-agent";
    out.record.size = kCopyBytes;
    out.record.sha256 = zorvik::lumbra::sha256File(out.source);
    out.record.arch = zorvik::lumbra::nativeArchitecture();
    std::atexit([] { fs::remove_all(fixture().folder); });
    return out;
  }();
  return f;
}

void BM_CopyVerifiedBinary200MiB(benchmark::State& state) {
  const auto& f = fixture();
  const fs::path to = f.folder / "slot" / "zorvik-agent";
  for (auto _ : state) {
    zorvik::lumbra::copyVerifiedBinary(f.source, to, f.record, f.record.arch);
    state.PauseTiming();
    fs::remove_all(to.parent_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kCopyBytes);
}
BENCHMARK(BM_CopyVerifiedBinary200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpThenSha256sum200MiB(benchmark::State& state) {
  const auto& f = fixture();
  const std::string source = f.source.string();
  const std::string to = (f.folder / "copy").string();
  for (auto _ : state) {
    spawnWait("/bin/cp", {"cp", source.c_str(), to.c_str()});
    spawnWait("/usr/bin/sha256sum", {"sha256sum", to.c_str()});
    state.PauseTiming();
    fs::remove(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kCopyBytes);
}
BENCHMARK(BM_CpThenSha256sum200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
