#pragma once
// What the tray's entries and the window's close do.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_app/shell.hpp"

namespace zorvik::desktop {

// The operations the tray starts (the app's are those of
// lumbra_ops/tray.hpp). Each answers "UNSUPPORTED" until one is set; the
// tray shows no message for a failure either way.
struct TrayActions {
  using Outcome = std::expected<void, std::string>;
  std::function<Outcome(bool pause)> toggle_pause = [](bool) -> Outcome { return std::unexpected("UNSUPPORTED"); };
  std::function<Outcome(bool on)> set_full_access = [](bool) -> Outcome { return std::unexpected("UNSUPPORTED"); };
  std::function<Outcome()> stop_sharing = []() -> Outcome { return std::unexpected("UNSUPPORTED"); };
};

// The pairing waits on the user (contacting or waiting, set-up not started).
bool pairing_waits_for_approval(const Lumbra::Inner& state);

// Quit: while a pairing waits for approval, raises its abandon flag and
// waits for the attempt to let go, at most 25 checks 20 ms apart on the
// app's clock; then ends the loop with status 0.
void quit_app(const Lumbra& app, Shell& shell);

// A chosen tray entry, by id; other ids are ignored. On the loop's thread.
void on_tray_menu(const Lumbra& app, Shell& shell, Publisher& publisher, const TrayActions& actions,
                  const std::string& id);

// The window was hidden for a close request: it is no longer open.
void on_window_closed(const Lumbra& app, const std::filesystem::path& window_marker);

}  // namespace zorvik::desktop
