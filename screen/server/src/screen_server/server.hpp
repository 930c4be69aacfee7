#pragma once
// The screen host's local socket server, one instance per socket
// (nodes/lumbra-gui/g.sock, nodes/lumbra-rtc/r.sock): it owns the socket
// file, serves at most eight connections at a time to peers of its own user,
// reads exactly one line per connection, hands the JSON object to its
// owner's handler and writes that handler's one reply. It writes no text of
// its own: a connection it refuses is closed without a byte.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/workers.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// The longest request line, its line feed excluded, and the time from the
// worker's start within which it must have arrived.
inline constexpr std::size_t kRTCRequestMaxBytes = 65536;
inline constexpr std::chrono::seconds kRTCRequestDeadline{5};
// Connections in service (reading, handling, replying) at one time.
inline constexpr std::ptrdiff_t kRTCClients = 8;

// A frame reply: BGRA rows, packed, sent after a 12-byte header of width,
// height and byte count, each a big-endian 32-bit integer. The bytes are
// written from the holder's buffer, which `owner` keeps alive until then.
struct RTCFrameReply {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

// The one reply of a connection: a JSON object sent as compact text with no
// line end, or a frame.
class RTCResponse {
 public:
  static RTCResponse json(Json object);
  static RTCResponse frame(std::uint32_t width, std::uint32_t height,
                           std::shared_ptr<const std::vector<std::uint8_t>> pixels);
  static RTCResponse frame(RTCFrameReply frame);
  // A header of zeros: no frame handed out.
  static RTCResponse noFrame();

  const std::variant<Json, RTCFrameReply>& value() const { return value_; }

 private:
  explicit RTCResponse(std::variant<Json, RTCFrameReply> value) : value_(std::move(value)) {}
  std::variant<Json, RTCFrameReply> value_;
};

// A request line (its line feed removed) as the server hands it on: a JSON
// object read strictly; none for anything else, which closes the connection
// unanswered.
std::optional<Json> rtcRequestObject(std::string_view line);

class RTCConnection;

// Sends the reply of one connection and closes it: once, from any thread,
// now or later. Copies share the connection; when the last copy goes
// without a reply, the connection closes without a byte.
class RTCReply {
 public:
  explicit RTCReply(std::shared_ptr<RTCConnection> connection) : connection_(std::move(connection)) {}
  void operator()(const RTCResponse& response) const;

 private:
  std::shared_ptr<RTCConnection> connection_;
};

// The owner's handler: the request object and the means to answer it.
using RTCHandler = std::function<void(Json request, RTCReply reply)>;

class RTCServer {
 public:
  // What its connections still to be answered keep of a server that may be
  // gone by then.
  struct Shared;

  // The socket at `url` for the install root `root` (where the agent slots
  // lie), listening but not accepting. Refusals: "RTC socket path too
  // long." (104 bytes or more), "Unsafe RTC socket." (something there that
  // is not this user's socket; this user's socket left behind is removed),
  // "RTC socket unavailable.", "RTC socket could not be opened.".
  static RTCResult<std::shared_ptr<RTCServer>> init(std::filesystem::path url, std::filesystem::path root);

  RTCServer(const RTCServer&) = delete;
  RTCServer& operator=(const RTCServer&) = delete;
  // stop(), then waits for the workers still reading (at most the 5 s
  // deadline each); replies still to come are sent when they come.
  ~RTCServer();

  // Set by the owner before start(); replaced or cleared only by it.
  void setHandle(RTCHandler handle);
  // Begins accepting on the server's own thread and returns at once.
  void start();
  // Closes the listener and removes the socket file (only while it is still
  // this server's); connections in service are served to their end. Any
  // thread, any number of times.
  void stop();

  const std::filesystem::path& url() const { return url_; }

 private:
  RTCServer(std::filesystem::path url, std::shared_ptr<Shared> shared, UniqueFd listener, dev_t dev, ino_t ino);
  void acceptLoop();

  std::filesystem::path url_;
  std::shared_ptr<Shared> shared_;
  std::mutex lock_;    // guards listener_
  UniqueFd listener_;  // closed (-1) once stopped
  // The socket file as bound, so that stop() removes only its own.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  UniqueFd wake_;  // an eventfd that ends the accept loop
  std::mutex thread_lock_;
  std::jthread acceptor_;
  TaskThreads workers_;
};

}  // namespace zorvik::screen
