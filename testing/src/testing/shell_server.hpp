#pragma once
// The other end of the desktop app's headless shell, for tests: a plain
// WebSocket endpoint on 127.0.0.1 that takes the app's connection, keeps
// every JSON message it sends, and sends the test's messages to it. One
// connection at a time; a new one replaces the old. Beast stays in the .cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvik::testing {

class ShellServer {
 public:
  static Result<std::unique_ptr<ShellServer>> start();
  ~ShellServer();
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  std::uint16_t port() const;
  // Every message received, in order, over every connection.
  std::vector<zorvik::Json> messages() const;
  // The first message from index `from` on that `match` takes, waiting up
  // to `limit` for it.
  std::optional<zorvik::Json> wait_for(const std::function<bool(const zorvik::Json&)>& match, std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Whether a connection is open, waiting up to `limit` for it to be `open`.
  bool wait_connected(bool open, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // To the open connection; dropped when there is none.
  void send(const zorvik::Json& message);
  // Closes the open connection.
  void disconnect();

  struct State;

 private:
  explicit ShellServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorvik::testing
