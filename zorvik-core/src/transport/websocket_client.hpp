#pragma once
// The WebSocket client every program uses, over TCP or TLS: resolves and
// connects, runs the TLS handshake with SNI and the server's name or address
// checked, sends the opening handshake with the caller's path, subprotocol
// and headers, then carries text and binary messages until either side
// closes. It runs on the caller's io_context; a time limit, when armed,
// covers every step until it is lifted. Beast stays in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace zorvik_core::transport {

struct WebSocketOptions {
  std::string host;  // a name or an address, IPv6 without brackets
  std::uint16_t port = 0;
  std::string path = "/";  // the request target, with any query
  // Asked for in the handshake when not empty; the server's choice is
  // `WebSocketClient::subprotocol()`.
  std::string subprotocol;
  // Further request headers, sent in this order after the subprotocol.
  std::vector<std::pair<std::string, std::string>> headers;
  // A TLS client context (`make_tls_context`): wss. None: plain ws.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The name the server's certificate must match; `host` when empty.
  std::string server_name;
  // The largest message taken in; 0 for Beast's default (16 MiB).
  std::size_t message_limit = 0;
};

enum class MessageKind : std::uint8_t { text, binary };

// How far an open got before it failed, for callers that word their own errors.
enum class OpenStep : std::uint8_t { resolve, connect, tls, upgrade, open };

class WebSocketClient {
 public:
  using OpenHandler = std::function<void(zorvik::Status)>;
  using IoHandler = std::function<void(std::error_code, std::size_t)>;
  using MessageHandler = std::function<void(std::error_code, std::string)>;
  using CloseHandler = std::function<void(std::error_code)>;

  WebSocketClient(boost::asio::io_context& io, WebSocketOptions options);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and runs every handshake. Errors: "resolve HOST", "connect to
  // HOST:PORT", "TLS handshake" (with the certificate verification result
  // when that was the cause), "WebSocket handshake", each with the system's
  // reason as its cause and its code. A refused upgrade (the server answered
  // without switching) is recognised by `refused`.
  void async_open(OpenHandler done);
  OpenStep step() const;
  // The subprotocol the server chose in its answer; empty for none.
  std::string subprotocol() const;

  // Reads at least one byte of the incoming messages into `buffer`, across
  // message boundaries (a byte stream). A close from the server ends the
  // stream like a TCP close (end of file).
  void async_read_some(std::span<char> buffer, IoHandler done);
  // Reads the next whole message. A close from the server ends it with
  // Beast's own error for a closed stream.
  void async_read(MessageHandler done);
  // The kind of the message last read.
  MessageKind last_read_kind() const;

  // Sends `pieces`, in order, as one message (or `message`). What is sent
  // must stay valid until `done` runs. One write at a time.
  void async_write(std::span<const std::span<const char>> pieces, MessageKind kind, IoHandler done);
  void async_write(std::string_view message, MessageKind kind, IoHandler done);

  // Sends a normal close and waits for the server's close.
  void async_close(CloseHandler done);
  // Closes the connection at once; pending operations complete with an error.
  void close();

  // A time limit for everything from now on: when it passes first, the
  // connection is closed and `expired` turns true. Lifted by `expires_never`.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  bool expired() const;

  // True for the error of an upgrade the server refused.
  static bool refused(const zorvik::Error& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik_core::transport
