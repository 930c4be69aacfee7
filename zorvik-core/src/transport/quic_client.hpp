#pragma once
// The platform's QUIC client as the MQTT-over-QUIC session uses it: one
// connection to one address with one bidirectional stream on it. Which QUIC
// and TLS stack stands behind it is the backend's business (on Linux,
// transport/linux/quic_client.cpp); the session sees bytes in, bytes out, and
// a single thread driving the connection.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::keystore {
class KeyHandle;
}

namespace zorvik_core::transport {

// TLS settings of a QUIC connection, already read and checked.
struct QuicTlsConfig {
  std::vector<std::string> trust_anchors_der;       // the only roots the broker is verified against
  std::vector<std::string> client_chain_der;        // leaf first; empty for no client certificate
  std::string client_key_pem;                       // one PEM key block for the leaf
  std::shared_ptr<keystore::KeyHandle> client_key;  // a key store's key instead of client_key_pem
  std::vector<std::string> alpn;                    // application protocols offered
};

struct QuicDialRequest {
  std::string host;  // as written in the URL; the TLS server name
  std::uint16_t port = 0;
  sockaddr_storage address{};
  socklen_t address_len = 0;
  QuicTlsConfig tls;
  std::chrono::steady_clock::time_point deadline;
};

// One established connection with its stream, driven by one thread: only
// `wake` may be called from other threads.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  // Runs the connection (receiving, sending, retransmitting, acknowledging)
  // until stream bytes are ready to read, `wake` was called, or `deadline`
  // passed. Fails once the connection is gone, with the reason.
  virtual zorvik::Status run_until(std::chrono::steady_clock::time_point deadline) = 0;
  // Appends the stream bytes received so far to `out`. True once the broker
  // ended its side of the stream and everything before the end was taken.
  virtual bool read(std::string& out) = 0;
  // Queues bytes on the stream; they leave as flow control allows, now or
  // while the connection runs.
  virtual zorvik::Status write(std::string_view bytes) = 0;
  // Makes a running or the next `run_until` return at once. Any thread.
  virtual std::function<void()> waker() = 0;
  // Sends what is still queued where it can, then closes the connection with
  // an application error code and reason.
  virtual void close(std::uint64_t app_error, std::string_view reason) = 0;
};

// The error code of a dial that ran past its deadline.
inline std::error_code quic_dial_timeout_code() {
  return std::make_error_code(std::errc::timed_out);
}

// Loads the QUIC stack if it is not yet loaded; fails when it cannot be.
zorvik::Status quic_client_available();

// Opens a UDP endpoint on [::]:0, connects to the address, completes the
// handshake and opens one bidirectional stream, all before the deadline.
// Failures carry the step's context ("create quic endpoint", "quic connect
// host:port", "quic dial host:port", "open quic bidirectional stream"); a
// deadline that passed fails with quic_dial_timeout_code().
zorvik::Result<std::unique_ptr<QuicConnection>> dial_quic_stream(QuicDialRequest request);

}  // namespace zorvik_core::transport
