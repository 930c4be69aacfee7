#pragma once
// What the host's in-process tests share: one command applied as the input
// thread hands it over, run until it waits for nothing more.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "screen_host/host.hpp"

namespace zorvik::screen::host_testing {

inline void apply(boost::asio::io_context& io, ScreenHost& host, ScreenCommand command) {
  boost::asio::co_spawn(io, host.apply(std::move(command)), boost::asio::detached);
  io.poll();
  io.restart();
}

inline void apply(boost::asio::io_context& io, ScreenHost& host, ScreenCommand::Kind kind) {
  ScreenCommand command;
  command.kind = kind;
  apply(io, host, std::move(command));
}

}  // namespace zorvik::screen::host_testing
