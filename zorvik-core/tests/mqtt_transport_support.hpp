#pragma once
// Helpers for tests of the MQTT transport: recording handlers, and transports
// pointed at a test broker.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"

namespace zorvik_core::transport::testing {

using namespace std::chrono_literals;

// Collects what handlers were called with, from any thread. Declare it
// before the transports it records: their threads may call it until they stop.
class Recorder {
 public:
  MessageHandler message_handler(std::string label = "") {
    return make_message_handler([this, label](std::string_view topic, std::string_view payload) {
      add(label + (label.empty() ? "" : " ") + std::string(topic) + "=" + std::string(payload));
    });
  }
  ConnectHandler connect_handler() {
    return make_connect_handler([this] { add("connected"); });
  }
  DisconnectHandler disconnect_handler() {
    return make_disconnect_handler([this](const zorvik::Error& e) { add("disconnected: " + e.message()); });
  }
  void add(std::string entry) {
    std::lock_guard l(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  bool wait_for(std::string_view prefix, std::size_t n = 1, std::chrono::milliseconds limit = 15s) const {
    return zorvik::testing::eventually([&] { return count(prefix) >= n; }, limit);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

inline TlsConnectionConfig broker_tls(const zorvik::testing::MosquittoBroker& broker) {
  TlsConnectionConfig tls;
  tls.ca_cert_path = broker.ca_cert_path().string();
  tls.client_cert_path = broker.client_cert_path().string();
  tls.client_key_path = broker.client_key_path().string();
  return tls;
}

inline MqttTransport make_transport(const std::string& url, const std::string& client_id, TlsConnectionConfig tls = {},
                                    std::chrono::nanoseconds keep_alive = 30s) {
  auto t = MqttTransport::create(url, client_id, "", "", keep_alive, true, std::move(tls), 131'072);
  if (!t) throw std::runtime_error(t.error().render());
  return std::move(*t);
}

// Waits until the broker has answered `n` SUBSCRIBEs of `client_id` (it needs
// verbose logging), so messages published by another client reach the filters.
inline bool broker_subacked(const zorvik::testing::MosquittoBroker& broker, const std::string& client_id,
                            std::size_t n = 1) {
  return zorvik::testing::eventually([&] {
    auto log = broker.log();
    auto needle = "Sending SUBACK to " + client_id;
    std::size_t count = 0;
    for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++count;
    return count >= n;
  });
}

inline std::string tcp_url(std::uint16_t port) {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

}  // namespace zorvik_core::transport::testing
