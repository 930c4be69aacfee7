#include "lumbra_bridge/system_grants.hpp"

#include <algorithm>
#include <utility>

#include "lumbra_app/markers.hpp"

namespace zorvik::desktop {

namespace {

using stubs::PermissionId;

constexpr std::string_view kScreenAsked = "screen-asked";
// While a permission is missing and the window is hidden, one turn in this
// many probes.
constexpr std::uint32_t kProbeEvery = 12;

struct Known {
  bool screen = false;
  bool accessibility = false;
  bool operator==(const Known&) const = default;
};

Known known(const Lumbra& app) {
  return {screen_recording_granted(app), accessibility_granted(app)};
}

}  // namespace

SystemHooks system_hooks(const Lumbra& app, std::optional<std::filesystem::path> executable) {
  SystemHooks hooks;
  if (executable) {
    hooks.probe = [&app, exe = std::move(*executable)] {
      return helper::probe_permissions(exe, helper::World{.grants = &app.grants()});
    };
  }
  return hooks;
}

bool screen_recording_granted(const Lumbra& app) {
  return app.permissions().screen_capture_preflight() || (app.grants().probed.load() & 1) != 0;
}

bool accessibility_granted(const Lumbra& app) {
  return app.permissions().accessibility_trusted() || (app.grants().probed.load() & 2) != 0;
}

void probe_system(const Lumbra& app, const SystemHooks& hooks) {
  if (!hooks.probe) return;
  const auto probe = hooks.probe();
  if (!probe) return;
  SystemGrants& grants = app.grants();
  const Known before = known(app);
  const std::uint8_t disk_before = grants.disk.load();
  helper::remember(*probe, grants);
  const Known after = known(app);
  const std::uint8_t disk_after = grants.disk.load();
  if (before != after) app.screen().restart();
  if (disk_before == 1 && disk_after == 2) grants.disk_newly_granted = true;
  if (before != after || disk_before != disk_after) app.publish();
}

void check_newly_on(const Lumbra& app, const SystemHooks& hooks, const Status& before, const Status& after) {
  const bool screen_on = !before.screen_enabled && after.screen_enabled;
  const bool disk_on = after.file_scope == "disk" && before.file_scope != "disk";
  if (!screen_on && !disk_on) return;
  probe_system(app, hooks);
  if (screen_on) {
    auto& system = app.permissions();
    const bool screen = screen_recording_granted(app);
    if (!screen) {
      (void)system.screen_capture_request();
      note_screen_asked(true);
    }
    if (!accessibility_granted(app)) (void)system.accessibility_trusted_with_prompt(true);
    if (screen) {
      app.screen().prepare_pending = true;
      app.screen().settle();
    }
  }
  app.publish();
}

std::filesystem::path screen_asked_marker() {
  return marker_path(kScreenAsked);
}

void note_screen_asked(bool asked) {
  set_marker(kScreenAsked, asked);
}

void watch_system_grants(const Lumbra& app, const SystemHooks& hooks) {
  if (app.mock()) return;
  SystemGrants& grants = app.grants();
  std::optional<std::string> files_next;
  const auto permissions = app.with_state([&](const Lumbra::Inner& in) {
    if (in.status) {
      const auto files = in.status->capabilities.find("files");
      if (files != in.status->capabilities.end()) files_next = files->second.next;
    }
    return real_permissions(in.status, app.permissions(), grants);
  });

  const std::uint8_t disk = grants.disk.load();
  if (disk == 1) grants.disk_grant_signalled = false;
  if (disk == 2 && files_next == "GRANT_FULL_DISK_ACCESS" && !grants.disk_grant_signalled.load()) {
    grants.disk_grant_signalled = true;
    grants.disk_newly_granted = true;
  }

  if (grants.disk_newly_granted.load()) {
    const bool pairing = app.with_state([](const Lumbra::Inner& in) { return in.pairing_running; });
    // The agent's restart would cut a share or a pairing short: a later
    // turn starts it.
    if (!app.screen().capturing() && !pairing) {
      grants.disk_newly_granted = false;
      (void)app.run_once("start", std::nullopt);
      if (hooks.request_refresh) hooks.request_refresh();
    }
  }

  const bool missing = std::ranges::any_of(permissions, [](const stubs::Permission& p) {
    return !p.allowed && (p.id == PermissionId::screen_recording || p.id == PermissionId::accessibility ||
                          p.id == PermissionId::full_disk_access);
  });
  if (missing) {
    const std::uint32_t turn = grants.probe_turns.fetch_add(1);
    const bool visible = hooks.window_visible && hooks.window_visible();
    if (visible || turn % kProbeEvery == 0) probe_system(app, hooks);
  }

  if (has_marker(kScreenAsked) && screen_recording_granted(app)) {
    note_screen_asked(false);
    const bool screen_on = app.with_state(
        [](const Lumbra::Inner& in) { return in.status && in.status->installed && in.status->screen_enabled; });
    if (screen_on) {
      app.screen().prepare_pending = true;
      app.screen().settle();
    }
  }
}

}  // namespace zorvik::desktop
