// The replication state store's intent cycle: save_outgoing_intent of a
// 64 KiB batch, then complete_outgoing_intent (the table's published position
// moves and the intent goes), each its own transaction with synchronous FULL,
// on a file on disk. Beside it the sqlite3 tool runs the same two
// transactions, as one script of kCycles cycles per process, on a copy of the
// same store. Both report cycles per second of wall time (items_per_second).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "state/state_store.hpp"
#include "testing/env.hpp"

namespace fs = std::filesystem;
using zorvik::sqlite_replication::state::OutgoingIntent;
using zorvik::sqlite_replication::state::StateStore;

namespace {

constexpr std::size_t kPayloadBytes = 64 * 1024;
constexpr int kCycles = 100;  // per sqlite3 process, so that its start-up weighs little

std::string random_payload() {
  std::mt19937_64 rng(7);
  std::string out(kPayloadBytes, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

OutgoingIntent intent(std::int64_t seq, const std::string& payload) {
  OutgoingIntent i;
  i.source_table = "orders";
  i.intent_kind = "rows";
  i.topic = "zorvik/devices/d1/sync/rows/batch";
  i.payload = payload;
  i.last_commit_seq = seq;
  i.journal_epoch = "0193d7a4-7b1e-7c3a-9f00-5a1b2c3d4e5f";
  i.schema_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  return i;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void BM_StateStoreIntentCycle(benchmark::State& state) {
  zorvik::testing::TempDir dir;
  auto store = StateStore::open(dir / "state.db");
  if (!store) fail(store.error().render());
  const std::string payload = random_payload();
  std::int64_t seq = 0;
  for (auto _ : state) {
    const OutgoingIntent i = intent(++seq, payload);
    if (auto st = (*store)->save_outgoing_intent(i); !st) fail(st.error().render());
    if (auto st = (*store)->complete_outgoing_intent(i); !st) fail(st.error().render());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite3ToolIntentCycle(benchmark::State& state) {
  zorvik::testing::TempDir dir;
  {
    // The store's own schema, then a copy for the tool.
    auto store = StateStore::open(dir / "store.db");
    if (!store) fail(store.error().render());
  }
  fs::copy_file(dir / "store.db", dir / "copy.db");
  const OutgoingIntent i = intent(0, "");
  std::string script = "PRAGMA foreign_keys = 1;\nPRAGMA busy_timeout = 5000;\nPRAGMA synchronous = FULL;\n";
  for (int n = 1; n <= kCycles; ++n) {
    script += fmt::format(
        "INSERT OR IGNORE INTO outgoing_intent(source_table, intent_kind, topic, payload, last_commit_seq, "
        "journal_epoch, schema_hash, next_batch_seq, cursor_ts, cursor_row_id, source_row_id, cursor_ts_raw) "
        "VALUES('{0}', '{1}', '{2}', randomblob({3}), {4}, '{5}', '{6}', 0, '', '', 0, '');\n"
        "BEGIN DEFERRED;\n"
        "INSERT INTO journal_meta(source_table, journal_epoch, last_published_commit_seq, schema_hash) "
        "VALUES('{0}', '{5}', {4}, '{6}') ON CONFLICT(source_table) DO UPDATE SET "
        "journal_epoch = excluded.journal_epoch, last_published_commit_seq = excluded.last_published_commit_seq, "
        "schema_hash = excluded.schema_hash;\n"
        "DELETE FROM outgoing_intent WHERE source_table = '{0}';\n"
        "COMMIT;\n",
        i.source_table, i.intent_kind, i.topic, kPayloadBytes, n, i.journal_epoch, i.schema_hash);
  }
  const fs::path script_path = dir / "cycles.sql";
  std::ofstream(script_path) << script;
  const std::string command =
      fmt::format("sqlite3 -bail {} < {} > /dev/null", (dir / "copy.db").string(), script_path.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) fail("sqlite3 failed: " + command);
  }
  state.SetItemsProcessed(state.iterations() * kCycles);
}

}  // namespace

// Wall time: the tool's work is done in a child process.
BENCHMARK(BM_StateStoreIntentCycle)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3ToolIntentCycle)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
