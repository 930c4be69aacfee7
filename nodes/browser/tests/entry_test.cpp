// liblumbra_browser through its C exports, loaded by the plug-in harness as
// the unprivileged test user, against a real socket peer standing in for the
// browser broker and real policy files under a test install root.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lumbra_browser/node.hpp"
#include "socket_plugin_fixture.hpp"

namespace lumbra_browser {
namespace {

namespace fs = std::filesystem;
using zorvik::Json;

const std::string kNotRunning = "Browser helper is not running.";
const std::string kUnknown = "Browser submission outcome unknown.";
const std::string kInvalid = "Browser result invalid.";
const std::string kGeneration = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Browser : public nodes_testing::SocketPluginTest {
 protected:
  Browser() : SocketPluginTest(ZORVIK_LUMBRA_BROWSER, "nodes/lumbra-browser", "nodes/lumbra-browser/b.sock") {}

  void read_policy(mode_t mode = 0600) const {
    write("config/lumbra-read-policy.json",
          Json{{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}, {"scope", "home"}}.dump(), mode);
  }
  // The helper-required status for the binding "bind-1".
  static std::string helper_required(bool chrome, bool profile, const std::string& generation) {
    return Json{{"domain", "lumbra-browser"},   {"version", "1.0.0"},       {"binding_id", "bind-1"},
                {"chrome_enabled", chrome},     {"broker_ready", false},    {"profile_selected", profile},
                {"extension_installed", false}, {"generation", generation}, {"state", "helper_required"}}
        .dump();
  }
};

Json answer(int code, const std::string& message) {
  return {{"answer", {{"code", code}, {"message", message}}}};
}

// The exports, the domain, the health text and what every catalogue holds
// are checked for every plug-in by the conformance suite; here, this
// plug-in's ops.
TEST_F(Browser, ExportsDescribeTheNode) {
  auto run = harness({"capabilities", "1048576"});
  ASSERT_EQ(run.calls.size(), 1u);
  auto ordered = zorvik::parse_ordered_json_strict(run.calls[0].text);
  ASSERT_TRUE(ordered) << run.calls[0].text;
  const auto& ops = (*ordered)["ops"];
  const std::vector<std::string> names = {"click",      "close_tab", "fill",          "get_status", "go_back",
                                          "go_forward", "list_tabs", "navigate",      "new_tab",    "press_key",
                                          "screenshot", "scroll",    "select_option", "snapshot"};
  const std::set<std::string> idempotent = {"get_status", "list_tabs", "snapshot", "screenshot"};
  ASSERT_EQ(ops.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ops[i]["name"], names[i]);
    EXPECT_EQ(ops[i]["idempotent"], idempotent.contains(names[i]));
    const auto& schema = ops[i]["input_schema"];
    EXPECT_EQ(schema["x-lumbra-execution-contract"], "lumbra-browser@1.0.0");
  }
}

TEST_F(Browser, EveryOperationIsForwardedAndItsAnswerMapped) {
  const std::string frame = R"({"code":0,"message":"{}","pad":""})";
  const std::string padded = R"({"code":0,"message":"{}","pad":")" + std::string(600000 - frame.size(), ' ') + R"("})";
  struct Case {
    const char* op;
    const char* tag;
    Json reply;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"list_tabs", "ok", answer(0, R"({"tabs":[],"truncated":false})"), {0, R"({"tabs":[],"truncated":false})"}},
      {"get_status", "refused", answer(4, "Chrome is closed."), {4, "Chrome is closed."}},
      {"navigate", "maybe", answer(8, "Navigation may have started."), {8, "Navigation may have started."}},
      {"click", "no answer", {{"close", true}}, {8, kUnknown}},
      {"click", "not JSON", {{"raw", "ok"}}, {8, kUnknown}},
      // At the cap the reply is parsed; its message stays within its own limit.
      {"snapshot", "at cap", {{"raw", padded}}, {0, "{}"}},
      {"snapshot", "over cap", {{"total_bytes", 600001}}, {4, "Browser result exceeds its limit."}},
      {"screenshot", "message at limit", {{"message_bytes", 262144}}, {0, std::string(262144, 'x')}},
      {"screenshot", "message over limit", {{"message_bytes", 262145}}, {4, kInvalid}},
      {"fill", "code 2", answer(2, "no"), {4, kInvalid}},
      {"fill", "code 0.0", {{"raw", R"({"code":0.0,"message":"{}"})"}}, {4, kInvalid}},
      {"fill", "no message", {{"answer", {{"code", 0}}}}, {4, kInvalid}},
  };
  Json script = Json::array();
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& c : cases) {
    Json rule = c.reply;
    rule["op"] = c.op;
    rule["match"] = {{"_zorvik", {{"request_id", c.tag}}}};
    script.push_back(rule);
    calls.push_back({c.op, Json{{"_zorvik", {{"request_id", c.tag}}}, {"tab_id", "t"}}.dump()});
  }
  auto peer = this->peer(script);
  auto answers = invoke_all(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].tag;
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0], R"({"op":"list_tabs","params":{"_zorvik":{"request_id":"ok"},"tab_id":"t"}})");
}

