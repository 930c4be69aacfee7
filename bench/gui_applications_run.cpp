// One listing of the applications offered for selection, as the GUI access
// controller refreshes it: the X11 workspace's applications, who may be
// observed, the first 100 sorted by name; one "pid name" line each.
#include <cstdio>

#include "screen_gui/application.hpp"
#include "screen_platform/x11/x11_workspace.hpp"

int main() {
  const auto workspace = zorvik::screen::x11ScreenWorkspace();
  for (const auto& app : zorvik::screen::offeredGUIApplications(zorvik::screen::runningGUIApplications(*workspace)))
    std::printf("%d %s\n", app.pid, app.name.c_str());
  return 0;
}
