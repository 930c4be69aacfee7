// A hit in the update-module cache: try_cache_hit on a 64 MiB cached module
// (the cache row read, one SHA-256 pass over the binary, the check of its
// artefact block against the organisation keys, the row's last-used time
// written) beside `sha256sum` of the same file. Both read from the page
// cache: the file is written and read once before timing. The root with its
// state.db lives in $ZORVIK_BENCH_DIR (default /var/tmp) and is removed at
// the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_artifact.hpp"
#include "bench_pki.hpp"
#include "ota/update_modules/module_runner.hpp"
#include "ota/state/state_store.hpp"

namespace {

using namespace zorvik_agent::ota;
constexpr std::uint64_t kSize = std::uint64_t{64} << 20;

struct Fixture {
  std::filesystem::path root;
  std::filesystem::path binary;
  manifest::ModuleBlock module;
  zorvik_agent::trust::signing::TrustSet trust;
  update_modules::ModuleRunner runner;

  Fixture() {
    const char* dir = std::getenv("ZORVIK_BENCH_DIR");
    root = std::filesystem::path(dir ? dir : "/var/tmp") / "zorvik-module-cache-bench";
    std::filesystem::remove_all(root);
    binary = root / "modules" / "bench-module" / "1" / "module.bin";
    std::filesystem::create_directories(binary.parent_path());
    bench_artifact::write_random_file(binary, kSize);
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
    auto digest = update_modules::sha256_file(binary);  // also warms the page cache
    if (!digest) bench_pki::die("digest the module file");

    const bench_artifact::PlatformKey platform;
    trust = platform.trust;

    const manifest::ArtifactBlock block = platform.block("bench-module", "module.bin", *digest);
    module.name = "bench-module";
    module.version = 1;
    module.abi = 1;
    module.artifact = block;

    auto store = state::OtaStateStore::open(root / "data" / "state.db");
    if (!store) bench_pki::die("open state.db");
    runner.root_dir = root;
    runner.system_modules_dir = root;
    runner.staging_dir = root / "staging";
    runner.store = *store;
    if (!runner.store->upsert_module_cache_entry(module.name, module.version, binary.string(), block.sha256,
                                                 static_cast<std::int64_t>(kSize)))
      bench_pki::die("record the cache row");
  }
  ~Fixture() {
    runner.store.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ModuleCacheHit(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto hit = f.runner.try_cache_hit(f.module, *f.module.artifact, f.trust);
    if (!hit) return state.SkipWithError(hit.error().render().c_str());
    if (!*hit) return state.SkipWithError("cache miss");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ModuleCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  bench_artifact::sha256sum_peer(state, fixture().binary.string(), kSize);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
