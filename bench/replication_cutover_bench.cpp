// A managed cutover of a running source: 10,000 journal rows across 5
// row-captured tables frozen, checked against the candidate (which keeps
// every table) and drained as row batches acknowledged by a loopback
// mosquitto, beside `flush_all_tables` passes sending the same backlog with
// no cutover. Each iteration starts from a fresh copy of the prepared source
// and a fresh state store (outside the timing). The payload limit is raised
// so that batches travel as messages. Counter: rows per second.

// GCC 12 reports a false -Wrestrict inside std::string assignments once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_broker.hpp"
#include "bench_must.hpp"
#include "bench_replication.hpp"
#include "module/capture.hpp"
#include "module/drain.hpp"
#include "source/catalog.hpp"
#include "source/context.hpp"
#include "source/identity.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "transport/mqtt_transport.hpp"

namespace fs = std::filesystem;
namespace engine = zorvik::sqlite_replication_engine;
namespace replication = zorvik::sqlite_replication;
using Clock = std::chrono::steady_clock;
using zorvik::bench::broker;
using zorvik::bench::must;

namespace {

constexpr int kTables = 5;
constexpr int kRowsPerTable = 2000;
constexpr std::size_t kMaxPayload = 8 * 1024 * 1024;

std::string table(int i) {
  return "t" + std::to_string(i);
}

struct Prepared {
  Prepared() {
    dir = zorvik::bench::must_temp_dir("zorvik-cutover-bench");
    auto db = must(engine::open_source_rw(dir / "source.db"));
    must(engine::ensure_journal_schema(db));
    for (int t = 0; t < kTables; ++t) {
      must(db.exec("CREATE TABLE " + table(t) +
                   "(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, price REAL)"));
      must(engine::install_row_triggers(db, table(t)));
      must(db.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(kRowsPerTable) + ") INSERT INTO " + table(t) +
                   " SELECT i, 'item number ' || i, i % 97, i * 0.25 FROM n; COMMIT"));
    }
  }
  ~Prepared() { fs::remove_all(dir); }

  fs::path dir;
};

Prepared& prepared() {
  static Prepared p;
  return p;
}

// A fresh copy of the source, its state store and its identity recorded.
std::shared_ptr<replication::RuntimeBindings> fresh_source(
    const std::shared_ptr<zorvik_core::transport::MqttTransport>& transport) {
  auto b = zorvik::bench::fresh_run(prepared().dir, transport, kMaxPayload);
  must(replication::bind_runtime_source_owner(*b));
  auto rw = must(replication::open_runtime_source_rw(*b));
  (void)must(replication::capture_source_identity(*b, rw));
  return b;
}

std::int64_t journal_rows(replication::RuntimeBindings& b) {
  auto db = must(engine::open_source_ro(b.source_path));
  auto stmt = must(db.prepare("SELECT COUNT(*) FROM __zorvik_journal"));
  must(stmt.step());
  return must(stmt.column<std::int64_t>(0));
}

// Times `body` on a fresh copy of the source in each iteration; the
// journal must be empty after it.
template <class Body>
void run(benchmark::State& state, const std::string& client, Body body) {
  auto transport = zorvik::bench::connected_mqtt(client, kMaxPayload);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = fresh_source(transport);
    state.ResumeTiming();
    const auto start = Clock::now();
    body(*b);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (journal_rows(*b) != 0) std::abort();
    state.ResumeTiming();
  }
  (void)transport->close();
  state.counters["rows_per_s"] =
      static_cast<double>(kTables * kRowsPerTable) * static_cast<double>(state.iterations()) / seconds;
}

void BM_FlushAllTables(benchmark::State& state) {
  run(state, "bench-cutover-flush", [](replication::RuntimeBindings& b) {
    bool backlog = true;
    while (backlog) must(replication::flush_all_tables(b, &backlog));
  });
}

void BM_ManagedCutover(benchmark::State& state) {
  run(state, "bench-cutover-drain", [](replication::RuntimeBindings& b) {
    replication::SqliteReplicationConfig candidate;
    candidate.managed = true;
    candidate.source_alias = "default";
    candidate.config_generation = 1;
    candidate.source_db_path = b.source_path;
    for (int t = 0; t < kTables; ++t) candidate.table_strategies[table(t)] = replication::TableStrategy{};
    b.freeze();
    if (must(replication::freeze_and_drain_legacy_for_candidate(b, &candidate)) != replication::DrainOutcome::ready)
      std::abort();
  });
}

}  // namespace

BENCHMARK(BM_FlushAllTables)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagedCutover)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
