#include "testing/display_session.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "testing/eventually.hpp"

// Xlib after the project's headers: it defines Status as a macro, which
// the project's own Status type needs gone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace zorvik::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* xvfb_program = "/usr/bin/Xvfb";
constexpr const char* bus_program = "/usr/bin/dbus-daemon";
constexpr const char* xrandr_program = "/usr/bin/xrandr";
constexpr const char* gst_launch_program = "/usr/bin/gst-launch-1.0";
constexpr const char* openbox_program = "/usr/bin/openbox";
constexpr const char* accessibility_launcher_program = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* dbus_send_program = "/usr/bin/dbus-send";

std::string tail(const std::string& text, std::size_t max = 2000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// The first line a server printed once ready; none before it ends with a line feed.
std::optional<std::string> ready_line(const BackgroundProcess& p) {
  const std::string out = p.out();
  const auto end = out.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return out.substr(0, end);
}

// Processes, zombies aside, of the process group `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read from its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Ends a server that leads its own process group and waits until nothing of
// the group is left.
Status end_group(std::unique_ptr<BackgroundProcess>& p, const std::string& what) {
  if (!p) return {};
  const pid_t pgid = p->pid();
  p->signal(SIGTERM);
  if (!p->wait_exit(5s)) {
    p->signal(SIGKILL);
    if (!p->wait_exit(5s)) return fail(fmt::format("{} (pid {}) did not end", what, pgid));
  }
  // Whatever the server started and left behind.
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH)
    return fail(Error::from_errno(fmt::format("kill the process group of {}", what), errno));
  const bool gone = eventually([&] { return group_members(pgid).empty(); }, 5s);
  p.reset();
  if (!gone) return fail(fmt::format("processes of {}'s group {} are still running", what, pgid));
  return {};
}

// Millimetres for `pixels` at the 96 dots per inch Xvfb reports.
int millimetres(int pixels) {
  return static_cast<int>(std::lround(pixels * 25.4 / 96.0));
}

std::string monitor_geometry(int x, int width, int height) {
  return fmt::format("{}/{}x{}/{}+{}+0", width, millimetres(width), height, millimetres(height), x);
}

std::string bus_config(const fs::path& socket, const std::vector<std::string>& users) {
  std::string allow;
  for (const auto& user : users) allow += fmt::format("    <allow user=\"{}\"/>\n", user);
  // A bus admits only the user it runs as unless told otherwise; the rest
  // is the usual session bus policy, without service activation.
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
{}    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     socket.string(), allow);
}

}  // namespace

DisplaySession::DisplaySession(DisplaySessionOptions options) : options_(std::move(options)) {}

DisplaySession::~DisplaySession() {
  (void)stop();
}

Result<std::unique_ptr<DisplaySession>> DisplaySession::start(DisplaySessionOptions options) {
  if (options.width < 2 || options.height < 1) return fail("start the display session: the screen is too small");
  std::unique_ptr<DisplaySession> session(new DisplaySession(std::move(options)));
  auto launched = session->launch();
  if (!launched) {
    (void)session->stop();
    return fail(std::move(launched.error()).context("start the display session"));
  }
  return session;
}

Status DisplaySession::make_user_dirs(const std::string& user, uid_t uid, gid_t gid) {
  std::pair<fs::path, fs::path> dirs{dir_ / ("run-" + user), dir_ / ("tmp-" + user)};
  for (const fs::path& d : {dirs.first, dirs.second}) {
    if (::mkdir(d.c_str(), 0700) != 0) return fail(Error::from_errno("mkdir " + d.string(), errno));
    if (::chown(d.c_str(), uid, gid) != 0) return fail(Error::from_errno("chown " + d.string(), errno));
  }
  user_dirs_[user] = std::move(dirs);
  return {};
}

