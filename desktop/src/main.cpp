// ZorvikLumbraApp: the tray and window app. Chooses its mode from the
// environment, builds the app state and the shell, and runs the shell's loop.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/work_threads.hpp"
#include "lumbra_app/command_runtime.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_app/shell.hpp"
#include "lumbra_app/single_instance.hpp"
#include "lumbra_app/start.hpp"
#include "lumbra_app/tray_events.hpp"
#include "lumbra_app/watcher.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "lumbra_bridge/screen/supervise.hpp"
#include "lumbra_bridge/system_grants.hpp"
#include "lumbra_ops/commands.hpp"
#include "lumbra_ops/pairing.hpp"
#include "lumbra_ops/tray.hpp"
#include "lumbra_ops/update.hpp"
#include "platform/self_process.hpp"
#ifdef ZORVIK_LUMBRA_TEST_SHELL
#include <charconv>
#include "lumbra_test_shell/headless_shell.hpp"
#endif

namespace {

using namespace zorvik::desktop;
namespace fs = std::filesystem;

zorvik::Result<std::unique_ptr<Shell>> make_shell(ShellConfig config) {
#ifdef ZORVIK_LUMBRA_TEST_SHELL
  // Test builds only: a test on loopback plays the desktop.
  if (const auto port = process_environment("ZORVIK_LUMBRA_TEST_SHELL_PORT")) {
    std::uint16_t n = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc() || end != port->data() + port->size() || n == 0)
      return std::unexpected(zorvik::Error("bad ZORVIK_LUMBRA_TEST_SHELL_PORT"));
    return make_headless_shell(std::move(config), n);
  }
#endif
  return make_desktop_shell(std::move(config));
}

}  // namespace

