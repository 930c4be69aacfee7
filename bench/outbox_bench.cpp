// Report outbox throughput (insert, drain and retire on one WAL connection)
// and the latency of one drainer turn with a large backlog.

// GCC 12 reports a false -Wrestrict inside std::string assignments once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"

namespace store = zorvik_agent::ota::store;
namespace fs = std::filesystem;

namespace {

const store::TenantStamp kTenant{"dev-1", "proj", "fleet"};
const std::string kPayload(512, 'x');

fs::path fresh_db(const std::string& name) {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "zorvik-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  auto p = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  return p;
}

std::shared_ptr<store::OtaStateStore> open_store(const std::string& name) {
  auto s = store::OtaStateStore::open(fresh_db(name));
  if (!s) std::abort();
  return *s;
}

// Every fourth row belongs to one of 64 deployments, the rest to none.
std::optional<std::string> deployment_for(std::int64_t i) {
  if (i % 4 != 0) return std::nullopt;
  return fmt::format("dep-{}", i % 64);
}

void BM_OutboxInsert(benchmark::State& state) {
  auto s = open_store("insert.db");
  std::int64_t i = 0;
  for (auto _ : state) {
    auto id = s->outbox_insert("d/ota/report/progress", kPayload, kTenant, deployment_for(i++), false);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboxInsert);

// One drainer turn: take up to 32 due rows and retire each.
void BM_OutboxDrainAndRetire(benchmark::State& state) {
  auto s = open_store("drain.db");
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 32; ++i) (void)s->outbox_insert("d/report", kPayload, kTenant, deployment_for(i), false);
    state.ResumeTiming();
    auto due = s->outbox_drain_due(32);
    if (!due) std::abort();
    for (const auto& r : *due) (void)s->outbox_mark_published(r.id);
    rows += static_cast<std::int64_t>(due->size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_OutboxDrainAndRetire);

// outbox_drain_due(32) with 100,000 rows waiting: a quarter of them spread
// over 64 deployments (some with a terminal report), the rest outside any.
void BM_DrainDueWithBacklog(benchmark::State& state) {
  auto s = open_store("backlog.db");
  auto filled = s->with_tx([](zorvik::sqlite::Database& db) -> zorvik::Status {
    auto stmt = ZV_TRY(db.prepare(
        "INSERT INTO ota_report_outbox (topic, payload, created_at, attempts, next_at, device_id, deployment_id, "
        "terminal) VALUES ('d/report', ?1, '2026-01-01T00:00:00.000000000Z', 0, "
        "'2026-01-01T00:00:00.000000000Z', 'dev-1', ?2, ?3)"));
    for (std::int64_t i = 0; i < 100000; ++i) {
      ZV_TRY(stmt.reset());
      ZV_TRY(stmt.bind_all(kPayload, deployment_for(i), i % 4 == 0 && i < 256));
      ZV_TRY(stmt.run());
    }
    return db.exec("ANALYZE");
  });
  if (!filled) std::abort();

  static bool printed = false;
  if (!printed) {
    printed = true;
    // The plan of the due query, for the record.
    auto plan = s->with_tx([](zorvik::sqlite::Database& db) -> zorvik::Result<std::string> {
      auto stmt = ZV_TRY(db.prepare(
          "EXPLAIN QUERY PLAN SELECT o.id FROM ota_report_outbox AS o WHERE o.next_at <= ?1 "
          "AND (o.deployment_id IS NULL OR NOT EXISTS (SELECT 1 FROM ota_report_outbox AS p "
          "WHERE p.deployment_id = o.deployment_id AND p.id < o.id AND p.terminal = 0)) "
          "AND (o.terminal = 0 OR (NOT EXISTS (SELECT 1 FROM ota_report_outbox AS q "
          "WHERE q.deployment_id = o.deployment_id AND q.terminal = 0) "
          "AND NOT EXISTS (SELECT 1 FROM ota_log_spool AS l WHERE l.deployment_id = o.deployment_id "
          "AND l.upload_state = 'pending') AND NOT EXISTS (SELECT 1 FROM ota_diagnostics_spool AS d "
          "WHERE d.deployment_id = o.deployment_id AND d.upload_state = 'pending'))) ORDER BY o.id ASC LIMIT 32"));
      ZV_TRY(stmt.bind_all("9999"));
      std::string out;
      while (ZV_TRY(stmt.step())) out += "  " + ZV_TRY(stmt.column<std::string>(3)) + "\n";
      return out;
    });
    std::fprintf(stderr, "due query plan:\n%s", plan ? plan->c_str() : "(unavailable)\n");
  }

  for (auto _ : state) {
    auto due = s->outbox_drain_due(32);
    if (!due || due->size() != 32) std::abort();
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_DrainDueWithBacklog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
