// A whole process that connects the MQTT transport to a broker, sends COUNT
// confirmed QoS 1 publishes of SIZE bytes one at a time and exits: the
// transport's side of bench/confirmed_publish.sh, beside mosquitto_pub.
// Usage: confirmed_publish_run BROKER_URL COUNT SIZE

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "transport/mqtt_transport.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BROKER_URL COUNT SIZE\n", argv[0]);
    return 2;
  }
  long count = std::atol(argv[2]);
  std::string payload(static_cast<std::size_t>(std::atol(argv[3])), 'p');
  auto t = zorvik_core::transport::MqttTransport::create(argv[1], "bench-confirmed-run", "", "", 60s, true, {}, 0);
  if (!t || !t->connect()) {
    std::fprintf(stderr, "cannot start the transport\n");
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!t->is_connected()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "not connected after 10 s\n");
      return 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  for (long i = 0; i < count; ++i) {
    if (auto s = t->publish_confirmed("bench/confirmed", payload, 10s); !s) {
      std::fprintf(stderr, "%s\n", s.error().render().c_str());
      return 1;
    }
  }
  return t->close() ? 0 : 1;
}
