#include "transport/websocket_client.hpp"

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "transport/socket_parts.hpp"
#include "transport/tls_client.hpp"

namespace zorvik_core::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using zorvik::Error;
using zorvik::Status;

namespace {

using PlainStream = websocket::stream<tcp::socket>;
using SecureStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

}  // namespace

struct WebSocketClient::Impl {
  Impl(net::io_context& io, WebSocketOptions o) : options(std::move(o)), resolver(io), timer(io) {
    if (options.tls)
      ws.emplace<SecureStream>(io, *options.tls);
    else
      ws.emplace<PlainStream>(io);
  }

  // Runs `f` on the stream, whichever kind it is.
  template <class F>
  void with_stream(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        ws);
  }

  tcp::socket& socket() {
    tcp::socket* out = nullptr;
    with_stream([&](auto& s) { out = &beast::get_lowest_layer(s); });
    return *out;
  }

  // An error of a step, or the time limit's when that closed the connection.
  zorvik::Status failed(Error e) const {
    if (expired)
      return zorvik::fail(Error("the WebSocket time limit passed", std::make_error_code(std::errc::timed_out)));
    return zorvik::fail(std::move(e));
  }

  template <class Stream>
  void upgrade(Stream& s, OpenHandler done) {
    step = OpenStep::upgrade;
    s.set_option(websocket::stream_base::decorator(
        [sub = options.subprotocol, headers = options.headers](websocket::request_type& req) {
          if (!sub.empty()) req.set(http::field::sec_websocket_protocol, sub);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    if (options.message_limit) s.read_message_max(options.message_limit);
    auto host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    s.async_handshake(response, fmt::format("{}:{}", host, options.port), options.path,
                      [this, done = std::move(done)](std::error_code ec) {
                        if (ec) return done(failed(Error::from_code("WebSocket handshake", ec)));
                        step = OpenStep::open;
                        done({});
                      });
  }

  WebSocketOptions options;
  tcp::resolver resolver;
  net::steady_timer timer;
  std::variant<std::monostate, PlainStream, SecureStream> ws;
  websocket::response_type response;
  beast::flat_buffer in;
  std::vector<net::const_buffer> buffers;
  OpenStep step = OpenStep::resolve;
  bool expired = false;
};

WebSocketClient::WebSocketClient(net::io_context& io, WebSocketOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::async_open(OpenHandler done) {
  Impl& m = *impl_;
  m.step = OpenStep::resolve;
  if (auto* s = std::get_if<SecureStream>(&m.ws)) {
    auto name = m.options.server_name.empty() ? m.options.host : m.options.server_name;
    if (auto prepared = prepare_tls_session(s->next_layer().native_handle(), name); !prepared)
      return done(std::move(prepared));
  }
  detail::async_connect_tcp(
      m.resolver, m.socket(), m.options.host, m.options.port,
      [&m, done = std::move(done)](Status connected) mutable {
        if (!connected) return done(m.failed(std::move(connected.error())));
        if (auto* s = std::get_if<SecureStream>(&m.ws)) {
          m.step = OpenStep::tls;
          return s->next_layer().async_handshake(
              ssl::stream_base::client, [&m, s, done = std::move(done)](std::error_code ec) mutable {
                if (ec) return done(m.failed(tls_handshake_error(ec, s->next_layer().native_handle())));
                m.upgrade(*s, std::move(done));
              });
        }
        m.upgrade(std::get<PlainStream>(m.ws), std::move(done));
      },
      [&m] { m.step = OpenStep::connect; });
}

OpenStep WebSocketClient::step() const {
  return impl_->step;
}

std::string WebSocketClient::subprotocol() const {
  auto chosen = impl_->response[http::field::sec_websocket_protocol];
  return std::string(chosen.data(), chosen.size());
}

void WebSocketClient::async_read_some(std::span<char> buffer, IoHandler done) {
  impl_->with_stream([&](auto& s) {
    s.async_read_some(net::buffer(buffer.data(), buffer.size()),
                      [done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                        // A close frame from the server ends the byte stream like a TCP close.
                        if (ec == websocket::error::closed) ec = net::error::eof;
                        done(ec, n);
                      });
  });
}

void WebSocketClient::async_read(MessageHandler done) {
  Impl& m = *impl_;
  m.with_stream([&](auto& s) {
    s.async_read(m.in, [&m, done = std::move(done)](std::error_code ec, std::size_t) {
      std::string message = ec ? std::string() : beast::buffers_to_string(m.in.data());
      m.in.consume(m.in.size());
      done(ec, std::move(message));
    });
  });
}

MessageKind WebSocketClient::last_read_kind() const {
  bool text = false;
  impl_->with_stream([&](auto& s) { text = s.got_text(); });
  return text ? MessageKind::text : MessageKind::binary;
}

void WebSocketClient::async_write(std::span<const std::span<const char>> pieces, MessageKind kind, IoHandler done) {
  Impl& m = *impl_;
  m.with_stream([&](auto& s) {
    s.text(kind == MessageKind::text);
    s.async_write(detail::gather(m.buffers, pieces), std::move(done));
  });
}

void WebSocketClient::async_write(std::string_view message, MessageKind kind, IoHandler done) {
  impl_->with_stream([&](auto& s) {
    s.text(kind == MessageKind::text);
    s.async_write(net::buffer(message.data(), message.size()), std::move(done));
  });
}

void WebSocketClient::async_close(CloseHandler done) {
  impl_->with_stream([&](auto& s) { s.async_close(websocket::close_code::normal, std::move(done)); });
}

void WebSocketClient::close() {
  boost::system::error_code ignored;
  impl_->resolver.cancel();
  impl_->socket().close(ignored);
}

void WebSocketClient::expires_after(std::chrono::steady_clock::duration limit) {
  Impl& m = *impl_;
  m.timer.expires_after(limit);
  m.timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // lifted or moved
    impl_->expired = true;
    close();
  });
}

void WebSocketClient::expires_never() {
  impl_->timer.cancel();
}

bool WebSocketClient::expired() const {
  return impl_->expired;
}

bool WebSocketClient::refused(const Error& error) {
  return error.code() == std::error_code(websocket::make_error_code(websocket::error::upgrade_declined));
}

}  // namespace zorvik_core::transport
