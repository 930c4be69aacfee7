#pragma once
// Pieces the Asio-based client streams share (included by their sources only).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::transport::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Resolves `host` and connects `socket` to the first address that answers,
// with Nagle's delay off (the messages are small and latency-bound).
// `resolved`, when given, runs between the two steps.
void async_connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const std::string& host, std::uint16_t port,
                       std::function<void(zorvik::Status)> done, std::function<void()> resolved = {});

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

}  // namespace zorvik_core::transport::detail
