// What the capture triggers cost the application's writes: single-row INSERT
// and UPDATE transactions, and 1,000-row ones, on a captured table beside
// the same statements on an identical table without triggers, in the same
// WAL file on the same connection (5 s busy timeout, synchronous NORMAL).
// Each iteration runs the captured transaction and then the plain one, so
// both see the same machine; the counters give each side's mean time and
// their ratio.

// GCC 12 reports a false -Wrestrict inside std::string assignments once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_must.hpp"
#include "common/sqlite.hpp"
#include "sqlite_replication_engine/db.hpp"

namespace fs = std::filesystem;
namespace engine = zorvik::sqlite_replication_engine;
using zorvik::sqlite::Database;

namespace {

constexpr int kRows = 10000;  // rows present before the updates
const std::string kData(16, '\x5a');

using zorvik::bench::must;

struct Source {
  Source() {
    dir = zorvik::bench::must_temp_dir("zorvik-capture-bench");
    db = must(engine::open_source_rw(dir / "source.db"));
    must(engine::ensure_journal_schema(db));
    for (const char* t : {"captured", "plain"}) {
      must(db.exec(fmt::format("CREATE TABLE {}(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, "
                               "price REAL, data BLOB)",
                               t)));
      must(db.exec("BEGIN"));
      for (int i = 0; i < kRows; ++i) insert(t, i);
      must(db.exec("COMMIT"));
    }
    must(engine::install_row_triggers(db, "captured"));
  }
  ~Source() {
    db.close();
    fs::remove_all(dir);
  }

  void insert(const char* table, std::int64_t i) {
    auto s = must(db.prepare_cached(
        fmt::format("INSERT INTO {}(name, qty, price, data) VALUES(?1, ?2, ?3, ?4)", table)));
    must(s.bind_all(fmt::format("item-{}", i), i, static_cast<double>(i) * 0.25, zorvik::sqlite::BlobView{kData}));
    must(s.run());
  }
  void update(const char* table, std::int64_t i) {
    auto s = must(db.prepare_cached(fmt::format("UPDATE {} SET qty = qty + 1, name = ?2 WHERE id = ?1", table)));
    must(s.bind_all(i % kRows + 1, fmt::format("renamed-{}", i)));
    must(s.run());
  }

  fs::path dir;
  Database db;
};

using Op = void (Source::*)(const char*, std::int64_t);

// One transaction of `rows` statements on each table, captured first.
void side_by_side(benchmark::State& state, Op op) {
  Source src;
  const int rows = static_cast<int>(state.range(0));
  std::chrono::nanoseconds captured{0}, plain{0};
  std::int64_t i = 0;
  for (auto _ : state) {
    for (const char* t : {"captured", "plain"}) {
      const auto start = std::chrono::steady_clock::now();
      must(src.db.exec("BEGIN IMMEDIATE"));
      for (int r = 0; r < rows; ++r) (src.*op)(t, i + r);
      must(src.db.exec("COMMIT"));
      (t[0] == 'c' ? captured : plain) += std::chrono::steady_clock::now() - start;
    }
    i += rows;
    // The journal is pruned as the replication would, so it stays small.
    if (i % 10000 < rows) must(engine::prune_journal(src.db, "captured", std::numeric_limits<std::int64_t>::max()));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["captured_us"] = std::chrono::duration<double, std::micro>(captured).count() / n;
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(plain).count() / n;
  state.counters["ratio"] = static_cast<double>(captured.count()) / static_cast<double>(plain.count());
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_CaptureInsert(benchmark::State& state) { side_by_side(state, &Source::insert); }
void BM_CaptureUpdate(benchmark::State& state) { side_by_side(state, &Source::update); }
BENCHMARK(BM_CaptureInsert)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureUpdate)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
