// MQTT over QUIC beside MQTT over TLS, to one loopback mosquitto: PUBACK
// latency of confirmed QoS 1 publishes one at a time (256 B), and the rate of
// a pipelined QoS 1 stream (1,000 publishes closed by a confirmed one). There
// is no QUIC MQTT broker to measure against, so the QUIC side reaches
// mosquitto through the QUIC test broker, which relays the stream to
// mosquitto's TCP listener: its hop is in the QUIC figures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testing/mosquitto_broker.hpp"
#include "testing/quic_test_broker.hpp"
#include "transport/mqtt_transport.hpp"

using namespace zorvik_core::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 1000;
const std::string kPayload(256, 'p');

struct Peers {
  std::unique_ptr<zorvik::testing::MosquittoBroker> mosquitto;
  std::unique_ptr<zorvik::testing::QuicTestBroker> relay;
};

Peers& peers() {
  // Started on the benchmark's main thread, which lives as long as the brokers must.
  static Peers p = [] {
    zorvik::testing::BrokerOptions o;
    o.verbose = false;
    o.listeners = {{zorvik::testing::MqttListenerKind::tcp}, {zorvik::testing::MqttListenerKind::tls}};
    auto m = zorvik::testing::MosquittoBroker::start(o);
    if (!m) {
      std::fprintf(stderr, "mosquitto: %s\n", m.error().render().c_str());
      std::abort();
    }
    auto r = zorvik::testing::QuicTestBroker::start({.relay_to = (*m)->port()});
    if (!r) {
      std::fprintf(stderr, "quic relay: %s\n", r.error().render().c_str());
      std::abort();
    }
    return Peers{std::move(*m), std::move(*r)};
  }();
  return p;
}

enum class Kind { quic, tls };

MqttTransport connected(Kind kind, const std::string& id) {
  auto& p = peers();
  zorvik_core::TlsConnectionConfig tls;
  std::string url;
  if (kind == Kind::quic) {
    url = p.relay->url();
    tls.ca_cert_path = p.relay->ca_cert_path().string();
  } else {
    url = p.mosquitto->url(zorvik::testing::MqttListenerKind::tls);
    tls.ca_cert_path = p.mosquitto->ca_cert_path().string();
  }
  auto t = MqttTransport::create(url, id, "", "", 30s, true, tls, 0);
  if (!t || !t->connect()) std::abort();
  auto deadline = Clock::now() + 10s;
  while (!t->is_connected()) {
    if (Clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(5ms);
  }
  // Over QUIC the session must be the QUIC one, not the TLS fallback.
  if (kind == Kind::quic && !std::holds_alternative<std::shared_ptr<QuicMqttClient>>(*t->live_client())) std::abort();
  return std::move(*t);
}

void BM_ConfirmedPublish(benchmark::State& state, Kind kind) {
  auto t = connected(kind, kind == Kind::quic ? "bench-quic-confirmed" : "bench-tls-confirmed");
  for (auto _ : state)
    if (!t.publish_confirmed("bench/confirmed", kPayload, 10s)) std::abort();
  state.SetItemsProcessed(state.iterations());
  (void)t.close();
}

void BM_PipelinedPublish(benchmark::State& state, Kind kind) {
  auto t = connected(kind, kind == Kind::quic ? "bench-quic-pipelined" : "bench-tls-pipelined");
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i)
      while (!t.publish("bench/pipelined", kPayload)) std::this_thread::yield();  // the TLS queue holds 64
    // The broker answers in order: this PUBACK follows every earlier publish.
    for (;;) {
      auto done = t.publish_confirmed("bench/pipelined", kPayload, 30s);
      if (done) break;
      if (done.error().render().find("queue full") == std::string::npos) std::abort();
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)t.close();
}

}  // namespace

BENCHMARK_CAPTURE(BM_ConfirmedPublish, quic, Kind::quic)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConfirmedPublish, tls, Kind::tls)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelinedPublish, quic, Kind::quic)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelinedPublish, tls, Kind::tls)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
