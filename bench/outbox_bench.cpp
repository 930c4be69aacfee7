// Report outbox throughput (insert, drain and retire on one WAL connection,
// beside plain SQLite doing the same deletes) and the latency of one drainer
// turn with a large backlog.

// GCC 12 reports a false -Wrestrict inside std::string assignments once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"

namespace store = zorvik_agent::ota::state;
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
    auto id = s->outbox()->outbox_insert("d/ota/report/progress", kPayload, kTenant, deployment_for(i++), false);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboxInsert);

// Drain and retire of a 10,000-row backlog, 32 rows a turn as the drainer
// takes them, beside plain SQLite deleting the same rows in batches of 32
// with the durability the store's retire commits with (synchronous NORMAL).
// Each iteration starts from a full table.
constexpr std::int64_t kBacklog = 10000;
constexpr std::int64_t kBatch = 32;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Fills the outbox table of `db` with kBacklog due rows (inside the caller's transaction).
void fill_backlog(sqlite3* db) {
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO ota_report_outbox (topic, payload, created_at, attempts, next_at, device_id, "
                           "deployment_id, terminal) VALUES ('d/report', ?1, '2026-01-01T00:00:00.000000000Z', 0, "
                           "'2026-01-01T00:00:00.000000000Z', 'dev-1', ?2, 0)",
                           -1, &ins, nullptr),
        db);
  for (std::int64_t i = 0; i < kBacklog; ++i) {
    sqlite3_bind_text(ins, 1, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    auto dep = deployment_for(i);
    if (dep) {
      sqlite3_bind_text(ins, 2, dep->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins, 2);
    }
    check(sqlite3_step(ins), db);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
}

int store_synchronous(store::OtaStateStore& s) {
  auto v = s.with_tx([](zorvik::sqlite::Database& db) -> zorvik::Result<std::int64_t> {
    auto stmt = ZV_TRY(db.prepare("PRAGMA synchronous"));
    ZV_TRY(stmt.step());
    return stmt.column<std::int64_t>(0);
  });
  if (!v) std::abort();
  return static_cast<int>(*v);
}

void BM_OutboxDrainRetireBatch10k(benchmark::State& state) {
  auto s = open_store("retire.db");
  if (store_synchronous(*s) != 2) std::abort();  // FULL
  std::vector<store::OutboxRow> due;             // kept from turn to turn, as the drainer keeps it
  for (auto _ : state) {
    state.PauseTiming();
    if (!s->with_tx([](zorvik::sqlite::Database& db) -> zorvik::Status {
          fill_backlog(db.handle());
          return {};
        })) {
      std::abort();
    }
    state.ResumeTiming();
    std::int64_t retired = 0;
    for (;;) {
      if (!s->outbox()->outbox_drain_due(kBatch, due)) std::abort();
      if (due.empty()) break;
      if (!s->outbox()->outbox_mark_published_rows(due)) std::abort();
      retired += static_cast<std::int64_t>(due.size());
    }
    if (retired != kBacklog) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_OutboxDrainRetireBatch10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: a plain SQLite connection, on a file of the same schema and
// journal mode, with the retire's synchronous setting, reads the next 32 rows
// in id order and deletes them in one transaction, statements prepared once.
void BM_PlainSqliteDeleteBatches10k(benchmark::State& state) {
  const auto path = fresh_db("plain.db");
  {
    auto s = store::OtaStateStore::open(path);
    if (!s) std::abort();
  }
  constexpr int synchronous = 1;  // NORMAL
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
  check(sqlite3_exec(db, fmt::format("PRAGMA journal_mode = WAL; PRAGMA synchronous = {}", synchronous).c_str(),
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, topic, payload, created_at, attempts, next_at, device_id, project_id, "
                           "fleet_id, deployment_id, terminal FROM ota_report_outbox WHERE next_at <= ?1 "
                           "ORDER BY id LIMIT ?2",
                           -1, &select, nullptr),
        db);
  check(sqlite3_prepare_v2(db, "DELETE FROM ota_report_outbox WHERE id = ?1", -1, &del, nullptr), db);
  check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db);
  check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db);
  std::vector<std::int64_t> ids;
  std::string sink;
  for (auto _ : state) {
    state.PauseTiming();
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    fill_backlog(db);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    state.ResumeTiming();
    std::int64_t retired = 0;
    for (;;) {
      ids.clear();
      sqlite3_bind_text(select, 1, "9999", -1, SQLITE_STATIC);
      sqlite3_bind_int64(select, 2, kBatch);
      while (sqlite3_step(select) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(select, 0));
        sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                    static_cast<std::size_t>(sqlite3_column_bytes(select, 2)));
        benchmark::DoNotOptimize(sink);
      }
      sqlite3_reset(select);
      if (ids.empty()) break;
      check(sqlite3_step(begin), db);
      sqlite3_reset(begin);
      for (auto id : ids) {
        sqlite3_bind_int64(del, 1, id);
        check(sqlite3_step(del), db);
        sqlite3_reset(del);
      }
      check(sqlite3_step(commit), db);
      sqlite3_reset(commit);
      retired += static_cast<std::int64_t>(ids.size());
    }
    if (retired != kBacklog) std::abort();
  }
  for (auto* st : {select, del, begin, commit}) sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PlainSqliteDeleteBatches10k)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    auto due = s->outbox()->outbox_drain_due(32);
    if (!due || due->size() != 32) std::abort();
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_DrainDueWithBacklog)->Unit(benchmark::kMicrosecond);

}  // namespace

// The store and its peer run interleaved unless the command line says
// otherwise, so that load from elsewhere on the machine falls on both alike.
int main(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
