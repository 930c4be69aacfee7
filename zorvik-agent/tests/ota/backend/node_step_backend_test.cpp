// node_invoke steps through the live step backend: the real dispatcher runs
// the test plug-in in a child copy of the agent under a temporary root, and
// the result rows land in a real state.db outbox.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "node/node_invoke_fixture.hpp"
#include "node/service/dispatcher.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/state/state_store.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::ota::backend {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::must;

constexpr const char* kTopic = "devices/dev-1/node/result";

class NodeStepBackend : public node::testing::InvokeChildTest {
 protected:
  void SetUp() override {
    env_.set("ZORVIK_ROOT", root().string())
        .unset("ZORVIK_DATA_DIR")
        .set("TEST_NODE_MARKERS", markers_.path().string());
    install("test.echo", "echo");
    store_ = must(state::OtaStateStore::open(db_.path() / "state.db"));
    dispatcher_ = node::NodeDispatcher::with_executable(zorvik::testing::bin_path("zorvik-agent"), 2, nullptr);
  }

  LiveStepBackend backend(bool with_topic = true, bool with_dispatcher = true) const {
    LiveStepBackendFields f;
    f.root_dir = root();
    f.staging_dir = root() / "staging";
    f.device_id = "dev-1";
    f.store = store_;
    if (with_topic) f.node_result_topic = kTopic;
    if (with_dispatcher) f.node_dispatcher = dispatcher_;
    return LiveStepBackend(std::move(f));
  }

  static manifest::Step step(std::optional<std::string> domain, std::optional<std::string> op,
                             std::optional<zorvik::Json> params = std::nullopt, std::int32_t timeout_secs = 30) {
    manifest::Step s;
    s.step_id = "step-n";
    s.primitive = "node_invoke";
    s.params.domain = std::move(domain);
    s.params.op = std::move(op);
    s.params.params = std::move(params);
    s.timeout_secs = timeout_secs;
    return s;
  }

  struct Row {
    std::string topic, payload, device_id;
  };
  // Every queued report, oldest first.
  std::vector<Row> rows() const {
    auto db = must(zorvik::sqlite::Database::open(db_.path() / "state.db"));
    auto stmt = must(db.prepare("SELECT topic, payload, device_id FROM ota_report_outbox ORDER BY id"));
    std::vector<Row> out;
    while (must(stmt.step()))
      out.push_back(
          {must(stmt.column<std::string>(0)), must(stmt.column<std::string>(1)), must(stmt.column<std::string>(2))});
    return out;
  }

  zorvik::testing::ScopedEnv env_;
  zorvik::testing::TempDir db_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<node::NodeDispatcher> dispatcher_;
};

TEST_F(NodeStepBackend, InvokesThePluginAndQueuesTheResult) {
  // Names are trimmed of Unicode white space; parameters go as they are, an
  // object when the step has none.
  struct Case {
    std::optional<zorvik::Json> params;
    zorvik::Json echoed_without_context;
  };
  const std::vector<Case> cases = {
      {std::nullopt, zorvik::Json::object()},
      {zorvik::Json{{"n", 1}}, zorvik::Json{{"n", 1}}},
  };
  std::int32_t attempt = 0;
  for (const auto& c : cases) {
    ++attempt;
    SCOPED_TRACE(c.echoed_without_context.dump());
    auto out = backend().run_step("dep-1", step("\u00a0test.echo ", "\techo\u3000", c.params), attempt);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->stdout_text, "");
    auto echoed = must(zorvik::parse_json_strict(out->stderr_text));
    const zorvik::Json context = echoed["_zorvik"];
    EXPECT_EQ(context["source"], "ota");
    EXPECT_EQ(context["deployment_id"], "dep-1");
    EXPECT_EQ(context["step_id"], "step-n");
    EXPECT_EQ(context["attempt"], attempt);
    echoed.erase("_zorvik");
    EXPECT_EQ(echoed, c.echoed_without_context);
  }

  // Any JSON value is passed on: an array reaches the plug-in unchanged.
  auto array = backend().run_step("dep-1", step("test.echo", "echo", zorvik::Json::array({1, "two"})), 3);
  ASSERT_TRUE(array) << array.error().render();
  EXPECT_EQ(array->exit_code, 0);
  EXPECT_EQ(array->stderr_text, R"([1,"two"])");

  const auto queued = rows();
  ASSERT_EQ(queued.size(), 3u);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].topic, kTopic);
    EXPECT_EQ(queued[i].device_id, "dev-1");
    auto payload = must(zorvik::parse_ordered_json_strict(queued[i].payload));
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "request_id", "domain", "op", "return_code",
                                              "return_message"}));
    EXPECT_EQ(payload["request_id"], "ota:dep-1:step-n:" + std::to_string(i + 1));
    EXPECT_EQ(payload["domain"], "test.echo");
    EXPECT_EQ(payload["op"], "echo");
    EXPECT_EQ(payload["return_code"], 0);
  }
}

TEST_F(NodeStepBackend, NodeFailuresAreExitCodes) {
  // A zero limit becomes one second; the dispatcher's -104 sets timed_out.
  auto slept = backend().run_step("dep-1", step("test.echo", "sleep", std::nullopt, 0), 1);
  ASSERT_TRUE(slept) << slept.error().render();
  EXPECT_EQ(slept->exit_code, -104);
  EXPECT_TRUE(slept->timed_out);
  EXPECT_NE(slept->stderr_text.find("(limit 1.0s)"), std::string::npos) << slept->stderr_text;

  auto code7 = backend().run_step("dep-1", step("test.echo", "code7"), 1);
  ASSERT_TRUE(code7) << code7.error().render();
  EXPECT_EQ(code7->exit_code, 7);
  EXPECT_EQ(code7->stderr_text, "x");
  EXPECT_FALSE(code7->timed_out);

  auto missing = backend().run_step("dep-1", step("test.none", "echo"), 1);
  ASSERT_TRUE(missing) << missing.error().render();
  EXPECT_EQ(missing->exit_code, -101);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(NodeStepBackend, RefusalsInvokeNothingAndQueueNothing) {
  struct Case {
    manifest::Step step;
    bool with_dispatcher;
    std::string error;
  };
  const std::vector<Case> cases = {
      {step("  ", "echo"), true, "node_invoke step missing domain or op (authoring error)"},
      {step("test.echo", std::nullopt), true, "node_invoke step missing domain or op (authoring error)"},
      {step(std::nullopt, "echo"), true, "node_invoke step missing domain or op (authoring error)"},
      {step("test.echo", "echo"), false, "node_invoke step: no node dispatcher wired on this device"},
  };
  for (const auto& c : cases) {
    auto out = backend(true, c.with_dispatcher).run_step("dep-1", c.step, 1);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().render(), c.error);
  }
  EXPECT_FALSE(loaded("echo"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(NodeStepBackend, WithoutAResultTopicNothingIsQueued) {
  manifest::Step s = step("test.echo", "code7");
  executor::PlanReportTarget target{
      .deployment_id = "dep-1", .component_id = "c1", .step_id = "step-n", .version = "rel-1", .attempt = 3};
  auto out = backend(false).run_step_watched(target, s, nullptr, std::make_shared<process::StepLogCapture>());
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace zorvik_agent::ota::backend
