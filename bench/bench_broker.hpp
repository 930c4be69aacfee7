#pragma once
// Shared pieces of the MQTT benchmarks: one quiet mosquitto broker for the
// whole run, and the process's resident memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

namespace zorvik::bench {

inline testing::MosquittoBroker& broker() {
  // Started on the benchmark's main thread, which lives as long as the broker must.
  static auto b = [] {
    testing::BrokerOptions o;
    o.verbose = false;
    auto started = testing::MosquittoBroker::start(o);
    if (!started) {
      std::fprintf(stderr, "mosquitto: %s\n", started.error().render().c_str());
      std::abort();
    }
    return std::move(*started);
  }();
  return *b;
}

// A transport connected to the broker above as `client`, taking payloads of
// up to `max_payload` bytes.
inline std::shared_ptr<zorvik_core::transport::MqttTransport> connected_mqtt(const std::string& client,
                                                                             std::size_t max_payload) {
  auto mqtt = zorvik_core::transport::MqttTransport::create(broker().url(), client, "", "", std::chrono::seconds(60),
                                                            true, {}, max_payload);
  if (!mqtt) std::abort();
  auto transport = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*mqtt));
  if (!transport->connect()) std::abort();
  while (!transport->is_connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return transport;
}

inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace zorvik::bench
