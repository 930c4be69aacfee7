#pragma once
// A small MQTT-over-QUIC peer for tests: it terminates QUIC on loopback (ALPN
// "mqtt", a server certificate from a test CA) and either relays the stream's
// bytes to a TCP MQTT broker (the mosquitto fixture) or plays a scripted
// broker: silence, a chosen CONNACK code, SUBACK failures, QoS 2 deliveries.
// It records every MQTT packet the clients sent, with its arrival time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "testing/env.hpp"
#include "testing/test_pki.hpp"
#include "transport/mqtt/packet.hpp"

namespace zorvik::testing {

struct QuicBrokerOptions {
  // Relay every stream to this TCP MQTT broker port; none plays the script below.
  std::optional<std::uint16_t> relay_to{};
  // Scripted broker: answer CONNECT at all, and with which return code.
  bool answer_connect = true;
  std::uint8_t connack_code = 0;
  // Answer PINGREQ with PINGRESP; off, the broker goes silent once connected.
  bool answer_pings = true;
  // Filters refused with a SUBACK failure; every other is granted QoS 1.
  std::set<std::string> deny_filters{};
  // Signs the server certificate; a fresh root when none is given.
  std::optional<TestCa> ca{};
};

struct ReceivedPacket {
  zorvik_core::mqtt::Packet packet;
  std::chrono::steady_clock::time_point at;
};

class QuicTestBroker {
 public:
  static Result<std::unique_ptr<QuicTestBroker>> start(QuicBrokerOptions options = {});
  ~QuicTestBroker();
  QuicTestBroker(const QuicTestBroker&) = delete;
  QuicTestBroker& operator=(const QuicTestBroker&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // quic://127.0.0.1:P

  const TestCa& ca() const;
  fs::path ca_cert_path() const;  // the CA bundle clients trust
  fs::path client_cert_path() const;
  fs::path client_key_path() const;

  // Every MQTT packet clients sent so far, in arrival order.
  std::vector<ReceivedPacket> received() const;
  // UDP datagrams that reached the broker's port.
  std::size_t datagrams() const;
  // QUIC connections the broker accepted.
  std::size_t connections() const;
  // Scripted mode: sends a PUBLISH to the newest client.
  Status send_publish(std::string topic, std::string payload, zorvik_core::mqtt::QoS qos, std::uint16_t packet_id);

  struct Impl;

 private:
  explicit QuicTestBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
