// A session's node-invoke step reaches the node dispatcher whichever way the
// session is started: by the window timer once its window opens, by its
// schedule, queued behind a session the timer started, or resumed after a
// restart. The dispatcher runs the real agent program as the node child, with
// a test plug-in registered under the engine's root.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "node/node_invoke_fixture.hpp"
#include "node/service/dispatcher.hpp"
#include "ota/engine/engine_session_fixture.hpp"
#include "ota/executor/plan_executor.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::must;
namespace fs = std::filesystem;
namespace store = zorvik_agent::ota::state;

constexpr std::string_view kResultTopic = "zorvik/devices/dev-1/node/report/result";

class EngineNodeStep : public zorvik_agent::testing::EngineSessionTest {
 protected:
  void SetUp() override {
    // The node child finds its registry under the engine's root.
    env_.set("ZORVIK_ROOT", root().string())
        .unset("ZORVIK_DATA_DIR")
        .set("TEST_NODE_MARKERS", markers_.path().string());
    EngineSessionTest::SetUp();
    if (HasFatalFailure()) return;
    install_echo_plugin();
  }

  zorvik_agent::ota::engine::EngineDeps deps() override {
    auto d = EngineSessionTest::deps();
    d.node_dispatcher =
        zorvik_agent::node::NodeDispatcher::with_executable(zorvik::testing::bin_path("zorvik-agent"), 4, nullptr);
    d.node_result_topic = std::string(kResultTopic);
    d.window_timer_idle = 100ms;
    return d;
  }

  void install_echo_plugin() {
    const fs::path path = root() / "nodes" / "test.echo.so";
    fs::create_directories(path.parent_path());
    fs::copy_file(zorvik_agent::node::testing::built_plugin("echo"), path, fs::copy_options::overwrite_existing);
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = "test.echo";
    record.version = "1.0.0";
    record.abi_version = 1;
    record.path = path.string();
    record.source = "ota";
    record.enabled = true;
    // "echo" may run again after an interruption.
    record.capabilities_json =
        R"({"abi_version":1,"domain":"test.echo","ops":[{"name":"echo","idempotent":true,"cadence_secs":null,)"
        R"("input_schema":null}]})";
    zorvik_agent::node::registry::InstallRecord provenance;
    provenance.sha256 = zorvik::sha256_hex(must(zorvik::read_file(path)));
    auto registry = must(zorvik_agent::node::registry::Registry::open(root() / "data" / "registry.db"));
    ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(record, provenance));
  }

  // A one-step session invoking test.echo's "echo" with {"n": <id>}.
  static zorvik_agent::ota::manifest::Manifest node_manifest(const std::string& id) {
    auto m = shell_manifest(id);
    auto& step = m.components[0].steps[0];
    step.primitive = "node_invoke";
    step.params = {};
    step.params.domain = "test.echo";
    step.params.op = "echo";
    step.params.params = Json{{"n", id}};
    return m;
  }

  // The node results the drainer delivered for the deployment: what the
  // dispatcher answered.
  std::vector<Json> node_results(const std::string& id) {
    std::vector<Json> out;
    for (const auto& m : memory_->history()) {
      if (m.topic != kResultTopic) continue;
      auto result = Json::parse(m.payload);
      if (result["request_id"].get<std::string>().starts_with("ota:" + id + ":")) out.push_back(std::move(result));
    }
    return out;
  }

  // The session ended "successful" with one echo answer from the plug-in.
  void expect_invoked(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return session(id).status == store::SessionStatus::successful; }, 60s))
        << id << " is " << store::db_text(session(id).status);
    ASSERT_TRUE(eventually([&] { return !node_results(id).empty(); })) << id;
    const auto results = node_results(id);
    ASSERT_EQ(results.size(), 1u) << id;
    EXPECT_EQ(results[0]["return_code"], 0) << results[0].dump();
    EXPECT_EQ(must(zorvik::parse_json_strict(results[0]["return_message"].get<std::string>()))["n"], id);
  }

  // A window of nine minutes that opened a minute ago, every day (too short
  // for a start jitter); or the same on no day at all.
  void store_windows(bool open_now) {
    store::WindowSet set;
    set.windows_rev = open_now ? "open" : "shut";
    set.computed_at = "2026-01-01T00:00:00Z";
    const auto opened = zorvik::now() - 1min;
    const auto minutes =
        std::chrono::floor<std::chrono::minutes>(opened - std::chrono::floor<std::chrono::days>(opened)).count();
    const std::string start = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    std::vector<std::int32_t> days;
    if (open_now) days = {0, 1, 2, 3, 4, 5, 6};
    set.windows.push_back({"w1", "UTC", days, start, 9});
    ASSERT_TRUE(store_->replace_window_set(set));
  }

  zorvik::testing::ScopedEnv env_;
  zorvik::testing::TempDir markers_;
};

TEST_F(EngineNodeStep, AWindowThatOpensLaterIsFoundByTheWindowTimer) {
  store_windows(false);
  auto m = node_manifest("d-window");
  m.window_policy = "window_only";
  m.window_selection = std::vector<std::string>{"w1"};
  queue(m);
  ASSERT_TRUE(engine_->picker_tick());
  ASSERT_EQ(session("d-window").status, store::SessionStatus::awaiting_window);

  start_outbox_drainer();
  engine_->start();
  store_windows(true);
  expect_invoked("d-window");
}

TEST_F(EngineNodeStep, AScheduledSessionAndOneQueuedBehindItBothReachTheDispatcher) {
  const auto due = zorvik::rfc3339(zorvik::now() + 1500ms);
  queue(node_manifest("d-first"));
  queue(node_manifest("d-second"));
  edit_session("d-first", [&](auto& row) { row.scheduled_at = due; });
  edit_session("d-second", [&](auto& row) { row.scheduled_at = due; });
  set_queued_at("d-second", zorvik::rfc3339(zorvik::now() + 1s));  // behind d-first

  start_outbox_drainer();
  engine_->start();
  expect_invoked("d-first");
  expect_invoked("d-second");
  EXPECT_GE(session("d-second").started_at, session("d-first").finished_at);
}

TEST_F(EngineNodeStep, ASessionInterruptedMidStepIsResumedByANewEngine) {
  queue(node_manifest("d-resume"));
  edit_session("d-resume", [](auto& row) {
    row.status = store::SessionStatus::in_progress;
    row.started_at = "2026-02-02T00:00:00Z";
  });
  auto steps = must(store_->list_steps("d-resume"));
  ASSERT_EQ(steps.size(), 1u);
  steps[0].status = store::StepStatus::in_progress;
  ASSERT_TRUE(store_->upsert_step(steps[0]));

  // A new engine over the same state.db, started as the agent starts one.
  rebuild_engine([](auto&) {});
  ASSERT_TRUE(engine_->recover_interrupted_plan_steps());
  start_outbox_drainer();
  engine_->start();
  expect_invoked("d-resume");
}

}  // namespace
