#pragma once
// The tray item as the desktop's panels see it: a StatusNotifierItem that the
// app serves on the session bus itself, its menu on com.canonical.dbusmenu.
// The item registers with org.kde.StatusNotifierWatcher whenever a watcher
// appears on the bus; creating it never waits for one. Everything here runs
// on the GLib main loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {

class StatusNotifierTray {
 public:
  // Receives the id of the menu entry the user clicked.
  using MenuHandler = std::function<void(const std::string& id)>;

  // Connects to the session bus, takes the item's name and serves the item;
  // an error when there is no session bus or the name cannot be had.
  static Result<std::unique_ptr<StatusNotifierTray>> create(const TrayItem& item, MenuHandler on_menu);
  ~StatusNotifierTray();
  // Takes the item's new menu, icon and tooltip and tells the panel: the
  // layout when `menu_rebuilt`, else the entries' properties.
  void update(const TrayItem& item, bool menu_rebuilt);
  // A check entry's mark as the last click left it.
  std::optional<bool> checked(const std::string& id) const;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  struct State;

 private:
  explicit StatusNotifierTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::desktop
