#include "screen_platform/x11/x11_workspace.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "screen_platform/x11/x11_capture.hpp"
#include "screen_platform/x11/x11_properties.hpp"
#include "screen_platform/x11/x11_windows.hpp"

// Xlib after the project's headers: it defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zorvik::screen {

namespace {

// The boot time, read once: the kernel derives it from the wall clock, so a
// later read may differ by a second, which would make every process look
// relaunched.
std::optional<long long> boot_time(const std::string& proc) {
  static std::mutex mu;
  static std::map<std::string, long long> seen;
  std::lock_guard lock(mu);
  if (auto it = seen.find(proc); it != seen.end()) return it->second;
  std::ifstream in(proc + "/stat");
  std::string line;
  while (std::getline(in, line)) {
    long long btime = 0;
    if (std::sscanf(line.c_str(), "btime %lld", &btime) == 1) return seen[proc] = btime;
  }
  return std::nullopt;
}

CaptureRect points(const X11Rect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

// A managed normal window that names its process: what makes a process an
// application.
bool application_window(const X11WindowInfo& w) {
  return w.managed && w.normal && w.layer == 0 && w.pid.has_value();
}

class X11Workspace final : public ScreenWorkspace {
 public:
  std::vector<WorkspaceApplication> applications() override {
    auto connection = X11Connection::open("");
    if (!connection) return {};
    auto windows = list_windows((*connection)->get());
    if (!windows) return {};
    // Bottom of the stack first, so that the order stays with the windows'
    // age rather than with whichever is raised.
    std::vector<WorkspaceApplication> out;
    std::map<std::int32_t, std::size_t> at;
    for (auto it = windows->rbegin(); it != windows->rend(); ++it) {
      if (!application_window(*it)) continue;
      const auto pid = static_cast<std::int32_t>(*it->pid);
      if (at.contains(pid)) continue;
      at[pid] = out.size();
      out.push_back(describe(pid, it->wm_class));
    }
    return out;
  }

  std::optional<WorkspaceApplication> application(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    for (WorkspaceApplication& app : applications())
      if (app.pid == pid) return std::move(app);
    // A live process without a managed normal window is no regular
    // application.
    auto launch = x11ProcessLaunch(pid);
    if (!launch) return std::nullopt;
    return WorkspaceApplication{pid, std::nullopt, launch, false, false};
  }

  std::int32_t ownPID() override { return static_cast<std::int32_t>(::getpid()); }

  std::optional<std::int32_t> frontmostPID() override {
    auto connection = X11Connection::open("");
    if (!connection) return std::nullopt;
    Display* d = (*connection)->get();
    const Atom active = ::XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const auto window = x11_longs(d, DefaultRootWindow(d), active, XA_WINDOW);
    if (window.empty() || window[0] == None) return std::nullopt;
    auto info = describe_window(d, window[0]);
    if (!info || !info->pid) return std::nullopt;
    return static_cast<std::int32_t>(*info->pid);
  }

  std::optional<std::vector<std::uint32_t>> onScreenWindows() override {
    auto connection = X11Connection::open("");
    if (!connection) return std::nullopt;
    auto windows = list_windows((*connection)->get());
    if (!windows) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const X11WindowInfo& w : *windows)
      if (w.on_screen && !w.hidden && w.layer != x11_desktop_layer) out.push_back(static_cast<std::uint32_t>(w.id));
    return out;
  }

  std::optional<WorkspaceWindow> window(std::uint32_t id) override {
    auto connection = X11Connection::open("");
    if (!connection) return std::nullopt;
    auto info = describe_window((*connection)->get(), id);
    if (!info) return std::nullopt;
    WorkspaceWindow out{id, std::nullopt, points(info->frame), std::nullopt};
    if (info->pid) out.pid = static_cast<std::int32_t>(*info->pid);
    if (!info->title.empty()) out.title = std::move(info->title);
    return out;
  }

  // Minimized: the window manager marks the window hidden (iconified
  // windows are also unmapped). Only the process's hidden windows are
  // described in full, so one process costs a round trip or two a window.
  std::vector<WorkspaceWindow> minimizedWindows(std::int32_t pid) override {
    auto connection = X11Connection::open("");
    if (!connection) return {};
    Display* d = (*connection)->get();
    if (!x11_window_manager_runs(d)) return {};
    Atom names[3] = {};
    const char* atom_names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_STATE"};
    ::XInternAtoms(d, const_cast<char**>(atom_names), 3, False, names);
    const Atom hidden = ::XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    const auto clients = x11_longs(d, DefaultRootWindow(d), names[0], XA_WINDOW);
    std::vector<WorkspaceWindow> out;
    X11ErrorTrap trap(d);
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      const auto owner = x11_longs(d, *it, names[1], XA_CARDINAL);
      if (owner.empty() || owner[0] != static_cast<unsigned long>(pid)) continue;
      const auto states = x11_longs(d, *it, names[2], XA_ATOM);
      if (std::find(states.begin(), states.end(), hidden) == states.end()) continue;
      auto w = describe_window(d, *it);
      if (!w || !application_window(*w)) continue;
      out.push_back({static_cast<std::uint32_t>(w->id), pid, points(w->frame),
                     w->title.empty() ? std::nullopt : std::optional<std::string>(std::move(w->title))});
    }
    return out;
  }

  bool activate(std::int32_t pid, std::optional<std::uint32_t> window) override {
    auto connection = X11Connection::open("");
    if (!connection) return false;
    Display* d = (*connection)->get();
    auto windows = list_windows(d);
    if (!windows) return false;
    // The named window, or the application's topmost one; either must be a
    // window of that process.
    std::optional<XWindowId> target;
    for (const X11WindowInfo& w : *windows) {
      if (!application_window(w) || static_cast<std::int32_t>(*w.pid) != pid) continue;
      if (window ? w.id == *window : !target.has_value()) target = w.id;
    }
    if (!target) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *target;
    event.xclient.message_type = ::XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source indication: a pager, which window managers obey
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    X11ErrorTrap trap(d);
    ::XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return !trap.sync();
  }

 private:
  static WorkspaceApplication describe(std::int32_t pid, const std::string& wm_class) {
    WorkspaceApplication app;
    app.pid = pid;
    if (!wm_class.empty()) app.name = wm_class;
    app.launch = x11ProcessLaunch(pid);
    app.regular = true;
    app.terminated = !app.launch.has_value();
    return app;
  }
};

}  // namespace

std::optional<double> x11ProcessLaunch(std::int32_t pid, const std::string& proc) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(proc + "/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold anything, so read from its
  // closing parenthesis; the start time is the 22nd field.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skip;
  for (int field = 4; field < 22; ++field) fields >> skip;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  const auto btime = boot_time(proc);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!btime || per_second <= 0) return std::nullopt;
  return static_cast<double>(*btime) + static_cast<double>(ticks) / static_cast<double>(per_second);
}

std::shared_ptr<ScreenWorkspace> x11ScreenWorkspace() {
  return std::make_shared<X11Workspace>();
}

}  // namespace zorvik::screen
