#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "transport/mqtt/stream_detail.hpp"

namespace zorvik_core::mqtt::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr const char* subprotocol = "mqtt";

template <class Next>
class WebSocketStream final : public ByteStream {
  static constexpr bool secure = !std::is_same_v<Next, tcp::socket>;

 public:
  WebSocketStream(net::io_context& io, std::shared_ptr<ssl::context> ctx, StreamOptions options) requires secure
      : ctx_(std::move(ctx)),
        resolver_(io),
        ws_(io, *ctx_),
        options_(std::move(options)) {}
  WebSocketStream(net::io_context& io, StreamOptions options) requires(!secure)
      : resolver_(io), ws_(io), options_(std::move(options)) {}

  void async_open(OpenHandler done) override {
    if constexpr (secure) {
      auto name = options_.tls.server_name.empty() ? options_.host : options_.tls.server_name;
      if (auto s = prepare_tls_session(ws_.next_layer().native_handle(), name); !s) return done(std::move(s));
    }
    async_connect_tcp(resolver_, beast::get_lowest_layer(ws_), options_.host, options_.port,
                      [this, done = std::move(done)](Status s) mutable {
                        if (!s) return done(std::move(s));
                        if constexpr (secure) {
                          ws_.next_layer().async_handshake(ssl::stream_base::client, [this, done = std::move(done)](
                                                                                         std::error_code ec) mutable {
                            if (ec)
                              return done(std::unexpected(tls_handshake_error(ec, ws_.next_layer().native_handle())));
                            upgrade(std::move(done));
                          });
                        } else {
                          upgrade(std::move(done));
                        }
                      });
  }

  void async_read_some(std::span<char> buffer, IoHandler done) override {
    ws_.async_read_some(net::buffer(buffer.data(), buffer.size()),
                        [done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                          // A close frame from the broker ends the byte stream like a TCP close.
                          if (ec == websocket::error::closed) ec = net::error::eof;
                          done(ec, n);
                        });
  }
  // The pieces go out as one binary message.
  void async_write(std::span<const std::span<const char>> pieces, IoHandler done) override {
    ws_.async_write(gather(buffers_, pieces), std::move(done));
  }
  void close() override {
    boost::system::error_code ec;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  void upgrade(OpenHandler done) {
    ws_.binary(true);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, subprotocol); }));
    auto host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    ws_.async_handshake(response_, fmt::format("{}:{}", host, options_.port), options_.websocket_path,
                        [this, done = std::move(done)](std::error_code ec) {
                          if (ec) return done(std::unexpected(Error::from_code("WebSocket handshake", ec)));
                          auto chosen = response_[http::field::sec_websocket_protocol];
                          if (chosen != subprotocol)
                            return done(zorvik::fail(fmt::format(
                                "WebSocket handshake: the broker did not accept the \"mqtt\" subprotocol (got \"{}\")",
                                std::string_view(chosen.data(), chosen.size()))));
                          done({});
                        });
  }

  std::shared_ptr<ssl::context> ctx_;
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  websocket::response_type response_;
  StreamOptions options_;
  std::vector<net::const_buffer> buffers_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> make_websocket_stream(net::io_context& io, const StreamOptions& options) {
  if (options.kind == StreamKind::websocket) return std::make_unique<WebSocketStream<tcp::socket>>(io, options);
  auto ctx = ZV_TRY_CTX(make_ssl_context(options.tls), "configure TLS");
  return std::make_unique<WebSocketStream<ssl::stream<tcp::socket>>>(io, std::move(ctx), options);
}

}  // namespace zorvik_core::mqtt::detail
