#pragma once
// Shared pieces of the Asio-based byte streams (included by their sources only).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "transport/mqtt/byte_stream.hpp"

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace zorvik_core::mqtt::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Resolves `host` and connects `socket` to the first address that answers,
// with Nagle's delay off (MQTT packets are small and latency-bound).
void async_connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const std::string& host, std::uint16_t port,
                       ByteStream::OpenHandler done);

// The pieces of one gather write as an Asio buffer sequence. It refers to
// `list`, which the stream keeps (and reuses) for the length of the write.
struct BufferList {
  using value_type = net::const_buffer;
  using const_iterator = std::vector<net::const_buffer>::const_iterator;
  const std::vector<net::const_buffer>* list;
  const_iterator begin() const { return list->begin(); }
  const_iterator end() const { return list->end(); }
};

inline BufferList gather(std::vector<net::const_buffer>& list, std::span<const std::span<const char>> pieces) {
  list.clear();
  for (auto piece : pieces) list.emplace_back(piece.data(), piece.size());
  return BufferList{&list};
}

zorvik::Result<std::shared_ptr<net::ssl::context>> make_ssl_context(const TlsOptions& tls);

// Sets the server name (SNI) and the name or address the certificate must match.
zorvik::Status prepare_tls_session(ssl_st* ssl, const std::string& host);

// A failed handshake, with the certificate verification result when that was the cause.
zorvik::Error tls_handshake_error(std::error_code ec, ssl_st* ssl);

std::unique_ptr<ByteStream> make_tcp_stream(net::io_context& io, const StreamOptions& options);
zorvik::Result<std::unique_ptr<ByteStream>> make_tls_stream(net::io_context& io, const StreamOptions& options);
zorvik::Result<std::unique_ptr<ByteStream>> make_websocket_stream(net::io_context& io, const StreamOptions& options);

}  // namespace zorvik_core::mqtt::detail
