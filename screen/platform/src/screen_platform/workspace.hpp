#pragma once
// The workspace facility: the applications running in the user's session,
// which one is in front, the on-screen windows in stacking order, and
// bringing an application or one of its windows to the front. Everything is
// read anew at each call; nothing here is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screen_platform/capture.hpp"

namespace zorvik::screen {

// One running application as the system reports it, before any rule about
// which ones may be observed.
struct WorkspaceApplication {
  std::int32_t pid = 0;
  // The name the system gives it, uncut; none when it gives none.
  std::optional<std::string> name;
  // Launch time in Unix seconds (fractions kept); none when unknown.
  std::optional<double> launch;
  // A regular application: one the user works with through windows of its
  // own, not an accessory or background process.
  bool regular = false;
  // The process has ended (or its pid now names another launch).
  bool terminated = false;
  bool operator==(const WorkspaceApplication&) const = default;
};

// One window as the window list reports it on its own.
struct WorkspaceWindow {
  std::uint32_t id = 0;
  // The owning process; none when the window names none.
  std::optional<std::int32_t> pid;
  // Global points, origin at the top-left of the main display.
  CaptureRect bounds;
  std::optional<std::string> title;
  bool operator==(const WorkspaceWindow&) const = default;
};

class ScreenWorkspace {
 public:
  virtual ~ScreenWorkspace() = default;
  // The running applications in the system's order. This process may be
  // among them: callers apply their own rules.
  virtual std::vector<WorkspaceApplication> applications() = 0;
  // The one application with this pid, read now; none when no running
  // application has it.
  virtual std::optional<WorkspaceApplication> application(std::int32_t pid) = 0;
  // This process's own pid.
  virtual std::int32_t ownPID() = 0;
  // The frontmost application's pid; none when no application is in front.
  virtual std::optional<std::int32_t> frontmostPID() = 0;
  // The numbers of the windows on screen now, front to back, desktop
  // elements left out; none when the list cannot be read.
  virtual std::optional<std::vector<std::uint32_t>> onScreenWindows() = 0;
  // One window by number (on screen or not); none when it does not exist.
  virtual std::optional<WorkspaceWindow> window(std::uint32_t id) = 0;
  // The process's windows that are minimized now, in the system's order.
  virtual std::vector<WorkspaceWindow> minimizedWindows(std::int32_t pid) = 0;
  // Asks the system to bring the application to the front, with the given
  // window of it when one is named; false when the request could not be
  // made (the application or window is gone).
  virtual bool activate(std::int32_t pid, std::optional<std::uint32_t> window) = 0;
};

}  // namespace zorvik::screen
