#include "transport/socket_parts.hpp"

#include <fmt/format.h>

namespace zorvik_core::transport::detail {

void async_connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const std::string& host, std::uint16_t port,
                       std::function<void(zorvik::Status)> done, std::function<void()> resolved) {
  resolver.async_resolve(
      host, std::to_string(port),
      [&socket, host, port, done = std::move(done), resolved = std::move(resolved)](
          boost::system::error_code ec, tcp::resolver::results_type results) mutable {
        if (ec) return done(std::unexpected(zorvik::Error::from_code(fmt::format("resolve {}", host), ec)));
        if (resolved) resolved();
        net::async_connect(
            socket, results,
            [&socket, host, port, done = std::move(done)](boost::system::error_code connect_ec, const tcp::endpoint&) {
              if (connect_ec)
                return done(
                    std::unexpected(zorvik::Error::from_code(fmt::format("connect to {}:{}", host, port), connect_ec)));
              boost::system::error_code option_ec;  // Nagle stays on if this fails
              socket.set_option(tcp::no_delay(true), option_ec);
              done({});
            });
      });
}

}  // namespace zorvik_core::transport::detail
