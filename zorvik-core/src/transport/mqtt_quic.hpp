#pragma once
// MQTT 3.1.1 over QUIC: one QUIC connection to the broker, one bidirectional
// stream on it, and MQTT packets in their standard encoding on that stream.
// The transport's worker calls drive_one_session once per attempt; while the
// session is live a QuicMqttClient in the transport's client slot takes the
// transport's requests, and inbound messages go to its dispatcher.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "config/connection.hpp"
#include "transport/mqtt_session.hpp"
#include "transport/quic_client.hpp"

namespace zorvik_core::transport {

// Largest MQTT packet sent or accepted over QUIC, either way.
inline constexpr std::size_t kQuicMaxPacket = 10'485'760;
// The whole dial, from the start of the session, and the wait for CONNACK.
inline constexpr std::chrono::seconds kQuicDialTimeout{3};
inline constexpr std::chrono::seconds kQuicConnackTimeout{3};
inline constexpr std::chrono::milliseconds kQuicTick{200};

// The TLS settings of a QUIC session: the broker is verified against the CA
// file alone (never a system or public root set); a client certificate
// without a CA is refused. ALPN "mqtt".
zorvik::Result<QuicTlsConfig> build_quic_tls_config(const TlsConnectionConfig& tls);

// Timers of a session with keep-alive K: CONNECT carries K in whole seconds
// (at most 65,535), PINGREQ goes out every K/2 (15 s when that is zero), and
// 3K without inbound packets (15 s when that is not more) is a stall.
std::uint16_t quic_connect_keep_alive(std::chrono::nanoseconds keep_alive);
std::chrono::nanoseconds quic_ping_interval(std::chrono::nanoseconds keep_alive);
std::chrono::nanoseconds quic_stall_timeout(std::chrono::nanoseconds keep_alive);

// Packet ids of one session: 1, 2, ..., 65,535, then 1 again; never 0.
class QuicPacketIds {
 public:
  std::uint16_t next() {
    last_ = last_ == 65'535 ? 1 : static_cast<std::uint16_t>(last_ + 1);
    return last_;
  }

 private:
  std::uint16_t last_ = 0;
};

// Runs one session to its end on the calling thread: dial, CONNECT and
// CONNACK, resubscription, the live session, and its end. Never fails.
QuicSessionOutcome drive_one_session(const QuicSessionConfig& config, QuicSessionContext& ctx);

}  // namespace zorvik_core::transport
