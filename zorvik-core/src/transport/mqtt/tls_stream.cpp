#include <boost/asio/ssl.hpp>

#include "transport/mqtt/stream_detail.hpp"

namespace zorvik_core::mqtt::detail {

namespace ssl = net::ssl;
using zorvik::Result;
using zorvik::Status;

namespace {

class TlsStream final : public ByteStream {
 public:
  TlsStream(net::io_context& io, std::shared_ptr<ssl::context> ctx, StreamOptions options)
      : ctx_(std::move(ctx)), resolver_(io), stream_(io, *ctx_), options_(std::move(options)) {}

  void async_open(OpenHandler done) override {
    auto name = options_.tls.server_name.empty() ? options_.host : options_.tls.server_name;
    if (auto s = prepare_tls_session(stream_.native_handle(), name); !s) return done(std::move(s));
    async_connect_tcp(resolver_, stream_.next_layer(), options_.host, options_.port,
                      [this, done = std::move(done)](Status s) mutable {
                        if (!s) return done(std::move(s));
                        stream_.async_handshake(
                            ssl::stream_base::client, [this, done = std::move(done)](std::error_code ec) {
                              if (ec) return done(std::unexpected(tls_handshake_error(ec, stream_.native_handle())));
                              done({});
                            });
                      });
  }
  void async_read_some(std::span<char> buffer, IoHandler done) override {
    stream_.async_read_some(net::buffer(buffer.data(), buffer.size()), std::move(done));
  }
  void async_write(std::span<const std::span<const char>> pieces, IoHandler done) override {
    std::size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    // Each piece is a TLS record and a socket write of its own: small pieces
    // go out together instead, large ones as they are.
    if (pieces.size() == 1 || total > kCoalesceUpTo)
      return net::async_write(stream_, gather(buffers_, pieces), std::move(done));
    staging_.clear();
    for (auto piece : pieces) staging_.append(piece.data(), piece.size());
    net::async_write(stream_, net::buffer(staging_), std::move(done));
  }
  void close() override {
    boost::system::error_code ec;
    resolver_.cancel();
    stream_.next_layer().close(ec);
  }

 private:
  static constexpr std::size_t kCoalesceUpTo = 16 * 1024;  // one TLS record

  std::shared_ptr<ssl::context> ctx_;
  tcp::resolver resolver_;
  ssl::stream<tcp::socket> stream_;
  StreamOptions options_;
  std::vector<net::const_buffer> buffers_;
  std::string staging_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> make_tls_stream(net::io_context& io, const StreamOptions& options) {
  auto ctx = ZV_TRY_CTX(make_tls_context(options.tls), "configure TLS");
  return std::make_unique<TlsStream>(io, std::move(ctx), options);
}

}  // namespace zorvik_core::mqtt::detail
