// Confirmed delivery of the report outbox: a backlog of 10,000 queued rows on
// a real state.db, delivered by the engine's outbox drainer through the MQTT
// transport to a loopback mosquitto (each row published with QoS 1, waited
// for and retired before the next), beside libmosquitto publishing the same
// payloads one confirmed publish at a time, and the transport's confirmed
// publishes of the same payloads without the outbox.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_broker.hpp"
#include "bench_must.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/engine/engine.hpp"
#include "ota/state/state_store.hpp"
#include "outbox/drainer.hpp"
#include "runtime/storage.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::bench::broker;
using zorvik_core::transport::MqttTransport;
namespace engine = zorvik_agent::ota::engine;
namespace store = zorvik_agent::ota::state;
namespace fs = std::filesystem;

constexpr int kBacklog = 10000;
const std::string kTopic = "zorvik/devices/dev-1/ota/report/progress";

// Step reports as the engine writes them (about 230 bytes), one per row.
const std::vector<std::string>& payloads() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kBacklog);
    for (int i = 0; i < kBacklog; ++i)
      out.push_back(fmt::format(
          R"({{"attempt":1,"component_id":"c1","deployment_id":"dep-{:05}","device_id":"dev-1","kind":"plan",)"
          R"("request_id":"ota:dep-{:05}:s1:1","status":"started","step_id":"s1","ts":"2026-12-17T05:00:00.123456Z",)"
          R"("version":"1.0.0"}})",
          i, i));
    return out;
  }();
  return all;
}

std::shared_ptr<MqttTransport> connected(const char* client_id) {
  auto t = MqttTransport::create(broker().url(), client_id, "", "", 60s, true, {}, 0);
  if (!t || !t->connect()) std::abort();
  auto shared = std::make_shared<MqttTransport>(std::move(*t));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!shared->is_connected()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(1ms);
  }
  return shared;
}

// A temporary folder for the run's state.db, removed at exit.
const fs::path& bench_dir() {
  static const struct Dir {
    fs::path path;
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir{zorvik::bench::must_temp_dir("zorvik-drain-bench")};
  return dir.path;
}

// Queues the backlog as the store's inserts would, in one transaction of a
// connection of its own (a commit a row would make the set-up take seconds).
void fill_backlog(const fs::path& db_path) {
  auto db = zorvik::sqlite::Database::open(db_path);
  if (!db || !db->exec("BEGIN IMMEDIATE")) std::abort();
  const std::string now = zorvik::rfc3339_sortable(zorvik::now());
  for (const auto& p : payloads()) {
    auto ins = db->prepare_cached(
        "INSERT INTO ota_report_outbox (topic, payload, created_at, attempts, next_at, device_id, terminal) "
        "VALUES (?1, ?2, ?3, 0, ?3, 'dev-1', 0)");
    if (!ins || !ins->bind(1, kTopic) || !ins->bind(2, p) || !ins->bind(3, now) || !ins->run()) std::abort();
  }
  // A backlog that built up over time has long been checkpointed into the file.
  if (!db->exec("COMMIT") || !db->exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
}

// The drainer from its start until the outbox is empty. Each iteration fills
// a fresh state.db with the backlog (rows of no deployment, so the whole
// backlog is due at once, 32 rows a turn) and builds a fresh engine.
void BM_Drainer_Backlog10k(benchmark::State& state) {
  auto transport = connected("bench-drainer");
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = bench_dir() / "root";
    fs::remove_all(root);
    auto opened = store::OtaStateStore::open(store::default_state_db_path(root));
    if (!opened) std::abort();
    auto st = *opened;
    fill_backlog(store::default_state_db_path(root));
    engine::EngineDeps deps;
    deps.storage = std::make_shared<zorvik_core::runtime::MemoryStorage>();
    deps.transport = transport;
    deps.root = root;
    deps.temp_dir = root / "tmp";
    deps.topics = engine::OtaTopics::under("zorvik/devices/dev-1");
    deps.store = st;
    deps.device_id = "dev-1";
    deps.agent_version = "5.0.8";
    auto e = engine::OtaEngine::create(std::move(deps));
    zorvik::sqlite::OpenOptions o;
    o.read_only = true;
    o.busy_timeout = 5s;
    auto watch = zorvik::sqlite::Database::open(store::default_state_db_path(root), o);
    if (!watch) std::abort();
    auto left = [&] {
      auto stmt = watch->prepare_cached("SELECT EXISTS (SELECT 1 FROM ota_report_outbox)");
      if (!stmt || !*stmt->step()) std::abort();
      return *stmt->column<bool>(0);
    };
    state.ResumeTiming();

    zorvik_agent::outbox::DrainerThread drainer;
    zorvik_agent::outbox::Drainer turns(st->outbox(), transport, 10s);
    for (auto& work : e->outbox_turn_work()) turns.add_turn_work(std::move(work));
    drainer.start(std::move(turns), st->outbox());
    while (left()) std::this_thread::sleep_for(1ms);

    state.PauseTiming();
    drainer.stop();
    e->stop();
    if (!e->wait_quiet(30s)) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}

// The same payloads through the transport's confirmed publish alone.
void BM_Transport_Confirmed10k(benchmark::State& state) {
  auto transport = connected("bench-transport");
  for (auto _ : state)
    for (const auto& p : payloads())
      if (!transport->publish_confirmed(kTopic, p, 10s)) std::abort();
  state.SetItemsProcessed(state.iterations() * kBacklog);
}

// libmosquitto on the caller's thread: publish one, loop until its PUBACK.
void BM_Libmosquitto_Confirmed10k(benchmark::State& state) {
  struct Client {
    mosquitto* m = nullptr;
    std::atomic<int> published{0};
  } c;
  mosquitto_lib_init();
  c.m = mosquitto_new("bench-mosq-outbox", true, &c);
  mosquitto_publish_callback_set(c.m, [](mosquitto*, void* self, int) { ++static_cast<Client*>(self)->published; });
  if (mosquitto_connect(c.m, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS) std::abort();
  for (auto _ : state) {
    for (const auto& p : payloads()) {
      const int want = c.published + 1;
      if (mosquitto_publish(c.m, nullptr, kTopic.c_str(), static_cast<int>(p.size()), p.data(), 1, false) !=
          MOSQ_ERR_SUCCESS)
        std::abort();
      while (c.published < want)
        if (mosquitto_loop(c.m, 100, 1) != MOSQ_ERR_SUCCESS) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
  mosquitto_disconnect(c.m);
  mosquitto_destroy(c.m);
}

}  // namespace

BENCHMARK(BM_Drainer_Backlog10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Libmosquitto_Confirmed10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Transport_Confirmed10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
