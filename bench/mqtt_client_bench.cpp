// QoS 1 publishing through our MQTT client beside libmosquitto, both against
// the same loopback mosquitto: one confirmed publish at a time (latency-bound)
// and a pipelined stream with up to 100 messages in flight (throughput-bound).

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <cstdio>
#include <fstream>

#include "bench_broker.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt/client.hpp"

using namespace zorvik_core::mqtt;
using namespace std::chrono_literals;

namespace {

constexpr int inflight = 100;
constexpr int batch = 1000;
const std::string payload(256, 'p');

using zorvik::bench::broker;
using zorvik::bench::rss_kib;

struct Ours {
  Client client;
  Connection conn;
  int pubacks = 0;

  static Ours connect(const std::string& id) {
    ClientOptions o;
    o.client_id = id;
    o.stream.host = "127.0.0.1";
    o.stream.port = broker().port();
    o.max_inflight = inflight;
    auto made = make_client(o);
    if (!made) std::abort();
    Ours s{std::move(made->first), std::move(made->second)};
    s.drive_until([](const Event& e) {
      auto* in = std::get_if<Incoming>(&e);
      return in && std::holds_alternative<Connack>(in->packet);
    });
    return s;
  }

  template <class Pred>
  void drive_until(Pred done) {
    for (;;) {
      auto r = conn.poll(5s);
      if (!r || !*r) std::abort();
      if (auto* in = std::get_if<Incoming>(&**r); in && std::holds_alternative<Puback>(in->packet)) ++pubacks;
      if (done(**r)) return;
    }
  }
};

void BM_Ours_ConfirmedPublish(benchmark::State& state) {
  auto s = Ours::connect("bench-ours-confirmed");
  for (auto _ : state) {
    if (!s.client.try_publish("bench/confirmed", payload, QoS::at_least_once)) std::abort();
    int want = s.pubacks + 1;
    s.drive_until([&](const Event&) { return s.pubacks == want; });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_Pipelined(benchmark::State& state) {
  auto s = Ours::connect("bench-ours-pipelined");
  long rss_start = rss_kib();
  for (auto _ : state) {
    int sent = 0;
    int want = s.pubacks + batch;
    while (s.pubacks < want) {
      while (sent < batch && s.client.try_publish("bench/pipelined", payload, QoS::at_least_once)) ++sent;
      auto r = s.conn.poll(5s);
      if (!r || !*r) std::abort();
      if (auto* in = std::get_if<Incoming>(&**r); in && std::holds_alternative<Puback>(in->packet)) ++s.pubacks;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - rss_start);
}

struct Mosq {
  mosquitto* m;
  int published = 0;

  explicit Mosq(const char* id) {
    mosquitto_lib_init();
    m = mosquitto_new(id, true, this);
    mosquitto_max_inflight_messages_set(m, inflight);
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) { ++static_cast<Mosq*>(self)->published; });
    if (mosquitto_connect(m, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS) std::abort();
  }
  ~Mosq() {
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
  }
  void loop_until(int target) {
    while (published < target)
      if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS) std::abort();
  }
};

void BM_Libmosquitto_ConfirmedPublish(benchmark::State& state) {
  Mosq c("bench-mosq-confirmed");
  for (auto _ : state) {
    int want = c.published + 1;
    if (mosquitto_publish(c.m, nullptr, "bench/confirmed", static_cast<int>(payload.size()), payload.data(), 1,
                          false) != MOSQ_ERR_SUCCESS)
      std::abort();
    c.loop_until(want);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Libmosquitto_Pipelined(benchmark::State& state) {
  Mosq c("bench-mosq-pipelined");
  for (auto _ : state) {
    int want = c.published + batch;
    for (int i = 0; i < batch; ++i)
      if (mosquitto_publish(c.m, nullptr, "bench/pipelined", static_cast<int>(payload.size()), payload.data(), 1,
                            false) != MOSQ_ERR_SUCCESS)
        std::abort();
    c.loop_until(want);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

BENCHMARK(BM_Ours_ConfirmedPublish)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Libmosquitto_ConfirmedPublish)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ours_Pipelined)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Libmosquitto_Pipelined)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