int main() {
  // The kernel's path of this executable, taken once: the helper, the
  // running file's identity and every bundle lookup use it, never argv[0].
  std::optional<fs::path> executable;
  if (auto exe = zorvik_core::platform::current_executable()) executable = std::move(*exe);

  const Switches switches = read_switches(process_environment);
  if (switches.mode == Mode::permission_probe) {
    const SystemGrants grants;
    std::fputs(probe_line(*zorvik_core::platform::system_privacy_permissions(), grants).c_str(), stdout);
    return 0;
  }
  if (switches.mode == Mode::self_check) {
    const auto checked = mock::self_check();
    if (!checked) {
      std::fprintf(stderr, "Zorvik Lumbra failed its protocol check (%s).\n", checked.error().c_str());
      return 78;
    }
    std::printf("protocol ok (%d events)\n", *checked);
    return 0;
  }

  HelperChoice helper = NoHelper{};
  if (switches.mode == Mode::mock_helper) {
    helper = MockHelper{switches.scenario};
  } else if (auto path = resolve_helper(executable, switches.helper_path)) {
    helper = RealHelper{std::move(*path)};
  }
  Lumbra::Options options = app_options(switches, std::move(helper));
  const auto screen = std::make_shared<Screen>();
  options.screen = screen;
  std::shared_ptr<mock::MockHelper> mock_helper;
  if (switches.mode == Mode::mock_helper) mock_helper = std::make_shared<mock::MockHelper>(switches.scenario, nullptr);
  // Helper runs carry the app's permission memo; no run starts before the
  // app exists.
  std::atomic<const SystemGrants*> memo{nullptr};
  options.runner = app_runner(mock_helper, [&memo] { return helper::World{.grants = memo.load()}; });
  std::fputs(start_line(switches.mode).c_str(), stderr);
  Lumbra app(std::move(options));
  memo = &app.grants();

  // A second start hands itself to the running app, which shows its window.
  std::atomic<Shell*> running{nullptr};
  const auto show = [&running] {
    if (Shell* s = running.load()) s->show_window();
  };
  auto instance = SingleInstance::claim(instance_dir(), show);
  if (!instance) {
    std::cerr << "Zorvik Lumbra could not start: " << instance.error().message() << "\n";
    return 101;
  }
  if (std::holds_alternative<SingleInstance::Handed>(*instance)) return 0;

  std::unique_ptr<Publisher> publisher;
  SystemHooks hooks = system_hooks(app, executable);
  hooks.window_visible = [&running] { return running.load()->window_visible(); };
  hooks.request_refresh = [&app] { app.request_refresh(); };
  // The page's commands: pairing attempts, update runs and the runtime the
  // commands run on, all ended before the shell and the app go.
  auto pairings = std::make_unique<Pairings>(app, PairingHelper{mock_helper});
  Updates updates(app);
  CommandRuntime runtime;
  Commands commands({.app = app,
                     .pairings = *pairings,
                     .hooks = hooks,
                     .runtime = runtime,
                     .update_run = update_run(updates)});
  ShellConfig config;
  config.router = commands.router();
  const TrayActions actions = tray_actions(app, hooks);
  const fs::path window_marker = marker_path("window-open");
  config.on_menu = [&](const std::string& id) {
    if (Shell* s = running.load(); s != nullptr && publisher) on_tray_menu(app, *s, *publisher, actions, id);
  };
  config.on_window_closed = [&app, &window_marker] { on_window_closed(app, window_marker); };
  auto shell = make_shell(std::move(config));
  if (!shell) {
    std::cerr << "Zorvik Lumbra could not start: " << shell.error().message() << "\n";
    return 101;
  }
  running = shell->get();
  commands.attach(**shell);
  publisher = std::make_unique<Publisher>(app, **shell);
  app.set_publisher([&publisher] { publisher->publish(); });
  // One screen host runs beside the real helper's app for its whole life.
  std::unique_ptr<screen::Supervisor> screen_host;
  if (switches.mode != Mode::mock_helper) {
    if (auto host = screen::bundled(executable)) screen_host = screen::supervise(screen, *host, app);
  }

  StatusWatcher::Options watch;
  watch.executable = executable;
  watch.window_marker = window_marker;
  watch.mock_screen = switches.mock_screen.has_value();
  watch.want_screen = [screen](bool wanted) { screen->want(wanted); };
  watch.watch_grants = [&app, &hooks] { watch_system_grants(app, hooks); };
  // The screen host ends with this image; the new one takes the
  // single-instance lock, the tray and a host of its own again.
  watch.restart = [&screen_host, &runtime, &running](const fs::path& program) {
    // The commands in hand answer first (the update run that has just put
    // this new app in place among them), and their answers reach the page.
    runtime.shutdown();
    if (Shell* s = running.load()) s->flush();
    if (screen_host) screen_host->stop();
    const auto e = zorvik_core::platform::exec_same_arguments(program);
    std::cerr << "Zorvik Lumbra could not restart: " << e.message() << "\n";
  };
  std::unique_ptr<StatusWatcher> watcher;
  auto ran = (*shell)->run([&]() -> zorvik::Status {
    // The app keeps no Dock icon and no menu bar of its own; a GTK app has
    // neither unless it makes them, so there is nothing to switch off here.
    const TrayItem tray = publisher->initial_tray();
    if (auto s = running.load()->create_tray(tray); !s) return s;
    publisher->tray_created(tray);
    watch.identity = running_from(executable);
    watcher = std::make_unique<StatusWatcher>(app, **shell, std::move(watch));
    watcher->start();
    return {};
  });
  // No command task runs on against the shell or the app: queued ones
  // answer "NO_RESULT", running ones end first; then the pairing attempt.
  runtime.shutdown();
  pairings.reset();
  watcher.reset();
  // A pause or a full-access switch still running ends before the state it
  // writes to.
  zorvik::join_work_threads();
  if (!ran) {
    std::cerr << "Zorvik Lumbra could not start: " << ran.error().message() << "\n";
    return 101;
  }
  return *ran;
}
