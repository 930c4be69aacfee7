#pragma once
// The status watcher: the app's heartbeat. One thread for the life of the
// app; each turn restarts into a replaced app, refreshes the helper status,
// tells the screen host its standing, runs the grant watch, publishes,
// decides on the first turn whether to show the window, remembers whether
// the window is open, now and then refreshes the coding agents, and waits
// 2 s or 5 s on the refresh channel. Every wait goes through the app's clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/markers.hpp"
#include "lumbra_app/refresh.hpp"
#include "lumbra_app/shell.hpp"
#include "lumbra_app/start.hpp"

namespace zorvik::desktop {

// Writes the window-open marker with the current Unix time, or removes it;
// failures are ignored. A link in the marker's place is not followed.
void note_window(const Clock& clock, const std::filesystem::path& marker, bool visible);
// The marker exists, holds a time not after now, and now is at most 90 s
// after it.
bool window_recently_open(const Clock& clock, const std::filesystem::path& marker);

// The line written before restarting into a newer app.
inline constexpr std::string_view kRestartLine = "zorvik-lumbra-desktop: a newer app is in place; restarting into it\n";

// The wait after a turn: 2 s while the agent runs and the cloud is still
// unknown without an auth reason on an installed Mac, else 5 s.
std::chrono::milliseconds turn_wait(const std::optional<Status>& status);

class StatusWatcher {
 public:
  struct Options {
    // The executable's path taken at start and its identity then.
    std::optional<std::filesystem::path> executable;
    std::optional<FileIdentity> identity;
    std::filesystem::path window_marker = marker_path("window-open");
    // Whether the mock screen setting is present.
    bool mock_screen = false;
    // The screen host's standing and the grant watch; nothing until set.
    std::function<void(bool wanted)> want_screen;
    std::function<void()> watch_grants;
    // Ends this process into the app now at `executable`; returns only
    // when that failed.
    std::function<void(const std::filesystem::path& executable)> restart;
  };

  StatusWatcher(const Lumbra& app, Shell& shell, Options options);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  // Gives the app the refresh channel and starts the thread.
  void start();
  // Ends the thread after its current step.
  void stop();

  // One turn without its wait, and the wait it asks for; the turn number
  // then goes up by one. For the thread and tests.
  std::chrono::milliseconds turn();
  // The turn's status part: the helper's `status` stored, the screen
  // host's standing, the grant watch, the publish.
  void refresh_and_publish();
  std::uint64_t turns() const { return turn_.load(); }
  const std::shared_ptr<RefreshChannel>& channel() const { return channel_; }

 private:
  void replace_if_newer();
  void refresh_status();
  void first_turn();
  bool pairing_running() const;

  const Lumbra& app_;
  Shell& shell_;
  Options options_;
  std::shared_ptr<RefreshChannel> channel_ = std::make_shared<RefreshChannel>();
  bool recently_open_ = false;
  bool first_ = true;
  std::atomic<std::uint64_t> turn_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zorvik::desktop
