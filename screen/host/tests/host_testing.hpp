#pragma once
// What the host's in-process tests share: one command applied as the input
// thread hands it over, to its end (the share's work on its workers
// included), and what it left ready.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

#include "screen_host/host.hpp"

namespace zorvik::screen::host_testing {

// Runs `work` on `io` to its end, then what it left ready, such as the
// report of a change.
inline void finish(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
  io.poll();
}

inline void apply(boost::asio::io_context& io, ScreenHost& host, ScreenCommand command) {
  finish(io, host.apply(std::move(command)));
}

inline void apply(boost::asio::io_context& io, ScreenHost& host, ScreenCommand::Kind kind) {
  ScreenCommand command;
  command.kind = kind;
  apply(io, host, std::move(command));
}

}  // namespace zorvik::screen::host_testing
