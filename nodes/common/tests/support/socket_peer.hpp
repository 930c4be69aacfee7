#pragma once
// Runs zorvik-socket-peer (tests/socket_peer/socket_peer.cpp) beside a test:
// a local peer on a real Unix-domain socket that answers each request line
// as a script says and records what it received.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"

namespace nodes_testing {

class SocketPeer {
 public:
  struct Options {
    std::filesystem::path socket;
    zorvik::Json script = zorvik::Json::array();  // the rules, see socket_peer.cpp
    std::optional<std::string> user;              // drop to this user before binding
    bool any_peer = false;                        // serve peers of any user
  };

  // Starts the peer and returns once it listens (throws when it does not).
  explicit SocketPeer(Options options) : options_(std::move(options)) {
    const auto script = dir_.write("script.json", options_.script.dump());
    std::vector<std::string> args = {zorvik::testing::bin_path("zorvik-socket-peer").string(),
                                     "--socket",
                                     options_.socket.string(),
                                     "--script",
                                     script.string(),
                                     "--record",
                                     (dir_ / "record").string()};
    if (options_.user) {
      args.push_back("--user");
      args.push_back(*options_.user);
    }
    if (options_.any_peer) args.push_back("--any-peer");
    process_.emplace(
        zorvik::testing::BackgroundProcess::Options{.args = args, .out = dir_ / "out", .err = dir_ / "err"});
    if (!wait_for("ready")) throw std::runtime_error("socket peer did not start: " + process_->err());
  }
  ~SocketPeer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(options_.socket, ec);
  }
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Everything received so far: the request lines, each with its line feed.
  std::string received() const { return zorvik::testing::read_all(dir_ / "record"); }

  // The request lines received so far, without their line feeds.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    const std::string all = received();
    std::size_t at = 0;
    for (auto end = all.find('\n'); end != std::string::npos; end = all.find('\n', at)) {
      lines.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // Waits until the peer reported `event` ("request", "empty", "partial",
  // "rejected uid N") `n` times in all.
  bool wait_for(const std::string& event, std::size_t n = 1) const {
    return process_->wait_for_err(event + "\n", n, std::chrono::seconds(30));
  }

  std::string log() const { return process_->err(); }

 private:
  Options options_;
  zorvik::testing::TempDir dir_;
  std::optional<zorvik::testing::BackgroundProcess> process_;
};

}  // namespace nodes_testing
