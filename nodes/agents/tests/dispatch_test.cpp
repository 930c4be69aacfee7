// The request dispatcher as the plug-in runs it: in a child of this test
// running as the unprivileged test user, over a real install root, at a
// time the test chooses. The order of checks, the signed authorization and
// the execution journal; and that nothing of the built plug-in keeps
// running once the host has unloaded it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "agents_fixture.hpp"
#include "common/base64.hpp"
#include "lumbra_agents/invoke.hpp"

namespace lumbra_agents {
namespace {

using agents_testing::Layout;
using agents_testing::uuid;
using zorvik::Json;

// In the child (see main): one request a line in, one answer a line out.
int dispatch_lines() {
  for (std::string line; std::getline(std::cin, line);) {
    const Json c = Json::parse(line);
    auto r =
        invoke(c["root"].get<std::string>(), c["home"].get<std::string>(), c["op"].get<std::string>(),
               c["request"].get<std::string>(), c["now"].get<std::uint64_t>(), nodes_testing::execution_key_text());
    std::cout << (r ? Json{{"code", 0}, {"message", r->dump()}}
                    : Json{{"code", r.error().code}, {"message", r.error().message}})
                     .dump()
              << "\n";
  }
  return 0;
}

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// In the child (see main): loads the plug-in, runs one invocation and
// unloads it as the node host does; the threads before and after.
int invoke_and_unload(const char* plugin, const char* op, const char* request) {
  const std::size_t before = threads();
  void* handle = ::dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return 3;
  using InvokeFn = std::int32_t (*)(const char*, const char*, std::uint8_t*, std::uint64_t, std::uint64_t*);
  auto invoke_fn = reinterpret_cast<InvokeFn>(::dlsym(handle, "node_invoke"));
  if (!invoke_fn) return 3;
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t length = 0;
  const std::int32_t rc = invoke_fn(op, request, buffer.data(), buffer.size(), &length);
  ::dlclose(handle);
  std::cout << Json{{"rc", rc},
                    {"text", std::string(reinterpret_cast<const char*>(buffer.data()), length)},
                    {"threads_before", before},
                    {"threads_after", threads()}}
                   .dump()
            << "\n";
  return 0;
}

using signing_testing::Case;

class AgentsDispatch : public signing_testing::ReadyLayoutTest<Layout> {
 protected:
  // Answers to the requests, in one child as the test user.
  std::vector<Json> run(const std::vector<std::pair<std::string, std::string>>& requests, std::uint64_t now) {
    std::vector<Json> lines;
    for (const auto& [op, text] : requests)
      lines.push_back(Json{{"root", layout_.root().string()},
                           {"home", layout_.home().string()},
                           {"op", op},
                           {"request", text},
                           {"now", now}});
    return nodes_testing::run_self_dispatch(*user_, lines);
  }

