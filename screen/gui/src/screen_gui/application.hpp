#pragma once
// The identity of an application process that GUI access may cover: its
// pid together with its launch time, so that a pid reused by a later launch
// never counts as the application the owner chose.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screen_platform/workspace.hpp"

namespace zorvik::screen {

struct GUIApplication {
  static constexpr std::size_t kNameUnits = 160;
  static constexpr const char* kUnnamed = "App";

  std::int32_t pid = 0;
  // At most 160 UTF-16 units; "App" when the system gives no name.
  std::string name;
  // Launch time in Unix seconds.
  double launch = 0;

  bool operator==(const GUIApplication&) const = default;

  // "k" and the first 35 lowercase hex digits of SHA-256 over
  // "<pid>|<the bits of launch as an unsigned decimal>": it changes with
  // every relaunch, also under the same pid.
  std::string key() const;

  // The identity of a running application, or none when it may not be
  // observed. Checked in this order: pid above 0, not `ownPID`, a regular
  // application, a known launch time, not terminated.
  static std::optional<GUIApplication> current(const WorkspaceApplication& app, std::int32_t ownPID);
  // The same for the application the workspace has under `pid` now.
  static std::optional<GUIApplication> current(ScreenWorkspace& workspace, std::int32_t pid);
};

// The workspace's applications that may be observed, in the workspace's
// order.
std::vector<GUIApplication> runningGUIApplications(ScreenWorkspace& workspace);

// The list offered for selection: the first `limit` of `running`, sorted
// by name without regard to case; equal names keep their order.
inline constexpr std::size_t kOfferedApplicationsMax = 100;
std::vector<GUIApplication> offeredGUIApplications(std::vector<GUIApplication> running,
                                                   std::size_t limit = kOfferedApplicationsMax);

// Whether this process runs as the superuser (real user id 0), which GUI
// access refuses.
bool guiRunsAsSuperuser();

}  // namespace zorvik::screen

template <>
struct std::hash<zorvik::screen::GUIApplication> {
  std::size_t operator()(const zorvik::screen::GUIApplication& app) const noexcept;
};
