// One status turn of the desktop app's watcher: the helper's `status` run
// (a /bin/sh fake printing a real status line), the line read and checked,
// the status stored, the view built and published through the headless
// shell to a loopback end (tray update and view event). Beside it the bare
// floor: posix_spawn of the same fake with its output piped, a read to the
// end and waitpid.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the two take turns under the same load.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_spawn.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_app/watcher.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "lumbra_test_shell/headless_shell.hpp"
#include "testing/shell_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik::desktop;

const fs::path& fake_helper() {
  static const fs::path script = [] {
    const fs::path p = writeFakeHelper("watcher-turn-bench", "cat \"${0%/*}/status.json\"\n");
    std::ofstream(p.parent_path() / "status.json") << mock::fixture("status-ready").text << "\n";
    return p;
  }();
  return script;
}

void BM_WatcherStatusTurn(benchmark::State& state) {
  auto server = zorvik::testing::ShellServer::start();
  if (!server) return state.SkipWithError("no loopback end");
  Lumbra::Options o;
  o.helper = RealHelper{fake_helper()};
  o.runner = app_runner(nullptr, [] { return helper::World{}; });
  Lumbra app(std::move(o));
  ShellConfig config;
  auto shell = make_headless_shell(std::move(config), (*server)->port());
  if (!shell) return state.SkipWithError("no shell");
  Publisher publisher(app, **shell);
  app.set_publisher([&] { publisher.publish(); });
  std::promise<void> ready;
  std::thread loop([&] {
    (void)(*shell)->run([&]() -> zorvik::Status {
      const TrayItem tray = publisher.initial_tray();
      (void)(*shell)->create_tray(tray);
      publisher.tray_created(tray);
      ready.set_value();
      return {};
    });
  });
  ready.get_future().wait();
  StatusWatcher::Options w;
  w.window_marker = fake_helper().parent_path() / "window-open";
  StatusWatcher watcher(app, **shell, std::move(w));
  for (auto _ : state) {
    watcher.refresh_and_publish();
  }
  if (!app.with_state([](const Lumbra::Inner& s) { return s.status.has_value(); })) state.SkipWithError("no status");
  (*server)->disconnect();
  loop.join();
}
BENCHMARK(BM_WatcherStatusTurn)->Unit(benchmark::kMicrosecond);

void BM_SpawnReadWait(benchmark::State& state) {
  const std::string program = fake_helper().string();
  for (auto _ : state) benchmark::DoNotOptimize(spawnReadWait(program, {"status", "--json"}));
}
BENCHMARK(BM_SpawnReadWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
