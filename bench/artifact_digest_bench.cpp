// The whole-file check of a staged artefact, sha256_file then
// verify_artifact_block (organisation keys, one "object_sha256" signature),
// on a 1 GiB file beside `sha256sum` of the same file. Both read from the
// page cache: the file is written and read once before timing. The file lives
// in $ZORVIK_BENCH_DIR (default /var/tmp) and is removed at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_artifact.hpp"
#include "bench_pki.hpp"
#include "common/file_digest.hpp"
#include "ota/download/fetch.hpp"

namespace {

using namespace zorvik_agent::ota;
constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

struct Fixture {
  std::filesystem::path path;
  manifest::ArtifactBlock block;
  zorvik_agent::trust::signing::TrustSet trust;

  Fixture() {
    const char* dir = std::getenv("ZORVIK_BENCH_DIR");
    path = std::filesystem::path(dir ? dir : "/var/tmp") / "zorvik-artifact-digest-bench.bin";
    bench_artifact::write_random_file(path, kSize);
    auto digest = zorvik::sha256_file(path);  // also warms the page cache
    if (!digest) bench_pki::die("digest the artefact file");

    const bench_artifact::PlatformKey platform;
    trust = platform.trust;

    block = platform.block("bench", "bench.bin", *digest);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyArtifactBlock(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto digest = zorvik::sha256_file(f.path);
    if (!digest) return state.SkipWithError(digest.error().render().c_str());
    if (auto ok = download::verify_artifact_block(f.block, *digest, f.trust); !ok)
      return state.SkipWithError(ok.error().render().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyArtifactBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  bench_artifact::sha256sum_peer(state, fixture().path.string(), kSize);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
