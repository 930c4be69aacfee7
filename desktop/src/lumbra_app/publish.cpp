#include "lumbra_app/publish.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/work_threads.hpp"
#include "lumbra_app/mark.hpp"

namespace zorvik::desktop {

namespace {

constexpr int kIconSize = 64;

MenuEntry* find(std::vector<MenuEntry>& menu, std::string_view id) {
  const auto it = std::ranges::find(menu, id, &MenuEntry::id);
  return it == menu.end() ? nullptr : &*it;
}

// The five marks never change: each is drawn once, on first use, and every
// publish takes its copy.
TrayIcon icon_for(std::string_view mark) {
  static const std::array<TrayIcon, 5> kIcons = [] {
    std::array<TrayIcon, 5> icons;
    for (int state = 0; state < 5; ++state)
      icons[static_cast<std::size_t>(state)] = TrayIcon{kIconSize, kIconSize, mark::render(state, kIconSize)};
    return icons;
  }();
  return kIcons[mark::state_of(mark)];
}

// A delayed change runs on a thread of its own; the app cannot go on
// without it. The process joins it before the app goes
// (join_work_threads), so that none runs on against a destroyed app.
template <class F>
void later(F&& f) {
  try {
    spawn_work_thread(std::forward<F>(f));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string tray_text(const View& view) {
  if (view.device_name) return *view.device_name + " \u00b7 " + view.status_line;
  return view.status_line;
}

PauseItem pause_item(const View& view) {
  const bool stopped = view.link == "stopped";
  PauseItem p;
  if (stopped) {
    p.text = view.busy ? "Resuming\u2026" : "Resume";
  } else {
    p.text = view.busy ? "Pausing\u2026" : "Pause everything";
  }
  p.enabled = view.can_pause && !view.busy;
  return p;
}

bool full_access_enabled(const View& view) {
  return view.mock && view.link && *view.link != "notEnrolled" && *view.link != "offline";
}

void apply_view(std::vector<MenuEntry>& menu, const View& view) {
  if (MenuEntry* e = find(menu, "status")) e->text = tray_text(view);
  if (MenuEntry* e = find(menu, "full_access")) {
    e->checked = view.access && view.access->mode == stubs::AccessMode::full;
    e->enabled = full_access_enabled(view);
  }
  if (MenuEntry* e = find(menu, "pause")) {
    auto p = pause_item(view);
    e->text = std::move(p.text);
    e->enabled = p.enabled;
  }
}

TrayItem Publisher::initial_tray(bool sharing) {
  TrayItem item;
  item.icon = icon_for("idle");
  item.menu = tray_menu(sharing);
  return item;
}

void Publisher::tray_created(const TrayItem& item) {
  std::lock_guard lock(tray_items_);
  items_ = TrayItems{item.menu, std::ranges::any_of(item.menu, [](const MenuEntry& e) { return e.id == "stop_sharing"; })};
}

std::optional<TrayItems> Publisher::items() const {
  std::lock_guard lock(tray_items_);
  return items_;
}

void Publisher::publish() {
  const View view = app_.view();
  std::optional<TrayItems> items = this->items();
  if (items) {
    bool rebuilt = false;
    if (items->sharing != view.sharing) {
      items = TrayItems{tray_menu(view.sharing), view.sharing};
      rebuilt = true;
    }
    apply_view(items->menu, view);
    {
      std::lock_guard lock(tray_items_);
      items_ = items;
    }
    TrayItem tray;
    tray.menu = items->menu;
    tray.icon = icon_for(view.mark);
    tray.tooltip = tray_text(view);
    shell_.update_tray(tray, rebuilt);
  }
  shell_.emit_view(view);
}

void stub_later(const Lumbra& app, std::chrono::milliseconds delay, stubs::PermissionId id) {
  later([&app, delay, id] {
    app.clock().sleep_for(delay);
    app.with_state([&](Lumbra::Inner& s) {
      if (std::ranges::find(s.stub.granted, id) == s.stub.granted.end()) s.stub.granted.push_back(id);
    });
    app.publish();
  });
}

void connect_later(const Lumbra& app, std::chrono::milliseconds delay, std::string id) {
  later([&app, delay, id = std::move(id)] {
    app.clock().sleep_for(delay);
    app.with_state([&](Lumbra::Inner& s) {
      for (auto& a : s.stub.assistants) {
        if (a.id != id) continue;
        a.connected = true;
        a.last_active = "Just now";
      }
    });
    app.publish();
  });
}

void progress_run(const Lumbra& app) {
  later([&app] {
    constexpr std::uint8_t kDone = 5;
    bool done = app.with_state([](const Lumbra::Inner& s) { return s.stub.install_step >= kDone; });
    while (!done) {
      app.clock().sleep_for(std::chrono::seconds(2));
      done = app.with_state([](Lumbra::Inner& s) {
        s.stub.install_step = static_cast<std::uint8_t>(std::min<int>(s.stub.install_step + 1, kDone));
        return s.stub.install_step >= kDone;
      });
      if (!done) app.publish();
    }
    app.publish();
  });
}

}  // namespace zorvik::desktop
