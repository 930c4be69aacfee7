// Seeding a table's rows into the change journal, page by page, beside the
// sqlite3 tool doing the same copy:
//   - seeding: `seed_journal_from_table_paged` called until it reports the
//     snapshot done, over a 200,000-row table (256 rows a page, each page one
//     transaction with its sequence numbers, its journal rows and the cursor
//     past them);
//   - the tool: `sqlite3` running, on a copy of the same file, one
//     `INSERT INTO __zorvik_journal … SELECT` of the same JSON rows
//     (`json_object` of the key and of the whole row) per 256-row
//     transaction, with the same journal mode and synchronous setting.
// Each iteration starts both from a fresh copy of the prepared source (the
// copy is outside the timing) and runs them one after the other, so both see
// the same machine; the counters give each side's rows per second and their
// ratio.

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
#include "source/catalog.hpp"
#include "source/config.hpp"
#include "source/seeding.hpp"
#include "sqlite_replication_engine/db.hpp"

namespace fs = std::filesystem;
namespace engine = zorvik::sqlite_replication_engine;
namespace replication = zorvik::sqlite_replication;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 200000;
constexpr int kPage = 256;

using zorvik::bench::must;

// The prepared source: the table, the journal and the capture state tables,
// nothing seeded yet. Copies of it are what each side works on.
struct Prepared {
  Prepared() {
    dir = zorvik::bench::must_temp_dir("zorvik-seed-bench");
    {
      auto db = must(engine::open_source_rw(dir / "source.db"));
      must(engine::ensure_journal_schema(db));
      must(replication::ensure_capture_state_schema(db));
      must(
          db.exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, price REAL, "
                  "note TEXT)"));
      must(db.exec("BEGIN"));
      auto insert = must(db.prepare("INSERT INTO items(id, name, qty, price, note) VALUES (?1, ?2, ?3, ?4, ?5)"));
      for (int i = 1; i <= kRows; ++i) {
        must(insert.reset());
        must(insert.bind(1, static_cast<std::int64_t>(i)));
        must(insert.bind(2, fmt::format("item-{}", i)));
        must(insert.bind(3, static_cast<std::int64_t>(i % 97)));
        must(insert.bind(4, i * 0.25));
        must(insert.bind(5, std::string("a note of some length for row ") + std::to_string(i)));
        must(insert.run());
      }
      must(db.exec("COMMIT"));
      must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    // The tool's script: the same pages, as plain SQL.
    std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n";
    for (int last = 0; last < kRows; last += kPage) {
      script += fmt::format(
          "BEGIN;\nINSERT INTO __zorvik_journal(table_name, op, pk_json, row_json, schema_hash, observed_at) "
          "SELECT 'items', 'insert', json_object('id', id), json_object('id', id, 'name', name, 'qty', qty, "
          "'price', price, 'note', note), 'H', '2026-12-19T00:00:00.000000000Z' FROM items WHERE id > {} "
          "ORDER BY id LIMIT {};\nCOMMIT;\n",
          last, kPage);
    }
    std::FILE* f = std::fopen((dir / "pages.sql").c_str(), "w");
    if (!f || std::fwrite(script.data(), 1, script.size(), f) != script.size() || std::fclose(f) != 0) std::abort();
  }
  ~Prepared() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A fresh copy of the prepared source at `name`.
  fs::path copy(const char* name) const {
    const fs::path to = dir / name;
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix, ec);
    fs::copy_file(dir / "source.db", to);
    return to;
  }

  fs::path dir;
};

void BM_SeedBesideTheTool(benchmark::State& state) {
  static const Prepared prepared;
  const replication::SqliteReplicationConfig config;
  const std::string key = replication::capture_scope_key(config, "items");
  Clock::duration seeding{};
  Clock::duration tool{};
  for (auto _ : state) {
    const fs::path ours = prepared.copy("seed.db");
    const fs::path theirs = prepared.copy("tool.db");
    {
      auto db = must(engine::open_source_rw(ours));
      must(replication::prepare_paged_snapshot(db, key));
      const auto started = Clock::now();
      while (!must(replication::seed_journal_from_table_paged(db, "items", "H", config))) {
      }
      seeding += Clock::now() - started;
    }
    const std::string command =
        fmt::format("sqlite3 '{}' < '{}' > /dev/null", theirs.string(), (prepared.dir / "pages.sql").string());
    const auto started = Clock::now();
    if (std::system(command.c_str()) != 0) std::abort();
    tool += Clock::now() - started;
  }
  const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  const double seed_rate = rows / std::chrono::duration<double>(seeding).count();
  const double tool_rate = rows / std::chrono::duration<double>(tool).count();
  state.counters["seed_rows_per_s"] = seed_rate;
  state.counters["tool_rows_per_s"] = tool_rate;
  state.counters["ratio"] = seed_rate / tool_rate;
}

}  // namespace

BENCHMARK(BM_SeedBesideTheTool)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
