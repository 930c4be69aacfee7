// A node invocation of a built-in domain (answered inside the agent, no child)
// through the node control service's admission and run, to the broker's
// PUBACK of its result, beside a bare confirmed publish of the same payload
// on the same connection. What the service adds: the permits, the two
// de-duplication guards, the result and outbox row in one state.db
// transaction and the row's retirement. The invocation is measured on a
// fresh state.db whose de-duplication table holds the argument's number of
// earlier request ids, a fixed number of invocations per run; beside it also
// the floor of a kept result, the bare publish plus one commit that waits
// for the disk.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_broker.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "config/inventory_config.hpp"
#include "inventory/collectors.hpp"
#include "node/control/control_service.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/dispatcher.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"
#include "testing/env.hpp"
#include "transport/mqtt_transport.hpp"

using namespace std::chrono_literals;

namespace {

// The inventory service's side of the built-in domains: collecting is
// counted, not done, so the figure is the road of the request.
class CountingCollectors final : public zorvik_agent::inventory::BuiltinCollectors {
 public:
  const zorvik_core::InventoryConfig& inventory_config() const override { return config_; }
  zorvik::Result<std::uint32_t> collect_and_publish_sbom() override { return ++calls_; }
  zorvik::Result<std::uint32_t> collect_and_publish_hbom() override { return ++calls_; }
  zorvik::Result<std::uint32_t> collect_and_publish_pbom() override { return ++calls_; }
  zorvik::Result<std::string> collect_and_publish_rtc_result() override { return std::string("{}"); }

 private:
  zorvik_core::InventoryConfig config_{};
  std::atomic<std::uint32_t> calls_{0};
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

template <class T>
T must(zorvik::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().render());
  return std::move(*r);
}

constexpr const char* kTopic = "devices/bench/node/report/result";

struct Setup {
  zorvik::testing::TempDir root;
  std::shared_ptr<zorvik_agent::node::control::NodeInvokeStore> store;
  std::shared_ptr<zorvik_core::transport::MqttTransport> transport;
  std::unique_ptr<zorvik_agent::node::control::NodeControlService> service;
  std::string payload;  // one invocation's result, for the bare publish
  std::uint64_t next_id = 0;

  explicit Setup(std::int64_t earlier_ids) {
    store =
        std::make_shared<zorvik_agent::node::control::NodeInvokeStore>(std::make_shared<zorvik_agent::outbox::Outbox>(
            must(zorvik_agent::store::Database::open(root.path() / "data/state.db"), "open state.db")));
    if (earlier_ids > 0) {
      auto db = must(zorvik::sqlite::Database::open(root.path() / "data/state.db"), "second connection");
      auto filled = db.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(earlier_ids) +
          ") INSERT INTO node_invoke_dedup (request_id, seen_at, result_json) SELECT 'earlier-' || i, "
          "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day'), '{}' FROM n");
      if (!filled) die("fill node_invoke_dedup: " + filled.error().render());
    }
    auto dispatcher =
        zorvik_agent::node::NodeDispatcher::with_executable("/bin/false", 1, std::make_shared<CountingCollectors>());
    auto scheduler =
        must(zorvik_agent::node::scheduler::NodeScheduler::open(root.path() / "nodes/schedule.db", dispatcher),
             "open schedule.db");
    auto made = zorvik_core::transport::MqttTransport::create(
        "tcp://127.0.0.1:" + std::to_string(zorvik::bench::broker().port()), "bench-node-control", "", "", 30s, true,
        {}, 0);
    transport = std::make_shared<zorvik_core::transport::MqttTransport>(must(std::move(made), "transport"));
    if (!transport->connect()) die("connect");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!transport->is_connected()) {
      if (std::chrono::steady_clock::now() > deadline) die("not connected");
      std::this_thread::sleep_for(1ms);
    }
    service = std::make_unique<zorvik_agent::node::control::NodeControlService>(
        zorvik_agent::node::control::NodeControlService(dispatcher, scheduler, store, root.path(), "bench", kTopic)
            .with_direct_publish(transport));
    invoke_once();
    auto rows = must(store->outbox()->outbox_drain_due(10), "outbox");
    if (!rows.empty()) die("the first result was not published directly");
    payload = must(store->node_invoke_lookup("bench-0"), "lookup").result_json;
    if (payload.find("\"return_code\":0") == std::string::npos) die("the built-in invocation failed: " + payload);
  }

  ~Setup() { (void)transport->close(); }

  void invoke_once() {
    zorvik::Json message = {{"kind", "invoke"},
                            {"protocol_version", 1},
                            {"request_id", "bench-" + std::to_string(next_id++)},
                            {"domain", "sbom"},
                            {"op", "collect"}};
    auto command = service->accept_invoke(message);
    if (!command) die("not admitted");
    service->run_invoke(*command);
  }
};

void BM_InvokeBuiltinToPuback(benchmark::State& state) {
  Setup s(state.range(0));
  for (auto _ : state) s.invoke_once();
  // Every result went out directly: no row is left for the drainer.
  if (!must(s.store->outbox()->outbox_drain_due(10), "outbox").empty())
    state.SkipWithError("a result was left to the outbox");
  state.counters["payload_bytes"] = static_cast<double>(s.payload.size());
}
BENCHMARK(BM_InvokeBuiltinToPuback)->Arg(0)->Arg(10000)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePublishConfirmed(benchmark::State& state) {
  Setup s(0);
  for (auto _ : state)
    if (!s.transport->publish_confirmed(kTopic, s.payload, 10s)) state.SkipWithError("publish failed");
}
BENCHMARK(BM_BarePublishConfirmed)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of an invocation that keeps its result: the same publish and one
// commit of one row on the same state.db connection, which waits for the
// disk as the store's commits do (the connection's own synchronous level).
void BM_BarePublishAndOneCommit(benchmark::State& state) {
  Setup s(0);
  auto& database = *s.store->outbox()->database();
  auto made = database.with_tx([](zorvik::sqlite::Database& db) {
    return db.exec("CREATE TABLE bench_floor (id INTEGER PRIMARY KEY, payload TEXT NOT NULL)");
  });
  if (!made) die("create bench_floor: " + made.error().render());
  for (auto _ : state) {
    auto put = database.with_tx([&](zorvik::sqlite::Database& db) -> zorvik::Status {
      auto stmt = ZV_TRY(db.prepare_cached("INSERT INTO bench_floor (payload) VALUES (?1)"));
      ZV_TRY(stmt.bind(1, s.payload));
      return stmt.run();
    });
    if (!put) state.SkipWithError("commit failed");
    if (!s.transport->publish_confirmed(kTopic, s.payload, 10s)) state.SkipWithError("publish failed");
  }
}
BENCHMARK(BM_BarePublishAndOneCommit)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
