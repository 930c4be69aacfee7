// Opening a new state.db (all migration steps) and a shared store under contention.

// GCC 12 reports a false -Wrestrict inside std::string assignments once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "store/migrations.hpp"

namespace store = zorvik_agent::ota::state;
namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "zorvik-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void remove_db(const fs::path& p) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
}

// The store's own open: directory, WAL, 34 committed steps.
void BM_OpenFreshStore(benchmark::State& state) {
  auto path = bench_dir() / "fresh.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(path);
    state.ResumeTiming();
    auto s = store::OtaStateStore::open(path);
    if (!s) state.SkipWithError(s.error().render().c_str());
  }
}
BENCHMARK(BM_OpenFreshStore)->Unit(benchmark::kMillisecond);

// The same statements as one script through sqlite3_exec, the way the sqlite3
// command-line tool runs them (bench/state_migrate.sh runs the tool itself).
void BM_SameStatementsAsOneScript(benchmark::State& state) {
  std::string script = "PRAGMA journal_mode = WAL;\n";
  for (int v = 1; v <= zorvik_agent::store::kStateSchemaVersion; ++v) {
    script += "BEGIN IMMEDIATE;\n";
    for (auto sql : zorvik_agent::store::migration_statements(v)) script += fmt::format("{};\n", sql);
    script += fmt::format("PRAGMA user_version = {};\nCOMMIT;\n", v);
  }
  auto path = bench_dir() / "script.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(path);
    state.ResumeTiming();
    auto db = zorvik::sqlite::Database::open(path);
    if (!db || !db->exec(script)) state.SkipWithError("script failed");
  }
}
BENCHMARK(BM_SameStatementsAsOneScript)->Unit(benchmark::kMillisecond);

// Eight threads sharing one store: each iteration is one small write.
std::shared_ptr<store::OtaStateStore> shared_store;
std::atomic<long> counter{0};

void BM_ContendedStepUpserts(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto path = bench_dir() / "contended.db";
    remove_db(path);
    shared_store = *store::OtaStateStore::open(path);
  }
  // Google Benchmark starts the timed loop of all threads together, after setup above.
  store::StepRow row;
  row.deployment_id = "dep";
  row.component_id = "c";
  row.role = "install";
  row.status = store::StepStatus::in_progress;
  row.idempotency_key = "k";
  row.device_id = "d";
  for (auto _ : state) {
    long n = counter.fetch_add(1);
    row.step_id = fmt::format("s{}", n % 64);
    row.attempt = static_cast<int>(n);
    if (!shared_store->upsert_step(row)) state.SkipWithError("upsert failed");
  }
  if (state.thread_index() == 0) shared_store.reset();
}
BENCHMARK(BM_ContendedStepUpserts)->Threads(1)->Threads(8)->UseRealTime();

void BM_ContendedReads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto path = bench_dir() / "reads.db";
    remove_db(path);
    shared_store = *store::OtaStateStore::open(path);
    store::SessionSeed seed{"dep", "r", {{"c", "c", 0, {{"s", "install", 0, "k"}}}}};
    (void)shared_store->seed_session(seed, "h", {"d", {}, {}}, "2026-01-01T00:00:00Z");
  }
  for (auto _ : state) {
    auto s = shared_store->next_runnable_session();
    benchmark::DoNotOptimize(s);
  }
  if (state.thread_index() == 0) shared_store.reset();
}
BENCHMARK(BM_ContendedReads)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
