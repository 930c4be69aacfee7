// One command of the page through the headless shell's channel, as the app
// routes it: the test's end sends {"kind":"command",...} over loopback
// WebSocket, the shell routes it on its loop, the answer comes back and is
// read by the test's end.
//   - get_view: the view built from a full helper status and written as the
//     page's JSON, answered inline on the loop;
//   - open_activation before any device code: a task on the command runtime
//     that answers "NO_CODE", the same channel with the smallest body.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the two take turns under the same load.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lumbra_app/command_runtime.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "lumbra_ops/commands.hpp"
#include "lumbra_ops/pairing.hpp"
#include "lumbra_test_shell/headless_shell.hpp"
#include "testing/shell_server.hpp"

namespace {

using namespace zorvik::desktop;

void round_trips(benchmark::State& state, const std::string& command) {
  auto server = zorvik::testing::ShellServer::start();
  if (!server) return state.SkipWithError("no loopback end");
  Lumbra app(Lumbra::Options{.helper = RealHelper{"/nonexistent/helper"}});
  auto status = read_status(mock::fixture("status-ready").text);
  if (!status) return state.SkipWithError("the status did not read");
  app.with_state([&](Lumbra::Inner& in) { in.status = std::move(*status); });
  Pairings pairings(app, PairingHelper{});
  const SystemHooks hooks;
  CommandRuntime runtime;
  Commands commands({.app = app, .pairings = pairings, .hooks = hooks, .runtime = runtime, .update_run = {}});
  ShellConfig config;
  config.router = commands.router();
  auto shell = make_headless_shell(std::move(config), (*server)->port());
  if (!shell) return state.SkipWithError("no shell");
  commands.attach(**shell);
  std::promise<void> ready;
  std::thread loop([&] {
    (void)(*shell)->run([&]() -> zorvik::Status {
      ready.set_value();
      return {};
    });
  });
  ready.get_future().wait();
  if (!(*server)->wait_connected(true)) state.SkipWithError("the shell did not connect");
  // The window's message came first; each round trip adds its answer.
  std::size_t from = (*server)->messages().size();
  std::int64_t id = 0;
  bool answered = true;
  for (auto _ : state) {
    ++id;
    (*server)->send({{"kind", "command"}, {"id", id}, {"name", command}, {"args", zorvik::Json::object()}});
    const auto answer = (*server)->wait_for(
        [id](const zorvik::Json& m) { return m.value("kind", "") == "answer" && m.value("id", std::int64_t{0}) == id; },
        from);
    answered = answered && answer.has_value();
    ++from;
  }
  if (!answered) state.SkipWithError("a command did not answer");
  runtime.shutdown();
  (*server)->disconnect();
  loop.join();
}

void BM_GetViewRoundTrip(benchmark::State& state) { round_trips(state, "get_view"); }
void BM_OpenActivationNoCodeRoundTrip(benchmark::State& state) { round_trips(state, "open_activation"); }

BENCHMARK(BM_GetViewRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenActivationNoCodeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