TEST_F(Browser, HelperRequiredStatusWhenTheBrokerIsAway) {
  read_policy();
  const Json policy = {{"schema", 1},
                       {"binding_id", "bind-1"},
                       {"enabled", true},
                       {"profile", "Profile 1"},
                       {"generation", kGeneration}};
  auto with = [&](const char* member, Json value) {
    Json p = policy;
    p[member] = std::move(value);
    return p.dump();
  };
  const Json current = {{"schema", 2}, {"binding_id", "bind-1"}, {"enabled", true}, {"generation", kGeneration}};
  auto with2 = [&](const char* member, Json value) {
    Json p = current;
    p[member] = std::move(value);
    return p.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    mode_t mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"matching", policy.dump(), 0600, helper_required(true, true, kGeneration)},
      {"another binding", with("binding_id", "bind-2"), 0600, helper_required(false, false, "")},
      {"schema 1.0", with("schema", 1.0), 0600, helper_required(false, false, "")},
      {"access off", with("enabled", false), 0600, helper_required(false, true, kGeneration)},
      {"empty profile", with("profile", ""), 0600, helper_required(true, false, kGeneration)},
      {"generation a number", with("generation", 7), 0600, helper_required(true, true, "")},
      {"not owner-only", policy.dump(), 0644, helper_required(false, false, "")},
      {"no browser policy", std::nullopt, 0600, helper_required(false, false, "")},
      // The form the helper writes: no profile, exactly four members.
      {"current form", current.dump(), 0600, helper_required(true, false, kGeneration)},
      {"current form off", with2("enabled", false), 0600, helper_required(false, false, kGeneration)},
      {"current form, another binding", with2("binding_id", "bind-2"), 0600, helper_required(false, false, "")},
      {"current form with a profile", with2("profile", "Profile 1"), 0600, helper_required(false, false, "")},
      {"schema 3", with2("schema", 3), 0600, helper_required(false, false, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "config/lumbra-browser-policy.json");
    if (c.policy) write("config/lumbra-browser-policy.json", *c.policy, c.mode);
    EXPECT_EQ(invoke("get_status", "{}"), (Answer{0, c.expected}));
  }
  // Other operations report the failure itself.
  EXPECT_EQ(invoke("list_tabs", "{}"), (Answer{4, kNotRunning}));

  // The read policy decides whether a status can be given at all; no folder
  // is checked for it.
  fs::permissions(root() / "config", fs::perms(0755));
  EXPECT_EQ(invoke("get_status", "{}"), (Answer{0, helper_required(false, false, "")}));
  read_policy(0644);
  EXPECT_EQ(invoke("get_status", "{}"), (Answer{4, "Policy must be owner-only."}));
  fs::remove(root() / "config/lumbra-read-policy.json");
  EXPECT_EQ(invoke("get_status", "{}"), (Answer{4, "Local policy unavailable."}));
}

TEST_F(Browser, SocketChecksAndTheBrokersUser) {
  read_policy();
  {
    auto peer = this->peer(Json::array({answer(0, "{}")}));
    fs::permissions(socket(), fs::perms(0660));
    EXPECT_EQ(invoke("click", "{}"), (Answer{4, "Unsafe browser helper socket."}));
    fs::permissions(socket(), fs::perms(0600));
    fs::permissions(root() / "nodes", fs::perms(0750));
    EXPECT_EQ(invoke("click", "{}"), (Answer{4, "Unsafe browser state directory."}));
    fs::permissions(root() / "nodes", fs::perms(0700));
    EXPECT_TRUE(peer->requests().empty());
  }
  {
    // A broker of another user behind a socket that passes every file check:
    // nothing is sent, and the status falls back as for any failed exchange.
    auto peer = this->peer(Json::array({answer(0, "{}")}), true);
    EXPECT_EQ(invoke_all({{"click", "{}"}, {"get_status", "{}"}}),
              (std::vector<Answer>{{4, "Unsafe browser helper socket."}, {0, helper_required(false, false, "")}}));
    ASSERT_TRUE(peer->wait_for("empty", 2)) << peer->log();
    EXPECT_EQ(peer->received(), "");
  }
}

// Parameter texts at the size limit: too long for the harness's command
// line, so the child calls the plug-in's invoke as the test user.
TEST_F(Browser, ParameterTextOfAtMost65536Bytes) {
  auto padded = [](std::size_t size) { return R"({"p":")" + std::string(size - 8, 'x') + R"("})"; };
  const fs::path calls = tree_ / "calls.json";
  std::ofstream(calls) << Json::array({padded(65536), padded(65537)}).dump();
  fs::permissions(calls, fs::perms(0644));
  auto r = nodes_testing::run_self({"--click", calls.string()}, user_, {{"ZORVIK_ROOT", root().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([4,"Browser helper is not running."])"
                   "\n"
                   R"([4,"Request too large."])"
                   "\n");
}

}  // namespace
}  // namespace lumbra_browser

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--click") {
    for (const auto& params : zorvik::Json::parse(zorvik::testing::read_all(argv[2]))) {
      auto outcome = lumbra_browser::invoke("click", params.get<std::string>());
      std::printf("%s\n", zorvik::Json::array({outcome.code, outcome.message}).dump().c_str());
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
