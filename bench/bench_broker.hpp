#pragma once
// Shared pieces of the MQTT benchmarks: one quiet mosquitto broker for the
// whole run, and the process's resident memory.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/mosquitto_broker.hpp"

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

inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace zorvik::bench