Status DisplaySession::launch() {
  // Other users reach their own folders and the bus's socket below this one.
  if (::chmod(dir_.path().c_str(), 0711) != 0) return fail(Error::from_errno("chmod " + dir_.path().string(), errno));
  const passwd* self = ::getpwuid(::geteuid());
  if (self == nullptr) return fail("the test process's user has no name");
  own_user_ = self->pw_name;
  ZV_TRY(make_user_dirs(own_user_, self->pw_uid, self->pw_gid));
  std::vector<std::string> admitted{own_user_};
  for (const auto& user : options_.users) {
    if (user_dirs_.contains(user)) continue;
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) continue;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    ZV_TRY(make_user_dirs(user, uid, gid));
    admitted.push_back(user);
  }
  const fs::path bus_dir = dir_ / "bus";
  if (::mkdir(bus_dir.c_str(), 0755) != 0) return fail(Error::from_errno("mkdir " + bus_dir.string(), errno));
  const fs::path config = dir_ / "bus.conf";
  ZV_TRY(write_file_atomic(config, bus_config(bus_dir / "socket", admitted), 0644));

  // Both start at once: the bus is ready long before the X server.
  // -displayfd picks a free display and prints its number once it accepts
  // clients; -noreset keeps monitors set by a client that disconnected.
  xvfb_ = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
      .args = {xvfb_program, "-displayfd", "1", "-screen", "0",
               fmt::format("{}x{}x24", options_.width, options_.height), "-nolisten", "tcp", "-noreset"},
      .out = dir_ / "xvfb.out",
      .err = dir_ / "xvfb.err",
      .own_process_group = true});
  bus_ = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
      .args = {bus_program, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"},
      .out = dir_ / "bus.out",
      .err = dir_ / "bus.err",
      .own_process_group = true});

  std::optional<std::string> display, address;
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (!display || !address) {
    if (!display) display = ready_line(*xvfb_);
    if (!address) address = ready_line(*bus_);
    if (!display && !xvfb_->running()) return fail(Error("Xvfb exited while starting").caused_by(tail(xvfb_->err())));
    if (!address && !bus_->running())
      return fail(Error("dbus-daemon exited while starting").caused_by(tail(bus_->err())));
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!display) return fail(Error("Xvfb did not accept clients in time").caused_by(tail(xvfb_->err())));
      return fail(Error("dbus-daemon did not accept clients in time").caused_by(tail(bus_->err())));
    }
    if (!display || !address) std::this_thread::sleep_for(2ms);
  }
  display_ = ":" + *display;
  bus_address_ = *address;
  if (options_.second_monitor) ZV_TRY(add_second_monitor());
  if (options_.window_manager) ZV_TRY(start_window_manager());
  if (options_.accessibility_bus) ZV_TRY(start_accessibility_bus());
  return {};
}

namespace {

// Whether a window manager owns screen 0's WM_S0 selection and names a
// check window that names itself (as EWMH clients look for it).
bool window_manager_ready(const std::string& display) {
  Display* d = ::XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  bool ready = ::XGetSelectionOwner(d, ::XInternAtom(d, "WM_S0", False)) != None;
  if (ready) {
    const Atom check = ::XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ready = ::XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            type == XA_WINDOW && format == 32 && count == 1;
    if (data != nullptr) ::XFree(data);
  }
  ::XCloseDisplay(d);
  return ready;
}

}  // namespace

Status DisplaySession::start_window_manager() {
  // Its configuration and cache stay in the session's folder.
  const fs::path home = dir_ / "window-manager";
  if (::mkdir(home.c_str(), 0700) != 0) return fail(Error::from_errno("mkdir " + home.string(), errno));
  BackgroundProcess::Options o{.args = {openbox_program, "--sm-disable"},
                               .out = dir_ / "openbox.out",
                               .err = dir_ / "openbox.err",
                               .own_process_group = true};
  o.env = child_env();
  o.env["HOME"] = home.string();
  o.env["XDG_CONFIG_HOME"] = (home / "config").string();
  o.env["XDG_CACHE_HOME"] = (home / "cache").string();
  window_manager_ = std::make_unique<BackgroundProcess>(std::move(o));
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (!window_manager_ready(display_)) {
    if (!window_manager_->running())
      return fail(Error("openbox exited while starting").caused_by(tail(window_manager_->err())));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error("openbox did not take the screen in time").caused_by(tail(window_manager_->err())));
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

std::optional<pid_t> DisplaySession::window_manager_pid() const {
  if (!window_manager_) return std::nullopt;
  return window_manager_->pid();
}

Status DisplaySession::start_accessibility_bus() {
  const std::string user = user_dirs_.contains(options_.accessibility_user) ? options_.accessibility_user : own_user_;
  Env env = ZV_TRY(child_env_for(user));
  // No settings daemon here: the launcher's settings stay in memory.
  env["GSETTINGS_BACKEND"] = "memory";
  std::vector<std::string> args;
  if (user != own_user_) args = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
  args.insert(args.end(), {accessibility_launcher_program, "--launch-immediately", "--a11y=1"});
  accessibility_bus_ = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
      .args = args, .env = env, .out = dir_ / "a11y.out", .err = dir_ / "a11y.err", .own_process_group = true});
  // The launcher owns org.a11y.Bus once its bus accepts clients; the
  // session bus has no activation, so the name's answer is the launcher's own.
  const std::vector<std::string> ask = {dbus_send_program,     "--session",     "--print-reply",
                                        "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"};
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  for (;;) {
    const auto r = run_process({.args = ask, .env = child_env(), .timeout_ms = 15000});
    const auto quote = r.out.find('"');
    if (r.status == 0 && quote != std::string::npos) {
      const auto end = r.out.find('"', quote + 1);
      accessibility_address_ = r.out.substr(quote + 1, end - quote - 1);
      if (!accessibility_address_.empty()) return {};
    }
    if (!accessibility_bus_->running())
      return fail(
          Error("the accessibility bus launcher exited while starting").caused_by(tail(accessibility_bus_->err())));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(
          Error("the accessibility bus did not start in time").caused_by(tail(accessibility_bus_->err() + r.err)));
    std::this_thread::sleep_for(10ms);
  }
}

