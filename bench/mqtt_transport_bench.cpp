// The MQTT transport against a loopback mosquitto, beside libmosquitto sending
// the same messages: confirmed QoS 1 publishes one at a time (100 B, 256 B and
// 64 KiB), a pipelined QoS 1 stream, inbound dispatch latency through the dispatcher thread, and resident
// memory across one million messages.

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_broker.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

using namespace zorvik_core::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int batch = 1000;
const std::string payload(256, 'p');

using zorvik::bench::broker;
using zorvik::bench::rss_kib;

MqttTransport connected(const std::string& id) {
  auto t = MqttTransport::create("tcp://127.0.0.1:" + std::to_string(broker().port()), id, "", "", 30s, true, {}, 0);
  if (!t || !t->connect()) std::abort();
  auto deadline = Clock::now() + 10s;
  while (!t->is_connected())
    if (Clock::now() > deadline)
      std::abort();
    else
      std::this_thread::sleep_for(1ms);
  return std::move(*t);
}

// Publishes `count` messages without waiting, retrying while the request
// queue is full, then one confirmed publish: the broker acknowledges in order,
// so its PUBACK means every earlier message was accepted too.
void pipelined(MqttTransport& t, int count, const std::string& topic) {
  for (int i = 0; i < count; ++i)
    while (!t.publish(topic, payload)) std::this_thread::yield();
  for (;;) {
    auto s = t.publish_confirmed(topic, payload, 30s);
    if (s) return;
    // A full request queue refuses at once; anything else is a failure.
    if (s.error().render().find("request queue full") == std::string::npos) {
      std::fprintf(stderr, "%s\n", s.error().render().c_str());
      std::abort();
    }
    std::this_thread::yield();
  }
}

// The payload size is the benchmark's argument.
std::string sized_payload(const benchmark::State& state) {
  return std::string(static_cast<std::size_t>(state.range(0)), 'p');
}

void BM_Transport_ConfirmedPublish(benchmark::State& state) {
  auto t = connected("bench-transport-confirmed");
  auto body = sized_payload(state);
  for (auto _ : state)
    if (!t.publish_confirmed("bench/confirmed", body, 10s)) std::abort();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Transport_Pipelined(benchmark::State& state) {
  auto t = connected("bench-transport-pipelined");
  for (auto _ : state) pipelined(t, batch - 1, "bench/pipelined");
  state.SetItemsProcessed(state.iterations() * batch);
}

struct Mosq {
  mosquitto* m;
  std::atomic<int> published{0};

  explicit Mosq(const char* id) {
    mosquitto_lib_init();
    m = mosquitto_new(id, true, this);
    mosquitto_max_inflight_messages_set(m, 100);
    mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) { ++static_cast<Mosq*>(self)->published; });
    if (mosquitto_connect(m, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS) std::abort();
  }
  ~Mosq() {
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
  }
  void publish(const char* topic, const std::string& body) {
    if (mosquitto_publish(m, nullptr, topic, static_cast<int>(body.size()), body.data(), 1, false) != MOSQ_ERR_SUCCESS)
      std::abort();
  }
  void loop_until(int target) {
    while (published < target)
      if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS) std::abort();
  }
};

void BM_Libmosquitto_ConfirmedPublish(benchmark::State& state) {
  Mosq c("bench-mosq-confirmed");
  auto body = sized_payload(state);
  for (auto _ : state) {
    int want = c.published + 1;
    c.publish("bench/confirmed", body);
    c.loop_until(want);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Libmosquitto_Pipelined(benchmark::State& state) {
  Mosq c("bench-mosq-pipelined");
  for (auto _ : state) {
    int want = c.published + batch;
    for (int i = 0; i < batch; ++i) c.publish("bench/pipelined", payload);
    c.loop_until(want);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// libmosquitto with its own network thread (mosquitto_loop_start) and the
// caller waiting for the acknowledgement: the same two thread hand-overs per
// message as the transport, whose session runs on a worker thread.
void BM_LibmosquittoThreaded_ConfirmedPublish(benchmark::State& state) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    int acked = 0;
  } w;
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("bench-mosq-threaded", true, &w);
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int) {
    auto* waiter = static_cast<Waiter*>(self);
    {
      std::lock_guard l(waiter->mu);
      ++waiter->acked;
    }
    waiter->cv.notify_one();
  });
  if (mosquitto_connect(m, "127.0.0.1", broker().port(), 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS)
    std::abort();
  auto body = sized_payload(state);
  for (auto _ : state) {
    std::unique_lock l(w.mu);
    int want = w.acked + 1;
    l.unlock();
    if (mosquitto_publish(m, nullptr, "bench/confirmed", static_cast<int>(body.size()), body.data(), 1, false) !=
        MOSQ_ERR_SUCCESS)
      std::abort();
    l.lock();
    w.cv.wait(l, [&] { return w.acked >= want; });
  }
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Time from a QoS 1 publish by another client to the handler on the
// dispatcher thread; the payload carries the send time.
void BM_Transport_InboundDispatchLatency(benchmark::State& state) {
  auto device = connected("bench-transport-inbound");
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 20);
  std::atomic<int> received{0};
  if (!device.subscribe("bench/inbound", make_message_handler([&](std::string_view, std::string_view p) {
                          Clock::rep sent;
                          std::memcpy(&sent, p.data(), sizeof sent);
                          auto d = Clock::now().time_since_epoch().count() - sent;
                          latencies_us.push_back(static_cast<double>(d) / 1000.0);
                          ++received;
                        })))
    std::abort();
  std::this_thread::sleep_for(200ms);  // SUBACK
  Mosq sender("bench-mosq-inbound-sender");
  for (auto _ : state) {
    int want = received + 1;
    auto now = Clock::now().time_since_epoch().count();
    std::string body(reinterpret_cast<const char*>(&now), sizeof now);
    sender.publish("bench/inbound", body);
    while (received < want) mosquitto_loop(sender.m, 1, 1);
  }
  device.close();
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
}

// One million pipelined publishes: resident memory before, after the first
// hundred thousand (warm) and at the end.
void BM_Transport_MillionMessagesRss(benchmark::State& state) {
  auto t = connected("bench-transport-rss");
  for (auto _ : state) {
    long start = rss_kib();
    pipelined(t, 100'000, "bench/rss");
    long warm = rss_kib();
    for (int i = 0; i < 9; ++i) pipelined(t, 100'000, "bench/rss");
    long end = rss_kib();
    state.counters["rss_start_kib"] = static_cast<double>(start);
    state.counters["rss_growth_after_warmup_kib"] = static_cast<double>(end - warm);
  }
  state.SetItemsProcessed(1'000'010);
}

}  // namespace

// Size by size, the transport and its two libmosquitto peers run one after the other.
[[maybe_unused]] const bool confirmed_registered = [] {
  for (std::int64_t size : {100, 256, 65'536}) {
    benchmark::RegisterBenchmark("BM_Transport_ConfirmedPublish", BM_Transport_ConfirmedPublish)
        ->Arg(size)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Libmosquitto_ConfirmedPublish", BM_Libmosquitto_ConfirmedPublish)
        ->Arg(size)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_LibmosquittoThreaded_ConfirmedPublish", BM_LibmosquittoThreaded_ConfirmedPublish)
        ->Arg(size)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  return true;
}();
BENCHMARK(BM_Transport_Pipelined)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Libmosquitto_Pipelined)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Transport_InboundDispatchLatency)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Transport_MillionMessagesRss)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
