// liblumbra_agents in the node host's own children: the real zorvik-agent
// runs `__invoke-node`, `__node-health` and `__node-introspect` as the test
// user, with the plug-in registered in a real registry.db. The host writes
// `_zorvik` itself, so a signed request's id is the invocation's.
#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "common/fs.hpp"
#include "installed_plugin.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace lumbra_agents {
namespace {

using agents_testing::Layout;
using zorvik::Json;

class AgentsChild : public signing_testing::ReadyLayoutTest<Layout> {
 protected:
  void arrange() override {
    layout_.tree.dir("root/data", 0700);
    plugin_ = layout_.tree.dir("root/dll") / "liblumbra_agents.so";
    nodes_testing::install_plugin(ZORVIK_LUMBRA_AGENTS, plugin_, layout_.root(), "lumbra-agents", "1.1.0");
  }

  Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, layout_.root(), args, input, layout_.home());
  }

  // One invocation; `params` signed for `op` under the request id when
  // `sign` is set.
  Json invoke(const std::string& op, const Json& arguments, const std::string& request_id, bool sign) const {
    Json params = arguments;
    if (sign)
      params["_lumbra"] = nodes_testing::signed_envelope(
          nodes_testing::statement("lumbra-agents", op, arguments, request_id, "bind-1", agents_testing::now_secs()));
    const Json command = {{"protocol_version", 1},     {"request_id", request_id},
                          {"domain", "lumbra-agents"}, {"op", op},
                          {"params", params},          {"context", {{"source", "control"}}}};
    return agent({"__invoke-node"}, command.dump());
  }

  fs::path plugin_;
};

TEST_F(AgentsChild, SignedTaskThroughTheHost) {
  auto status = invoke("get_status", Json::object(), agents_testing::uuid(1), false);
  ASSERT_EQ(status["return_code"], 0) << status;
  EXPECT_EQ(Json::parse(status["return_message"].get<std::string>())["agents_found"], 4);

  const std::string task = agents_testing::uuid(2);
  const Json start = {{"agent", "codex"}, {"prompt", "emit 6f6b"}, {"cwd", layout_.work().string()}};
  auto started = invoke("start_task", start, task, true);
  ASSERT_EQ(started["return_code"], 0) << started;
  EXPECT_EQ(Json::parse(started["return_message"].get<std::string>())["task_id"], task);

  // A request id the statement does not name: the host's `_zorvik` wins.
  Json params = {{"task_id", task}};
  params["_lumbra"] = nodes_testing::signed_envelope(nodes_testing::statement(
      "lumbra-agents", "task_output", params, agents_testing::uuid(3), "bind-1", agents_testing::now_secs()));
  params["_zorvik"] = {{"request_id", agents_testing::uuid(3)}};
  const Json command = {{"protocol_version", 1},     {"request_id", agents_testing::uuid(4)},
                        {"domain", "lumbra-agents"}, {"op", "task_output"},
                        {"params", params},          {"context", {{"source", "control"}}}};
  auto mismatched = agent({"__invoke-node"}, command.dump());
  EXPECT_EQ(mismatched["return_code"], 4);
  EXPECT_EQ(mismatched["return_message"], "Execution authorization expired or does not match this request/device.");
}

TEST_F(AgentsChild, TheBuiltWorkerRunsTheToolAndObeysCancel) {
  // The real worker instead of the stand-in; codex prints its prompt back,
  // claude waits to be stopped.
  const fs::path worker = layout_.tree / "bin/lumbra-agents-worker";
  fs::copy_file(ZORVIK_AGENTS_WORKER, worker, fs::copy_options::overwrite_existing);
  fs::permissions(worker, fs::perms(0755));
  const fs::path ready = layout_.tree.dir("log", 0777) / "ready";
  layout_.tree.file("home/.local/bin/codex", "#!/bin/sh\ncat\nprintf ' done'\n", 0755);
  layout_.tree.file("home/.local/bin/claude", "#!/bin/sh\n: > " + ready.string() + "\nexec sleep 1000\n", 0755);
  layout_.tree.give(*user_);
  const fs::path tasks = layout_.root() / "nodes/lumbra-agents/tasks";
  auto wait_state = [&](const std::string& id, const std::string& state) {
    return zorvik::testing::eventually(
        [&] {
          auto s = zorvik::parse_json_strict(zorvik::testing::read_all(tasks / (id + ".status")));
          return s && s->value("state", "") == state;
        },
        std::chrono::minutes(1));
  };
  auto message = [](const Json& answer) { return Json::parse(answer["return_message"].get<std::string>()); };

  const std::string done = agents_testing::uuid(10);
  auto started =
      invoke("start_task", {{"agent", "codex"}, {"prompt", "hello"}, {"cwd", layout_.work().string()}}, done, true);
  ASSERT_EQ(started["return_code"], 0) << started;
  ASSERT_TRUE(wait_state(done, "completed"));
  auto output = invoke("task_output", {{"task_id", done}}, agents_testing::uuid(11), true);
  ASSERT_EQ(output["return_code"], 0) << output;
  EXPECT_EQ(message(output)["output"], "hello done");
  EXPECT_EQ(message(output)["complete"], true);
  EXPECT_EQ(message(output)["exit_code"], 0);

  const std::string held = agents_testing::uuid(12);
  started =
      invoke("start_task", {{"agent", "claude"}, {"prompt", "wait"}, {"cwd", layout_.work().string()}}, held, true);
  ASSERT_EQ(started["return_code"], 0) << started;
  ASSERT_TRUE(zorvik::testing::eventually([&] { return fs::exists(ready); }, std::chrono::minutes(1)));
  auto cancelled = invoke("cancel_task", {{"task_id", held}}, agents_testing::uuid(13), true);
  ASSERT_EQ(cancelled["return_code"], 0) << cancelled;
  EXPECT_EQ(message(cancelled)["cancel_requested"], true) << cancelled;
  ASSERT_TRUE(wait_state(held, "cancelled"));
  output = invoke("task_output", {{"task_id", held}}, agents_testing::uuid(14), true);
  EXPECT_EQ(message(output)["state"], "cancelled");
  EXPECT_EQ(message(output)["exit_code"], -1);
}

}  // namespace
}  // namespace lumbra_agents
