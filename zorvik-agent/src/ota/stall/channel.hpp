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

// Replaces any file at `socket_path`, creates its missing folders, binds and
// starts the accept thread, which runs until `stop` is set (it notices within
// about 20 ms). Readers are not stopped by the flag: each ends with its
// connection. Errors: the folder, the bind or the listener set-up.
zorvik::Result<std::thread> spawn_server(const std::filesystem::path& socket_path,
                                         std::shared_ptr<std::atomic<bool>> stop, LineHandler on_line);

}  // namespace zorvik_agent::ota::stall::channel
