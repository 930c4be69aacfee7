#include "lumbra_app/tray_events.hpp"

#include <chrono>

#include "lumbra_app/watcher.hpp"

namespace zorvik::desktop {

namespace {
constexpr int kQuitChecks = 25;
constexpr std::chrono::milliseconds kQuitPause{20};
}  // namespace

bool pairing_waits_for_approval(const Lumbra::Inner& state) {
  const Pairing& p = state.pairing_session.pairing;
  return (std::holds_alternative<pairing::Contacting>(p) || std::holds_alternative<pairing::Waiting>(p)) &&
         !state.pairing_session.setup_started;
}

void quit_app(const Lumbra& app, Shell& shell) {
  if (app.with_state([](const Lumbra::Inner& s) { return pairing_waits_for_approval(s); })) {
    app.pairing_abandon = true;
    for (int i = 0; i < kQuitChecks; ++i) {
      if (!app.with_state([](const Lumbra::Inner& s) { return s.pairing_running; })) break;
      app.clock().sleep_for(kQuitPause);
    }
  }
  shell.quit(0);
}

void on_tray_menu(const Lumbra& app, Shell& shell, Publisher& publisher, const TrayActions& actions,
                  const std::string& id) {
  if (id == "pause") {
    (void)actions.toggle_pause(app.view().link != "stopped");
  } else if (id == "full_access") {
    const bool on = publisher.items() ? shell.tray_checked("full_access").value_or(false) : false;
    // A refused change puts the mark back where the view has it.
    if (!actions.set_full_access(on)) publisher.publish();
  } else if (id == "open") {
    shell.show_window();
  } else if (id == "stop_sharing") {
    (void)actions.stop_sharing();
  } else if (id == "quit") {
    quit_app(app, shell);
  }
}

void on_window_closed(const Lumbra& app, const std::filesystem::path& window_marker) {
  note_window(app.clock(), window_marker, false);
}

}  // namespace zorvik::desktop
