#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>

#include "transport/mqtt/stream_detail.hpp"

namespace zorvik_core::mqtt {

namespace detail {

namespace {

class TcpStream final : public ByteStream {
 public:
  TcpStream(net::io_context& io, StreamOptions options) : resolver_(io), socket_(io), options_(std::move(options)) {}

  void async_open(OpenHandler done) override {
    async_connect_tcp(resolver_, socket_, options_.host, options_.port, std::move(done));
  }
  void async_read_some(std::span<char> buffer, IoHandler done) override {
    socket_.async_read_some(net::buffer(buffer.data(), buffer.size()), std::move(done));
  }
  void async_write(std::span<const std::span<const char>> pieces, IoHandler done) override {
    net::async_write(socket_, gather(buffers_, pieces), std::move(done));
  }
  std::size_t write_now(std::span<const std::span<const char>> pieces, std::error_code& ec) override {
    boost::system::error_code bec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, bec);
    std::size_t n = bec ? 0 : socket_.write_some(gather(buffers_, pieces), bec);
    if (bec == net::error::would_block || bec == net::error::try_again) bec.clear();
    ec = bec;
    return n;
  }
  void close() override {
    boost::system::error_code ec;
    resolver_.cancel();
    socket_.close(ec);
  }

 private:
  tcp::resolver resolver_;
  tcp::socket socket_;
  StreamOptions options_;
  std::vector<net::const_buffer> buffers_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(net::io_context& io, const StreamOptions& options) {
  return std::make_unique<TcpStream>(io, options);
}

}  // namespace detail

bool is_end_of_stream(const std::error_code& ec) {
  return ec == std::error_code(boost::system::error_code(boost::asio::error::eof)) ||
         ec == std::error_code(boost::system::error_code(boost::asio::ssl::error::stream_truncated));
}

zorvik::Result<std::unique_ptr<ByteStream>> make_stream(boost::asio::io_context& io, const StreamOptions& options) {
  if (options.host.empty()) return zorvik::fail("mqtt broker host is empty");
  switch (options.kind) {
    case StreamKind::tcp:
      return detail::make_tcp_stream(io, options);
    case StreamKind::tls:
      return detail::make_tls_stream(io, options);
    case StreamKind::websocket:
    case StreamKind::secure_websocket:
      return detail::make_websocket_stream(io, options);
  }
  return zorvik::fail("unknown stream kind");
}

}  // namespace zorvik_core::mqtt
