#pragma once
// Shared pieces of the Asio-based byte streams (included by their sources only).

#include <boost/asio/write.hpp>

#include "transport/mqtt/byte_stream.hpp"
#include "transport/socket_parts.hpp"
#include "transport/tls_client.hpp"

namespace zorvik_core::mqtt::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

using transport::make_tls_context;
using transport::prepare_tls_session;
using transport::tls_handshake_error;
using transport::detail::async_connect_tcp;
using transport::detail::BufferList;
using transport::detail::gather;

std::unique_ptr<ByteStream> make_tcp_stream(net::io_context& io, const StreamOptions& options);
zorvik::Result<std::unique_ptr<ByteStream>> make_tls_stream(net::io_context& io, const StreamOptions& options);
zorvik::Result<std::unique_ptr<ByteStream>> make_websocket_stream(net::io_context& io, const StreamOptions& options);

}  // namespace zorvik_core::mqtt::detail