  void check(const std::vector<Case>& cases, std::uint64_t now) {
    std::vector<std::pair<std::string, std::string>> requests;
    for (const auto& c : cases) requests.emplace_back(c.op, c.request);
    signing_testing::expect_answers(cases, run(requests, now));
  }
};

const std::string kFresh = "Fresh signed Lumbra execution authorization required.";
const std::string kMismatch = "Execution authorization expired or does not match this request/device.";

Json start_args(const Json& changes = Json::object()) {
  Json a = {{"agent", "codex"}, {"prompt", "hello"}, {"cwd", "/srv"}};
  for (const auto& [k, v] : changes.items()) a[k] = v;
  return a;
}

TEST_F(AgentsDispatch, ChecksInOrder) {
  const std::string minutes = "Minutes must be 1 to 60.";
  const std::string prompt = "A prompt of up to 8000 characters and a folder are required.";
  std::string e8000;
  for (int i = 0; i < 8000; ++i) e8000 += "\xC3\xA9";
  const std::string at_limit = "{}" + std::string(65534, ' ');
  const std::vector<Case> cases = {
      {"unknown op", "nope", "{}", 1, "Unknown lumbra-agents operation."},
      {"op names are exact", "Get_status", "{}", 1, "Unknown lumbra-agents operation."},
      {"over the size limit", "get_status", at_limit + " ", 2, "Request too large."},
      {"at the size limit", "get_status", at_limit, 0, "\"agents_enabled\":true"},
      {"not JSON", "get_status", "{", 2, "Invalid request JSON."},
      {"empty text", "get_status", "", 2, "Invalid request JSON."},
      {"not an object", "get_status", "[]", 2, "Arguments must be an object."},
      {"status with an envelope", "get_status", R"({"_lumbra":{"payload":"x"},"_zorvik":{}})", 0,
       R"("agents_found":4)"},
      {"status with an argument", "get_status", R"({"x":1})", 2, "Unsupported argument."},
      {"agents with an argument", "list_agents", R"({"agent":"codex"})", 2, "Unsupported argument."},
      {"unknown agent", "start_task", start_args({{"agent", "gpt"}}).dump(), 2, "Unknown agent."},
      {"minutes 0", "start_task", start_args({{"minutes", 0}}).dump(), 2, minutes},
      {"minutes 61", "start_task", start_args({{"minutes", 61}}).dump(), 2, minutes},
      {"minutes 1.5", "start_task", start_args({{"minutes", 1.5}}).dump(), 2, minutes},
      {"minutes 60.0", "start_task", start_args({{"minutes", 60.0}}).dump(), 2, minutes},
      {"minutes as text", "start_task", start_args({{"minutes", "15"}}).dump(), 2, minutes},
      {"minutes 60, unsigned", "start_task", start_args({{"minutes", 60}}).dump(), 4, kFresh},
      {"8000 two-byte characters", "start_task", start_args({{"prompt", e8000}}).dump(), 4, kFresh},
      {"8001 characters", "start_task", start_args({{"prompt", e8000 + "x"}}).dump(), 2, prompt},
      {"empty prompt", "start_task", start_args({{"prompt", ""}}).dump(), 2, prompt},
      {"prompt with NUL", "start_task", start_args({{"prompt", std::string("a\0b", 3)}}).dump(), 2, prompt},
      {"no folder", "start_task", R"({"agent":"pi","prompt":"p"})", 2, prompt},
      {"bad task id", "task_output", R"({"task_id":"x"})", 2, "A valid task ID is required."},
      {"empty cursor", "task_output", Json{{"task_id", uuid(1)}, {"cursor", ""}}.dump(), 2, "Invalid output cursor."},
      {"max_bytes 4097", "task_output", Json{{"task_id", uuid(1)}, {"max_bytes", 4097}}.dump(), 2,
       "Invalid numeric bound."},
      {"cancel with a cursor", "cancel_task", Json{{"task_id", uuid(1)}, {"cursor", "c"}}.dump(), 2,
       "Unsupported argument."},
  };
  check(cases, agents_testing::now_secs());

  // With tasks turned off a start is refused before its authorization is
  // looked at; a task started before still answers.
  const std::string task = uuid(2);
  const Json start = {{"agent", "codex"}, {"prompt", "emit 6869"}, {"cwd", layout_.work().string()}};
  check({{"started", "start_task", agents_testing::signed_request("start_task", start, task).dump(), 0, task}},
        agents_testing::now_secs());
  layout_.write_agents_policy(false, true);
  layout_.tree.give(*user_);
  check({{"start", "start_task", start_args().dump(), 4, "Agent tasks are turned off on this computer."},
         {"unsigned output", "task_output", Json{{"task_id", task}}.dump(), 4, kFresh},
         {"output", "task_output", agents_testing::signed_request("task_output", {{"task_id", task}}, uuid(3)).dump(),
          0, R"("output":"hi")"},
         {"cancel", "cancel_task", agents_testing::signed_request("cancel_task", {{"task_id", task}}, uuid(4)).dump(),
          0, R"("cancel_requested":false)"},
         {"status", "get_status", "{}", 0, R"("agents_enabled":false,"agents_found":4)"}},
        agents_testing::now_secs());
}

TEST_F(AgentsDispatch, Authorization) {
  const std::uint64_t now = 1'800'000'000;
  unsigned next = 100;
  // A list_agents request whose statement `change` alters.
  auto list = [&](auto change) {
    const std::string id = uuid(next++);
    Json st = nodes_testing::statement("lumbra-agents", "list_agents", Json::object(), id, "bind-1", now);
    change(st);
    return agents_testing::request(Json::object(), id, st);
  };
  auto set = [](const char* k, Json v) { return [=](Json& st) { st[k] = v; }; };
  auto window = [](std::uint64_t issued, std::uint64_t expires) {
    return [=](Json& st) {
      st["issued_at"] = issued;
      st["expires_at"] = expires;
    };
  };
  Json padded = list([](Json&) {});
  padded["_lumbra"]["payload"] = padded["_lumbra"]["payload"].get<std::string>() + "=";
  Json small_order = list([](Json&) {});
  std::string r_identity(64, '\0');
  r_identity[0] = 1;
  small_order["_lumbra"]["signature"] = zorvik::base64url_encode(r_identity);
  Json no_host = list([](Json&) {});
  no_host.erase("_zorvik");
  Json no_envelope = list([](Json&) {});
  no_envelope.erase("_lumbra");
  // The request asks for 15 bytes, the statement signed 15.0.
  const std::string id15 = uuid(next++);
  Json st15 = nodes_testing::statement("lumbra-agents", "task_output", {{"task_id", id15}, {"max_bytes", 15.0}}, id15,
                                       "bind-1", now);
  Json form = agents_testing::request({{"task_id", id15}, {"max_bytes", 15}}, id15, st15);

  const std::vector<Case> cases = {
      {"fresh", "list_agents", list([](Json&) {}).dump(), 0, R"("agents":[{"agent":"codex")"},
      {"60 seconds apart", "list_agents", list(window(now, now + 60)).dump(), 0, "agents"},
      {"61 seconds apart", "list_agents", list(window(now, now + 61)).dump(), 4, kMismatch},
      {"issued 5 s ahead", "list_agents", list(window(now + 5, now + 60)).dump(), 0, "agents"},
      {"issued 6 s ahead", "list_agents", list(window(now + 6, now + 60)).dump(), 4, kMismatch},
      {"expiring now", "list_agents", list(window(now - 10, now)).dump(), 4, kMismatch},
      {"another domain", "list_agents", list(set("domain", "lumbra-share")).dump(), 4, kMismatch},
      {"another binding", "list_agents", list(set("binding_id", "bind-2")).dump(), 4, kMismatch},
      {"a purpose", "list_agents", list(set("purpose", "x")).dump(), 4, kMismatch},
      {"no host context", "list_agents", no_host.dump(), 4, kMismatch},
      {"15 against 15.0", "task_output", form.dump(), 4, kMismatch},
      {"no envelope", "list_agents", no_envelope.dump(), 4, kFresh},
      {"padded payload", "list_agents", padded.dump(), 4, "Invalid execution authorization."},
      {"small-order R", "list_agents", small_order.dump(), 4, "Execution signature rejected."},
      {"short client session", "list_agents", list(set("client_session", "abc")).dump(), 4,
       "Agent tasks require signed OAuth client-family ownership."},
      {"no client session", "list_agents", list([](Json& st) { st.erase("client_session"); }).dump(), 4,
       "Agent tasks require signed OAuth client-family ownership."},
  };
  check(cases, now);
}

TEST_F(AgentsDispatch, JournalRunsARequestOnce) {
  const std::uint64_t now = agents_testing::now_secs();
  const std::string listed = uuid(500), refused = uuid(501);
  const Json list = agents_testing::signed_request("list_agents", Json::object(), listed);
  // The op itself refuses: the task was never started.
  const Json output = agents_testing::signed_request("task_output", {{"task_id", uuid(502)}}, refused);
  Json other = agents_testing::signed_request("list_agents", Json::object(), listed, std::string(64, 'c'));
  const auto answers = run({{"list_agents", list.dump()},
                            {"list_agents", list.dump()},
                            {"list_agents", other.dump()},
                            {"task_output", output.dump()},
                            {"task_output", output.dump()}},
                           now);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["code"], 0);
  EXPECT_EQ(answers[1], answers[0]) << "the recorded result";
  EXPECT_EQ(answers[2], (Json{{"code", 4}, {"message", "Request ID was already used for another execution."}}));
  EXPECT_EQ(answers[3], (Json{{"code", 4}, {"message", "This task does not exist or belongs to another connection."}}));
  EXPECT_EQ(answers[4], (Json{{"code", 8},
                              {"message", "OUTCOME_UNKNOWN: this request was already started. It was not repeated."}}));

