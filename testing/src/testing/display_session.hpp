#pragma once
// A private graphical session for tests: Xvfb on a free display and a session
// bus of its own, both open to the test process and to the unprivileged test
// user, with the environment a child needs to use them and a PNG of the
// screen on request. Everything it started ends with it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"

namespace zorvik::testing {

struct DisplaySessionOptions {
  // The screen, in pixels.
  int width = 1280;
  int height = 800;
  // Two monitors side by side, the screen's left and right halves, set with
  // `xrandr --setmonitor`; otherwise the screen is one monitor.
  bool second_monitor = false;
  // Users besides the test process's own that the bus admits and that get a
  // child environment; a user that does not exist is left out.
  std::vector<std::string> users{"zorvik-test"};
  std::chrono::milliseconds start_timeout{30000};
  // openbox as the EWMH window manager, started after the display and
  // waited for until it owns WM_S0 and names its check window.
  bool window_manager = false;
  // The accessibility bus (at-spi2-core's bus launcher, which then owns
  // org.a11y.Bus on the session bus and sets the root window's AT_SPI_BUS),
  // run as `accessibility_user` (the test process's own user when that one
  // does not exist), so that toolkits and accessibility clients of that
  // user, and root, reach it.
  bool accessibility_bus = false;
  std::string accessibility_user = "zorvik-test";
};

// Xvfb and dbus-daemon are killed if the thread that started them exits, so
// start the session from the test's own thread, not from a short-lived one.
class DisplaySession {
 public:
  // Variables for a child, in the form RunOptions::env and
  // BackgroundProcess::Options::env take (nullopt unsets).
  using Env = std::map<std::string, std::optional<std::string>>;

  // Starts the display and the bus and returns once both accept clients.
  static Result<std::unique_ptr<DisplaySession>> start(DisplaySessionOptions options = {});
  // Ends everything still running and waits for it.
  ~DisplaySession();
  DisplaySession(const DisplaySession&) = delete;
  DisplaySession& operator=(const DisplaySession&) = delete;

  // Ends the display and the bus (SIGTERM to their process groups, SIGKILL
  // after a grace period) and waits until no process of either is left.
  Status stop();

  // ":N".
  const std::string& display() const { return display_; }
  // The bus's address for DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return bus_address_; }
  int width() const { return options_.width; }
  int height() const { return options_.height; }

  // DISPLAY, DBUS_SESSION_BUS_ADDRESS, and an XDG_RUNTIME_DIR and TMPDIR of
  // the user's own (0700) for a child running as the test process's user,
  // or as one of the options' users (an error for any other user). Variables
  // that would lead a toolkit elsewhere (WAYLAND_DISPLAY, XAUTHORITY) are unset.
  Env child_env() const;
  Result<Env> child_env_for(const std::string& user) const;

  // Makes the screen two monitors (see DisplaySessionOptions::second_monitor)
  // on a session started with one.
  Status add_second_monitor();

  // Writes a PNG of the whole screen (without the pointer) to `png`,
  // through gst-launch-1.0's ximagesrc and pngenc.
  Status screenshot(const fs::path& png) const;

  // The window manager's process id while it runs.
  std::optional<pid_t> window_manager_pid() const;

  // The accessibility bus's address (empty without one), for
  // AT_SPI_BUS_ADDRESS.
  const std::string& accessibility_address() const { return accessibility_address_; }

  // The process ids of the X server, of the bus, of the window manager and
  // of the accessibility bus launcher while they run; each leads a process
  // group of its own.
  std::vector<pid_t> pids() const;

 private:
  explicit DisplaySession(DisplaySessionOptions options);
  Status launch();
  Status make_user_dirs(const std::string& user, uid_t uid, gid_t gid);
  Status start_window_manager();
  Status start_accessibility_bus();

  DisplaySessionOptions options_;
  TempDir dir_;
  std::string display_;
  std::string bus_address_;
  // Each user's name with its runtime and temporary folders.
  std::map<std::string, std::pair<fs::path, fs::path>> user_dirs_;
  std::string own_user_;
  std::unique_ptr<BackgroundProcess> xvfb_;
  std::unique_ptr<BackgroundProcess> bus_;
  std::unique_ptr<BackgroundProcess> window_manager_;
  std::unique_ptr<BackgroundProcess> accessibility_bus_;
  std::string accessibility_address_;
};

}  // namespace zorvik::testing
