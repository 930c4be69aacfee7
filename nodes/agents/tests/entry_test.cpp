// liblumbra_agents through its C exports: the real library loaded by the
// plug-in harness in a process of its own, as the unprivileged test user,
// over a real install root, with the stand-in worker started for real.
#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "harness/plugin_harness.hpp"

namespace lumbra_agents {
namespace {

using agents_testing::Layout;
using agents_testing::uuid;
using node_glue::testing::hex;
using zorvik::Json;

class AgentsEntry : public signing_testing::EntryTest<Layout> {
 protected:
  AgentsEntry() : EntryTest(ZORVIK_LUMBRA_AGENTS, agents_testing::signed_request, agents_testing::kSession) {}
};

// The exports, the domain, the health text and what every catalogue holds
// are checked for every plug-in by the conformance suite; here, this
// plug-in's ops.
TEST_F(AgentsEntry, Catalogue) {
  auto first = call({"capabilities", "1048576"});
  ASSERT_EQ(first.rc, 0);
  auto caps = zorvik::parse_json_strict(first.text);
  ASSERT_TRUE(caps);
  signing_testing::expect_ops(*caps,
                              {{"get_status", true, Json::array()},
                               {"list_agents", true, Json::array()},
                               {"start_task", false, {"agent", "prompt", "cwd"}},
                               {"task_output", true, {"task_id"}},
                               {"cancel_task", false, {"task_id"}}},
                              "lumbra-agents@1.0.0", [](const Json& in, bool) {
                                const Json& out = in["x-lumbra-output-schema"];
                                std::vector<std::string> names;
                                for (const auto& [member, _] : out["properties"].items()) names.push_back(member);
                                auto listed = out["required"].get<std::vector<std::string>>();
                                std::ranges::sort(listed);
                                EXPECT_EQ(listed, names) << "every result member is required";
                              });
}

TEST_F(AgentsEntry, RootAndEnvironment) {
  const fs::path home_root = layout_.tree.dir("home/Library/Application Support/ZorvikLumbra/config", 0700);
  layout_.tree.file("home/Library/Application Support/ZorvikLumbra/config/lumbra-read-policy.json",
                    agents_testing::read_policy({}).dump(), 0600);
  layout_.tree.give(*user_);
  const std::string unreadable = "Local policy or execution record could not be opened safely.";
  struct Case {
    const char* name;
    std::string op;
    bool as_root;
    std::map<std::string, std::optional<std::string>> env;
    std::int64_t rc;
    std::string text;  // for 0: a part of the result
  };
  const std::vector<Case> cases = {
      {"unknown op as root", "delete", true, {}, 1, "Unknown lumbra-agents operation."},
      {"known op as root", "get_status", true, {}, 4, "Execution as administrator is refused."},
      {"empty root", "get_status", false, {{"ZORVIK_ROOT", ""}}, 4, unreadable},
      {"no root and no home",
       "get_status",
       false,
       {{"ZORVIK_ROOT", std::nullopt}, {"HOME", std::nullopt}},
       4,
       unreadable},
      {"no root, relative home", "get_status", false, {{"ZORVIK_ROOT", std::nullopt}, {"HOME", "home"}}, 4, unreadable},
      {"root under the home folder",
       "get_status",
       false,
       {{"ZORVIK_ROOT", std::nullopt}},
       0,
       R"("agents_enabled":false,"agents_found":4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call({"invoke", "1048576", hex(c.op), hex("{}")}, c.as_root, c.env);
    EXPECT_EQ(got.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
    } else {
      EXPECT_EQ(got.text, c.text);
    }
  }
}

TEST_F(AgentsEntry, TaskLifecycle) {
  // "h", "é" (2 bytes), "llo": the worker holds the task until cancelled.
  const Json start = {{"agent", "claude"},
                      {"prompt", "emit " + hex("h\xC3\xA9llo") + "\nhold"},
                      {"cwd", (layout_.work() / "project").string()},
                      {"minutes", 5}};
  const std::string task = uuid(1);
  const Json started = result("start_task", start, task);
  EXPECT_EQ(started, (Json{{"task_id", task},
                           {"agent", "claude"},
                           {"state", "running"},
                           {"exit_code", -1},
                           {"output_bytes", 6},
                           {"cancel_requested", false}}));

  // Two bytes of room: "h", then "é" whole on the next page.
  const Json first = result("task_output", {{"task_id", task}, {"max_bytes", 2}}, uuid(2));
  EXPECT_EQ(first["output"], "h");
  const Json second =
      result("task_output", {{"task_id", task}, {"max_bytes", 2}, {"cursor", first["next_cursor"]}}, uuid(3));
  EXPECT_EQ(second["output"], "\xC3\xA9");
  EXPECT_EQ(second["complete"], false);

  const Json cancelled = result("cancel_task", {{"task_id", task}}, uuid(4));
  EXPECT_EQ(cancelled["cancel_requested"], true);
  EXPECT_EQ(zorvik::testing::read_all(layout_.root() / "worker-log" / (task + ".received")), "\"cancel\\n\"\n")
      << "exactly one message, exactly cancel";

  const Json rest = result("task_output", {{"task_id", task}, {"cursor", second["next_cursor"]}}, uuid(5));
  EXPECT_EQ(rest["output"], "llo");
  EXPECT_EQ(rest["state"], "cancelled");
  EXPECT_EQ(rest["complete"], true);

  // Another client cannot read it.
  auto other = invoke(
      "task_output", agents_testing::signed_request("task_output", {{"task_id", task}}, uuid(6), std::string(64, 'd')));
  EXPECT_EQ(other.rc, 4);
  EXPECT_EQ(other.text, "This task does not exist or belongs to another connection.");
}

TEST_F(AgentsEntry, RacingProcessesStartOnce) {
  const std::string task = uuid(7);
  const Json request = agents_testing::signed_request(
      "start_task", {{"agent", "pi"}, {"prompt", "emit 61"}, {"cwd", layout_.work().string()}}, task);
  // Two harness processes started together by one shell, each answering
  // into its own file.
  const fs::path out = layout_.tree.dir("race", 0777);
  zorvik::testing::RunOptions o;
  o.args = {"/bin/sh",
            "-c",
            R"("$0" "$1" invoke 1048576 "$2" "$3" > "$4/one" & "$0" "$1" invoke 1048576 "$2" "$3" > "$4/two" & wait)",
            zorvik::testing::bin_path("zorvik-plugin-harness").string(),
            ZORVIK_LUMBRA_AGENTS,
            hex("start_task"),
            hex(request.dump()),
            out.string()};
  o.run_as_user = user_->name;
  o.env = {{"ZORVIK_ROOT", layout_.root().string()}, {"HOME", layout_.home().string()}};
  auto run = zorvik::testing::run_process(o);
  ASSERT_EQ(run.status, 0) << run.err;
  auto answer = [&](const char* name) {
    auto line = zorvik::parse_json_strict(zorvik::testing::read_all(out / name));
    EXPECT_TRUE(line) << name;
    if (!line) return std::pair<std::int64_t, std::string>{-100, ""};
    return std::pair{(*line)["rc"].get<std::int64_t>(),
                     zorvik::hex_decode((*line)["text"].get<std::string>()).value_or("")};
  };
  const auto a = answer("one"), b = answer("two");
  const std::string repeated = "OUTCOME_UNKNOWN: this request was already started. It was not repeated.";
  // One ran it; the other got its recorded result or was told it started.
  ASSERT_TRUE(a.first == 0 || b.first == 0) << a.second << " / " << b.second;
  const auto& ran = a.first == 0 ? a : b;
  const auto& other = a.first == 0 ? b : a;
  EXPECT_TRUE(other == ran || (other.first == 8 && other.second == repeated)) << other.first << " " << other.second;
  const std::string log = agents_testing::started_log(layout_.root(), task);
  EXPECT_EQ(std::ranges::count(log, '\n'), 1) << "one worker started";
}

}  // namespace
}  // namespace lumbra_agents
