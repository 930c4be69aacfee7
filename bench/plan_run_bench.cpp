// A whole session through the plan executor against the bare process calls:
//   - a plan of one component with 100 run_process steps of /bin/true, run by
//     PlanExecutor::run over the live step backend on a real state.db (every
//     step: its rows written, the start report, the process with its log
//     capture and readers, the verdict), from the first row read to the
//     folded outcome;
//   - 100 fork+exec+waitpid of /bin/true one after another.
// Each iteration runs a new deployment; seeding its rows (the engine does
// that when the plan is queued) is outside the timing.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "inventory/store/inventory_store.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/executor/conditions.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik_agent::ota;

constexpr int kSteps = 100;

// The engine's reporter queues into the outbox; here the reports go nowhere,
// so the figure is the executor's and the store's own.
class DiscardingReporter final : public executor::PlanReporter {
 public:
  void report_step(const executor::PlanReportTarget&, std::string_view, const std::optional<std::string>&,
                   const executor::PlanReportExtra&) override {}
  void report_component(std::string_view, std::string_view, std::string_view,
                        const std::optional<std::string>&) override {}
  void report_session(std::string_view, std::string_view, std::string_view,
                      const std::optional<std::string>&) override {}
};

class NoReboot final : public executor::Rebooter {
 public:
  zorvik::Status reboot() override { return zorvik::fail("no reboot in a benchmark"); }
};

manifest::Manifest true_plan(const std::string& deployment_id) {
  manifest::Component c;
  c.component_id = "comp";
  c.name = "comp";
  for (int i = 0; i < kSteps; ++i) {
    manifest::Step s;
    s.step_id = fmt::format("s{}", i);
    s.role = "install";
    s.position = i;
    s.primitive = "run_process";
    s.params.program = "/bin/true";
    s.timeout_secs = 60;
    s.idempotency_key = s.step_id;
    c.steps.push_back(std::move(s));
  }
  manifest::Manifest m;
  m.manifest_version = 1;
  m.deployment_id = deployment_id;
  m.release_id = "rel";
  m.issued_at = "2026-01-01T00:00:00Z";
  m.components.push_back(std::move(c));
  return m;
}

struct TempRoot {
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "plan-run-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void BM_ExecutorRun100True(benchmark::State& state) {
  TempRoot root;
  auto opened = state::OtaStateStore::open(root.path / "state.db");
  if (!opened) {
    state.SkipWithError(opened.error().render().c_str());
    return;
  }
  auto store = *opened;
  backend::LiveStepBackendFields f;
  f.root_dir = root.path;
  f.system_modules_dir = root.path;
  f.staging_dir = root.path / "staging";
  f.device_id = "dev-1";
  f.process_runner = std::make_shared<process::CommandProcessRunner>();
  f.store = store;
  auto backend = std::make_shared<backend::LiveStepBackend>(std::move(f));
  auto reporter = std::make_shared<DiscardingReporter>();
  auto facts = std::make_shared<executor::conditions::StoreFacts>(
      "dev-1", std::make_shared<zorvik_agent::inventory::store::InventoryStore>(store->outbox()));
  auto rebooter = std::make_shared<NoReboot>();
  auto drainer = std::make_shared<backend::NoopOutboxDrainer>();
  auto hook = std::make_shared<backend::NoopSessionTerminalHook>();
  const state::TenantStamp stamp{"dev-1", std::nullopt, std::nullopt};

  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto plan = true_plan(fmt::format("dep-{}", n++));
    if (!executor::seed_session_from_manifest(*store, plan, stamp)) state.SkipWithError("seed failed");
    auto e = executor::PlanExecutor::with_deps_full(store, reporter, backend, std::move(plan), facts, rebooter, drainer,
                                                    hook, nullptr);
    e.set_window_context({}, "dev-1");
    state.ResumeTiming();

    auto outcome = e.run();
    if (!outcome || *outcome != executor::SessionOutcome::succeeded) state.SkipWithError("session did not succeed");
  }
  state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_ExecutorRun100True)->Unit(benchmark::kMillisecond)->UseRealTime();

void fork_exec_wait_true() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("/bin/true failed");
}

void BM_ForkExecWait100True(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < kSteps; ++i) fork_exec_wait_true();
  state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_ForkExecWait100True)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
