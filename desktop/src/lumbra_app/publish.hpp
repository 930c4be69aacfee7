#pragma once
// Publishing: every change of the app state becomes one complete view, sent
// to the page as "lumbra://view", and the tray brought in line with it
// (status text, full-access mark, pause item, icon, tooltip; the menu
// rebuilt when sharing flips). No change detection, no rate limit.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/shell.hpp"

namespace zorvik::desktop {

// "<device name> · <status line>", or the status line alone.
std::string tray_text(const View& view);

struct PauseItem {
  std::string text;
  bool enabled = false;
};
// "Pause everything" / "Pausing…", or "Resume" / "Resuming…" while the
// agent is stopped; enabled when the view can pause and nothing runs.
PauseItem pause_item(const View& view);

// The full-access entry acts only on the mock helper, on a linked Mac.
bool full_access_enabled(const View& view);

// The tray entries that the view sets, applied to `menu`.
void apply_view(std::vector<MenuEntry>& menu, const View& view);

// The menu the tray carries now and the sharing value it was built for.
struct TrayItems {
  std::vector<MenuEntry> menu;
  bool sharing = false;
};

class Publisher {
 public:
  Publisher(const Lumbra& app, Shell& shell) : app_(app), shell_(shell) {}

  // The tray as set-up creates it: the idle mark, the menu for `sharing`.
  TrayItem initial_tray(bool sharing = false);
  // Set-up created the tray item: later publishes update it.
  void tray_created(const TrayItem& item);
  // May be called from any thread that holds none of the app's locks.
  void publish();
  // The full-access entry's mark as the menu now holds it.
  std::optional<TrayItems> items() const;

 private:
  const Lumbra& app_;
  Shell& shell_;
  mutable std::mutex tray_items_;
  std::optional<TrayItems> items_;
};

// Mock mode: threads that change the stub state after a pause and publish.
// `stub_later` grants a permission; `connect_later` marks the assistants
// with `id` connected, "Just now"; `progress_run` moves the install step on
// every 2 s until 5.
void stub_later(const Lumbra& app, std::chrono::milliseconds delay, stubs::PermissionId id);
void connect_later(const Lumbra& app, std::chrono::milliseconds delay, std::string id);
void progress_run(const Lumbra& app);

}  // namespace zorvik::desktop
