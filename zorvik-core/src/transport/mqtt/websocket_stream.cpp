#include <fmt/format.h>

#include "transport/mqtt/stream_detail.hpp"
#include "transport/websocket_client.hpp"

namespace zorvik_core::mqtt::detail {

using transport::MessageKind;
using transport::WebSocketClient;
using transport::WebSocketOptions;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr const char* subprotocol = "mqtt";

class WebSocketStream final : public ByteStream {
 public:
  WebSocketStream(net::io_context& io, WebSocketOptions options) : ws_(io, std::move(options)) {}

  void async_open(OpenHandler done) override {
    ws_.async_open([this, done = std::move(done)](Status s) {
      if (!s) return done(std::move(s));
      if (auto chosen = ws_.subprotocol(); chosen != subprotocol)
        return done(zorvik::fail(fmt::format(
            "WebSocket handshake: the broker did not accept the \"mqtt\" subprotocol (got \"{}\")", chosen)));
      done({});
    });
  }
  void async_read_some(std::span<char> buffer, IoHandler done) override {
    ws_.async_read_some(buffer, std::move(done));
  }
  // The pieces go out as one binary message.
  void async_write(std::span<const std::span<const char>> pieces, IoHandler done) override {
    ws_.async_write(pieces, MessageKind::binary, std::move(done));
  }
  void close() override { ws_.close(); }

 private:
  WebSocketClient ws_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> make_websocket_stream(net::io_context& io, const StreamOptions& options) {
  WebSocketOptions ws{.host = options.host,
                      .port = options.port,
                      .path = options.websocket_path,
                      .subprotocol = subprotocol,
                      .headers = {},
                      .tls = nullptr,
                      .server_name = options.tls.server_name,
                      .message_limit = 0};
  if (options.kind == StreamKind::secure_websocket) ws.tls = ZV_TRY_CTX(make_tls_context(options.tls), "configure TLS");
  return std::make_unique<WebSocketStream>(io, std::move(ws));
}

}  // namespace zorvik_core::mqtt::detail
