#pragma once
// Parameterised tests that run over each kind of MQTT listener stream.

#include <gtest/gtest.h>

#include <string>

#include "testing/mosquitto_broker.hpp"

namespace zorvik::testing {

// Every listener kind, as INSTANTIATE_TEST_SUITE_P's values.
inline auto every_listener_kind() {
  return ::testing::Values(MqttListenerKind::tcp, MqttListenerKind::tls, MqttListenerKind::websockets,
                           MqttListenerKind::websockets_tls);
}

// The tests' names for each kind, the plain TLS one `tls_name`.
inline auto listener_kind_name(const char* tls_name) {
  return [tls_name](const ::testing::TestParamInfo<MqttListenerKind>& stream) -> std::string {
    switch (stream.param) {
      case MqttListenerKind::tcp:
        return "Tcp";
      case MqttListenerKind::tls:
        return tls_name;
      case MqttListenerKind::websockets:
        return "WebSocket";
      default:
        return "SecureWebSocket";
    }
  };
}

}  // namespace zorvik::testing
