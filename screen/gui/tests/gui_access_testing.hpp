#pragma once
// What the GUI access tests share: an install root of the test user with
// the helper's read policy, the GUI policy file and socket as the controller
// leaves them, and one request on g.sock while the test's io_context serves
// it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "screen_gui/access_controller.hpp"
#include "screen_state/files.hpp"
#include "screen_state/read_policy.hpp"
#include "server_testing.hpp"
#include "testing/env.hpp"

namespace zorvik::screen::gui_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This process as the test user while `as` lives, after `dir` (made by
// root) was given to that user; false when the test users are not there.
inline bool becomeTestUser(std::optional<server_testing::AsTestUser>& as, const fs::path& dir) {
  if (!server_testing::users_available()) return false;
  const auto user = *server_testing::user("zorvik-test");
  if (::chown(dir.c_str(), user.uid, user.gid) != 0) return false;
  as.emplace(user);
  return true;
}

// The helper's read policy as it writes it (compact, keys sorted).
inline std::string readPolicy(const std::string& binding = "bind-1", bool approved = true) {
  return R"({"approvedRoots":["/srv"],"bindingId":")" + binding + R"(","readApproved":)" +
         (approved ? "true" : "false") + R"(,"schema":1})";
}

// An install root with its config folder, both owner-only, of whoever runs
// the test at the time it is made.
class GUIRoot {
 public:
  GUIRoot() {
    fs::create_directories(config());
    ::chmod(path().c_str(), 0700);
    ::chmod(config().c_str(), 0700);
  }
  fs::path path() const { return dir_ / "root"; }
  fs::path config() const { return path() / "config"; }
  fs::path socket() const { return path() / "nodes/lumbra-gui/g.sock"; }
  fs::path policy() const { return config() / kGUIPolicyName; }

  // Replaces a file under the root with `bytes` and `mode`.
  void put(const fs::path& file, const std::string& bytes, mode_t mode = 0600) const {
    fs::remove(file);
    dir_.write(fs::relative(file, dir_.path()).string(), bytes);
    ::chmod(file.c_str(), mode);
  }
  void enrol(const std::string& binding = "bind-1", bool approved = true) const {
    put(config() / kReadPolicyName, readPolicy(binding, approved));
  }

  bool socketOpen() const {
    struct stat st {};
    return ::lstat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  Json policyFile() const {
    auto bytes = rtcSecureRead(policy(), 65536);
    return bytes ? Json::parse(*bytes) : Json();
  }

 private:
  zorvik::testing::TempDir dir_;
};

// Rewrites the simulated platform's scenario so that its reader sees a new
// file however quickly it follows the last one: each write gets a
// modification time of its own.
inline void writeScenario(const fs::path& file, const Json& scenario) {
  static std::int64_t written = 1'000'000'000;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << scenario.dump();
  }
  const timespec times[2] = {{written, 0}, {written, 0}};
  ++written;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Sends one request line on g.sock and gives the reply, running `io` (the
// controller's main thread) until it came.
inline std::string ask(boost::asio::io_context& io, const fs::path& socket, const std::string& line) {
  auto reply =
      std::async(std::launch::async, [socket, line] { return server_testing::exchange(socket, line + "\n").bytes; });
  if (io.stopped()) io.restart();
  auto work = boost::asio::make_work_guard(io);
  while (reply.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  return reply.get();
}

}  // namespace zorvik::screen::gui_testing