Status DisplaySession::stop() {
  auto accessibility = end_group(accessibility_bus_, "the accessibility bus launcher");
  auto window_manager = end_group(window_manager_, "openbox");
  auto bus = end_group(bus_, "dbus-daemon");
  auto xvfb = end_group(xvfb_, "Xvfb");
  if (!accessibility) return accessibility;
  if (!window_manager) return window_manager;
  if (!bus) return bus;
  return xvfb;
}

DisplaySession::Env DisplaySession::child_env() const {
  return *child_env_for(own_user_);
}

Result<DisplaySession::Env> DisplaySession::child_env_for(const std::string& user) const {
  const auto dirs = user_dirs_.find(user);
  if (dirs == user_dirs_.end()) return fail(fmt::format("the display session does not admit the user {}", user));
  return Env{{"DISPLAY", display_},
             {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
             {"XDG_RUNTIME_DIR", dirs->second.first.string()},
             {"TMPDIR", dirs->second.second.string()},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"XAUTHORITY", std::nullopt}};
}

Status DisplaySession::add_second_monitor() {
  const int left = options_.width / 2;
  const int right = options_.width - left;
  // A monitor that names the server's one output takes the place of the
  // automatic monitor that covered the whole screen.
  for (const auto& args : {std::vector<std::string>{xrandr_program, "--setmonitor", "first",
                                                    monitor_geometry(0, left, options_.height), "screen"},
                           std::vector<std::string>{xrandr_program, "--setmonitor", "second",
                                                    monitor_geometry(left, right, options_.height), "none"}}) {
    const auto r = run_process({.args = args, .env = child_env(), .timeout_ms = 15000});
    if (r.status != 0)
      return fail(
          Error(fmt::format("xrandr --setmonitor {} failed with status {}", args[2], r.status)).caused_by(tail(r.err)));
  }
  return {};
}

Status DisplaySession::screenshot(const fs::path& png) const {
  const auto r = run_process({.args = {gst_launch_program, "-q", "ximagesrc", "display-name=" + display_,
                                       "use-damage=false", "show-pointer=false", "num-buffers=1", "!", "videoconvert",
                                       "!", "pngenc", "!", "filesink", "location=\"" + png.string() + "\""},
                              .env = child_env(),
                              .timeout_ms = 30000});
  if (r.status != 0)
    return fail(Error(fmt::format("gst-launch-1.0 failed with status {}", r.status)).caused_by(tail(r.err + r.out)));
  if (!read_all(png).starts_with("\x89PNG\r\n\x1a\n")) return fail("gst-launch-1.0 wrote no PNG to " + png.string());
  return {};
}

std::vector<pid_t> DisplaySession::pids() const {
  std::vector<pid_t> out;
  if (xvfb_) out.push_back(xvfb_->pid());
  if (bus_) out.push_back(bus_->pid());
  if (window_manager_) out.push_back(window_manager_->pid());
  if (accessibility_bus_) out.push_back(accessibility_bus_->pid());
  return out;
}

}  // namespace zorvik::testing
