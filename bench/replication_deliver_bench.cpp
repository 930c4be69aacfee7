// Capture to broker: journal rows of a 200,000-row backlog delivered as row
// batches acknowledged by a loopback mosquitto through repeated `flush_rows`
// (the payload limit raised so that 4,096-row batches travel as messages),
// beside libmosquitto publishing each row's JSON as its own QoS 1 message,
// one confirmed publish at a time. Each iteration of the flush side starts
// from a fresh copy of the prepared source and a fresh state store (copies
// outside the timing); the libmosquitto side publishes the same rows' JSON
// texts, read from the journal beforehand. Counters: rows per second.

// GCC 12 reports a false -Wrestrict inside std::string assignments once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_broker.hpp"
#include "bench_must.hpp"
#include "bench_replication.hpp"
#include "common/sqlite.hpp"
#include "flush/rows.hpp"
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

constexpr int kRows = 200000;
constexpr std::size_t kMaxPayload = 8 * 1024 * 1024;

struct Prepared {
  Prepared() {
    dir = zorvik::bench::must_temp_dir("zorvik-deliver-bench");
    auto db = must(engine::open_source_rw(dir / "source.db"));
    must(engine::ensure_journal_schema(db));
    must(db.exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, price REAL)"));
    must(engine::install_row_triggers(db, "items"));
    must(
        db.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                "INSERT INTO items SELECT i, 'item number ' || i, i % 97, i * 0.25 FROM n; COMMIT"));
    auto stmt = must(db.prepare("SELECT row_json FROM __zorvik_journal ORDER BY commit_seq"));
    while (must(stmt.step())) rows.push_back(must(stmt.column<std::string>(0)));
    if (rows.size() != kRows) std::abort();
  }
  ~Prepared() { fs::remove_all(dir); }

  fs::path dir;
  std::vector<std::string> rows;
};

Prepared& prepared() {
  static Prepared p;
  return p;
}

void BM_FlushRowsToBroker(benchmark::State& state) {
  auto& p = prepared();
  auto transport = zorvik::bench::connected_mqtt("bench-flush", kMaxPayload);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = zorvik::bench::fresh_run(p.dir, transport, kMaxPayload);
    auto rw = must(replication::open_runtime_source_rw(*b));
    auto ro = must(replication::capture_source_identity(*b, rw));
    state.ResumeTiming();
    const auto start = Clock::now();
    while (must(b->state->journal_meta("items")).last_published_commit_seq < kRows)
      must(replication::flush::flush_rows(*b, rw, ro, "items"));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  (void)transport->close();
  state.counters["rows_per_s"] = static_cast<double>(kRows) * static_cast<double>(state.iterations()) / seconds;
}

struct Mosq {
  mosquitto* m;
  std::atomic<int> published{0};

  Mosq() {
    mosquitto_lib_init();
    m = mosquitto_new("bench-deliver-mosq", true, this);
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) { ++static_cast<Mosq*>(self)->published; });
    if (mosquitto_connect(m, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS) std::abort();
  }
  ~Mosq() {
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
  }
};

void BM_LibmosquittoRowByRow(benchmark::State& state) {
  auto& p = prepared();
  Mosq c;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& row : p.rows) {
      const int want = c.published + 1;
      if (mosquitto_publish(c.m, nullptr, "bench/sync/rows/row", static_cast<int>(row.size()), row.data(), 1, false) !=
          MOSQ_ERR_SUCCESS)
        std::abort();
      while (c.published < want)
        if (mosquitto_loop(c.m, 100, 1) != MOSQ_ERR_SUCCESS) std::abort();
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["rows_per_s"] = static_cast<double>(kRows) * static_cast<double>(state.iterations()) / seconds;
}

}  // namespace

BENCHMARK(BM_FlushRowsToBroker)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibmosquittoRowByRow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
