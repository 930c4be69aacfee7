#pragma once
// The step status socket's server: a Unix stream listener that hands every
// line a step process writes to a handler. It knows nothing of the lines'
// format.
//
// The socket's folder is created owner-only (0700) and the socket is 0600.
// A peer running as another user is closed at once, as is a connection
// beyond kMaxConnections open at a time. A connection whose line grows past
// kMaxLineBytes, or whose bytes are not UTF-8, is closed; the others go on.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace zorvik_agent::ota::stall::channel {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxConnections = 16;

// Called from a connection's reader thread with each line, its line feed
// (and a carriage return before it) removed; a last line without a line feed
// is delivered when the peer closes. Readers of different connections call
// it concurrently.
using LineHandler = std::function<void(std::string_view line)>;

// The running server: its accept thread and a reader thread per connection,
// all owned here and joined by `stop`.
class Server {
 public:
  struct State;
  Server(std::shared_ptr<State> state, std::jthread accept);
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the stop flag and waits for the accept thread. Open connections
  // are still read.
  void stop_accepting();
  // Stops accepting, shuts every open connection down, which wakes a reader
  // blocked in a read, and joins every reader.
  void stop();

 private:
  std::shared_ptr<State> state_;
  std::jthread accept_;
};

// Replaces any file at `socket_path`, creates its missing folders, binds and
// starts the accept thread, which runs until `stop` is set (it notices within
// about 20 ms). Readers are not stopped by the flag: each ends with its
// connection, or with the server's `stop`. Errors: the folder, the bind or
// the listener set-up.
zorvik::Result<std::unique_ptr<Server>> spawn_server(const std::filesystem::path& socket_path,
                                                     std::shared_ptr<std::atomic<bool>> stop, LineHandler on_line);

}  // namespace zorvik_agent::ota::stall::channel
