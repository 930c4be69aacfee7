#pragma once
// The byte streams MQTT runs over: plain TCP, TLS, WebSocket and secure
// WebSocket. Each is an asynchronous stream driven by the session's
// io_context; a further kind (QUIC) plugs in through the same interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "transport/tls_client.hpp"

namespace boost::asio {
class io_context;
}

namespace zorvik_core::mqtt {

class ByteStream {
 public:
  using OpenHandler = std::function<void(zorvik::Status)>;
  using IoHandler = std::function<void(std::error_code, std::size_t)>;

  virtual ~ByteStream() = default;

  // Connects and runs every handshake of the stream.
  virtual void async_open(OpenHandler done) = 0;
  // Reads at least one byte into `buffer`; end of stream is an error.
  virtual void async_read_some(std::span<char> buffer, IoHandler done) = 0;
  // Writes all of `pieces`, in order, as one gather write. The pieces and the
  // span over them must stay valid until `done` runs. One write at a time.
  virtual void async_write(std::span<const std::span<const char>> pieces, IoHandler done) = 0;
  // Writes as much of `pieces` as the stream takes without waiting and returns
  // that count; 0 from a stream that cannot (TLS, WebSocket: they encrypt or
  // frame into buffers of their own anyway). Never while a write is under way.
  virtual std::size_t write_now(std::span<const std::span<const char>> pieces, std::error_code& ec) {
    (void)pieces;
    ec.clear();
    return 0;
  }
  // Closes at once; pending operations complete with an error.
  virtual void close() = 0;
};

// True for the error a read reports when the peer ended the stream.
bool is_end_of_stream(const std::error_code& ec);

// TLS client settings. Verification of the broker is always on: against
// `ca_pem` when given, else the system's trusted roots.
using TlsOptions = transport::TlsOptions;

enum class StreamKind { tcp, tls, websocket, secure_websocket };

struct StreamOptions {
  StreamKind kind = StreamKind::tcp;
  std::string host;
  std::uint16_t port = 0;
  std::string websocket_path = "/mqtt";
  TlsOptions tls;
};

// Builds the stream; TLS settings are checked here (bad PEM, key not matching
// the certificate), so a broken configuration fails before any connect.
zorvik::Result<std::unique_ptr<ByteStream>> make_stream(boost::asio::io_context& io, const StreamOptions& options);

}  // namespace zorvik_core::mqtt