  const fs::path executions = layout_.root() / "nodes/lumbra-agents/executions";
  const Json completed = {{"payload", list["_lumbra"]["payload"]},
                          {"result", Json::parse(answers[0]["message"].get<std::string>())},
                          {"state", "completed"}};
  const Json running = {{"payload", output["_lumbra"]["payload"]}, {"state", "running"}};
  EXPECT_EQ(zorvik::testing::read_all(executions / (listed + ".json")), completed.dump());
  EXPECT_EQ(zorvik::testing::read_all(executions / (refused + ".json")), running.dump());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(executions)) ++files;
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

TEST_F(AgentsDispatch, NothingOutlivesTheCallButTheWorker) {
  const std::string task = uuid(600);
  const Json start = {{"agent", "codex"}, {"prompt", "hold"}, {"cwd", layout_.work().string()}};
  zorvik::testing::RunOptions o;
  o.args = {fs::read_symlink("/proc/self/exe").string(), "--unload", ZORVIK_LUMBRA_AGENTS, "start_task",
            agents_testing::signed_request("start_task", start, task).dump()};
  o.run_as_user = user_->name;
  o.env = {{"ZORVIK_ROOT", layout_.root().string()}, {"HOME", layout_.home().string()}};
  auto r = zorvik::testing::run_process(o);
  ASSERT_EQ(r.status, 0) << r.err;
  auto line = zorvik::parse_json_strict(r.out);
  ASSERT_TRUE(line) << r.out;
  EXPECT_EQ((*line)["rc"], 0) << *line;
  EXPECT_EQ((*line)["threads_after"], (*line)["threads_before"]) << "no thread waits on the worker";
  // The worker lives on as the leader of its own group; let it go.
  const auto started = zorvik::parse_json_strict(agents_testing::started_log(layout_.root(), task));
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["group_leader"], true);
  EXPECT_TRUE(agents_testing::send_cancel(agents_testing::socket_path(layout_.root(), task)));
}

}  // namespace
}  // namespace lumbra_agents

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--dispatch") return lumbra_agents::dispatch_lines();
  if (argc == 5 && std::string(argv[1]) == "--unload")
    return lumbra_agents::invoke_and_unload(argv[2], argv[3], argv[4]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
