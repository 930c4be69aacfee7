#include "lumbra_ops/tray.hpp"

#include <system_error>

#include "common/work_threads.hpp"
#include "lumbra_ops/access.hpp"
#include "lumbra_ops/changes.hpp"

namespace zorvik::desktop {

TrayActions tray_actions(const Lumbra& app, const SystemHooks& hooks) {
  TrayActions actions;
  actions.toggle_pause = [&app](bool pause) { return toggle_pause(app, pause); };
  actions.set_full_access = [&app, &hooks](bool on) -> TrayActions::Outcome {
    try {
      spawn_work_thread([&app, &hooks, on] {
        if (!set_full_access(app, hooks, on)) app.publish();
      });
    } catch (const std::system_error&) {
      return std::unexpected(std::string("UNAVAILABLE"));
    }
    return {};
  };
  actions.stop_sharing = [&app] { return stop_sharing(app); };
  return actions;
}

}  // namespace zorvik::desktop
