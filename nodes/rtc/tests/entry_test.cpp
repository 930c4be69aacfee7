// liblumbra_rtc through its C exports, loaded by the plug-in harness as the
// unprivileged test user, against a real socket peer standing in for the
// screen host and real policy files under a test install root.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lumbra_rtc/node.hpp"
#include "socket_plugin_fixture.hpp"

namespace lumbra_rtc {
namespace {

namespace fs = std::filesystem;
using zorvik::Json;

const std::string kGeneration = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStart = "Start a screen share first.";
const std::string kNotThisView = "That live view is not the one running on this computer.";
const std::string kUpdateText(kUpdate);

class Rtc : public nodes_testing::SocketPluginTest {
 protected:
  Rtc() : SocketPluginTest(ZORVIK_LUMBRA_RTC, "nodes/lumbra-rtc", "nodes/lumbra-rtc/r.sock") {}

  void read_policy(const Json& policy = {{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}}) const {
    write("config/lumbra-read-policy.json", policy.dump());
  }
  // The status with the nothing-shared values.
  static std::string nothing(const std::string& binding, bool app_ready, const std::string& generation,
                             const std::string& last_error, const Json& changes = Json::object()) {
    Json status = nothing_shared(binding, app_ready, generation, last_error);
    status.update(changes);
    return status.dump();
  }
};

// A request of `op` whose reserved member names the case, for the peer's
// script to tell the cases apart.
std::string tagged(const std::string& tag, Json params = Json::object()) {
  params["_zorvik"] = {{"request_id", tag}};
  return params.dump();
}
Json rule(const std::string& op, const std::string& tag, Json reply) {
  reply["op"] = op;
  reply["match"] = {{"_zorvik", {{"request_id", tag}}}};
  return reply;
}
Json answer(int code, const std::string& message) {
  return {{"answer", {{"code", code}, {"message", message}}}};
}

// The exports, the domain, the health text and what every catalogue holds
// are checked for every plug-in by the conformance suite; here, this
// plug-in's ops.
TEST_F(Rtc, ExportsDescribeTheNode) {
  auto run = harness({"capabilities", "1048576"});
  ASSERT_EQ(run.calls.size(), 1u);
  auto ordered = zorvik::parse_ordered_json_strict(run.calls[0].text);
  ASSERT_TRUE(ordered) << run.calls[0].text;
  const auto& ops = (*ordered)["ops"];
  ASSERT_EQ(ops.size(), 3u);
  const std::vector<std::pair<std::string, bool>> want = {
      {"get_status", true}, {"start_stream", false}, {"stop_stream", false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(ops[i]["name"], want[i].first);
    EXPECT_EQ(ops[i]["idempotent"], want[i].second);
    const auto& schema = ops[i]["input_schema"];
    EXPECT_EQ(schema["x-lumbra-execution-contract"], "lumbra-rtc@1.1.0");
  }
  EXPECT_EQ(ops[0]["input_schema"]["x-lumbra-output-schema"]["required"].size(), 16u);
  EXPECT_EQ(ops[1]["input_schema"]["required"].size(), 7u);
}

TEST_F(Rtc, StreamOperationsAreForwardedAndMapped) {
  const std::string frame = R"({"code":0,"message":""})";
  struct Case {
    const char* tag;
    Json reply;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"ok", answer(0, R"({"stopped":true})"), {0, R"({"stopped":true})"}},
      {"refused", answer(4, "Screen sharing is off."), {4, "Screen sharing is off."}},
      {"maybe", answer(8, "Unknown."), {8, "Unknown."}},
      {"old host", answer(4, "Unknown RTC operation."), {4, kUpdateText}},
      {"no answer", {{"close", true}}, {8, "OUTCOME_UNKNOWN: RTC result invalid."}},
      {"at cap", {{"total_bytes", 65536}}, {0, std::string(65536 - frame.size(), 'x')}},
      {"over cap", {{"total_bytes", 65537}}, {8, "OUTCOME_UNKNOWN: RTC result too large."}},
      {"code 0.0", {{"raw", R"({"code":0.0,"message":"{}"})"}}, {8, "OUTCOME_UNKNOWN: RTC result code invalid."}},
      {"code -4", answer(-4, "no"), {8, "OUTCOME_UNKNOWN: RTC result code invalid."}},
      {"code 2", answer(2, "no"), {8, "OUTCOME_UNKNOWN: RTC result code invalid."}},
      {"no message", {{"answer", {{"code", 0}}}}, {8, "OUTCOME_UNKNOWN: RTC result absent."}},
  };
  Json script = Json::array();
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& c : cases) {
    script.push_back(rule("stop_stream", c.tag, c.reply));
    calls.push_back({"stop_stream", tagged(c.tag, {{"session_id", "s"}})});
  }
  auto peer = this->peer(script);
  auto answers = invoke_all(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].tag;
  ASSERT_EQ(peer->requests().size(), cases.size());

  // The request goes out sorted and compact, reserved members untouched.
  const std::string params =
      R"({"session_id":"s","_lumbra":{"signature":"g","payload":"p"},"z":{"b":[{"d":1,"c":2}],"a":null},)"
      R"("_zorvik":{"request_id":"ok"}})";
  EXPECT_EQ(invoke("stop_stream", params), (Answer{0, R"({"stopped":true})"}));
  EXPECT_EQ(peer->requests().back(),
            R"({"op":"stop_stream","params":{"_lumbra":{"payload":"p","signature":"g"},"_zorvik":{"request_id":"ok"},)"
            R"("session_id":"s","z":{"a":null,"b":[{"c":2,"d":1}]}}})");
}

TEST_F(Rtc, SocketAndFolderFailures) {
  // Nothing listens: the operation's own advice.
  EXPECT_EQ(invoke_all({{"start_stream", "{}"}, {"stop_stream", "{}"}}),
            (std::vector<Answer>{{4, kStart}, {4, kNotThisView}}));

  {
    auto peer = this->peer(Json::array({answer(0, "{}")}));
    fs::permissions(socket(), fs::perms(0666));
    EXPECT_EQ(invoke("start_stream", "{}"), (Answer{4, "Unsafe RTC service socket."}));
    fs::permissions(socket(), fs::perms(0600));
    fs::permissions(root() / "nodes/lumbra-rtc", fs::perms(0750));
    EXPECT_EQ(invoke("start_stream", "{}"), (Answer{4, "Unsafe RTC state directory."}));
    fs::permissions(root() / "nodes/lumbra-rtc", fs::perms(0700));
    EXPECT_TRUE(peer->requests().empty());
  }
  {
    // The screen host running as another user is refused before a byte is sent.
    auto peer = this->peer(Json::array({answer(0, "{}")}), true);
    EXPECT_EQ(invoke("start_stream", "{}"), (Answer{4, "RTC service peer rejected."}));
    ASSERT_TRUE(peer->wait_for("empty")) << peer->log();
    EXPECT_EQ(peer->received(), "");
  }
}

TEST_F(Rtc, StatusFromTheScreenHost) {
  read_policy();
  const std::string older_status =
      R"({"binding_id":"b-9","screen_permission":"granted","accessibility_permission":"denied","extra":1})";
  auto peer = this->peer(Json::array({
      rule("stream_status", "current", answer(0, R"({"any":"status"})")),
      rule("stream_status", "maybe", answer(8, "OUTCOME_UNKNOWN: busy.")),
      rule("stream_status", "refused", answer(4, "Screen sharing is off.")),
      {{"op", "stream_status"}, {"answer", {{"code", 4}, {"message", "Unknown RTC operation."}}}},
      rule("get_status", "older", answer(0, older_status)),
      rule("get_status", "older required", answer(0, R"({"binding_id":"b-9","screen_permission":"required"})")),
      rule("get_status", "older refused", answer(4, "Not now.")),
      rule("get_status", "older not an object", answer(0, R"(["b-9"])")),
      rule("get_status", "older binding number", answer(0, R"({"binding_id":9})")),
  }));
  struct Case {
    const char* tag;
    std::int64_t code;
    std::string message;
    std::vector<std::string> ops_sent;
  };
  const Case cases[] = {
      {"current", 0, R"({"any":"status"})", {"stream_status"}},
      {"maybe", 8, "OUTCOME_UNKNOWN: busy.", {"stream_status"}},
      {"refused", 4, "Screen sharing is off.", {"stream_status"}},
      {"older",
       0,
       nothing("b-9", true, "", kUpdateText, {{"screen_permission", "granted"}}),
       {"stream_status", "get_status"}},
      {"older required",
       0,
       nothing("b-9", true, "", kUpdateText, {{"screen_permission", "required"}}),
       {"stream_status", "get_status"}},
      {"older refused", 4, "Not now.", {"stream_status", "get_status"}},
      {"older not an object", 4, "RTC status invalid.", {"stream_status", "get_status"}},
      {"older binding number", 4, "RTC status invalid.", {"stream_status", "get_status"}},
      // The screen host is not asked at all.
      {"extra member", 4, "RTC status arguments invalid.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::size_t before = peer->requests().size();
    const std::string params = c.ops_sent.empty() ? tagged(c.tag, {{"x", 1}}) : tagged(c.tag);
    EXPECT_EQ(invoke("get_status", params), (Answer{c.code, c.message}));
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), before + c.ops_sent.size());
    for (std::size_t i = 0; i < c.ops_sent.size(); ++i) {
      EXPECT_EQ(requests[before + i], R"({"op":")" + c.ops_sent[i] + R"(","params":)" + params + "}");
    }
  }
}

TEST_F(Rtc, StatusFromTheLocalFilesWhenTheScreenHostIsAway) {
  read_policy();
  const Json permit = {{"schema", 1},     {"binding_id", "bind-1"},   {"enabled", false}, {"control_allowed", false},
                       {"source_id", ""}, {"generation", kGeneration}};
  auto with = [&](const char* member, Json value) {
    Json p = permit;
    p[member] = std::move(value);
    return p.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> permit;  // none: no file
    mode_t mode;
    std::string generation;
  };
  const std::vector<Case> cases = {
      {"quiet permit", permit.dump(), 0600, kGeneration},
      {"upper-case generation", with("generation", "0F8FAD5B-D9CB-469F-A165-70867728950E"), 0600,
       "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"no permit", std::nullopt, 0600, ""},
      {"enabled", with("enabled", true), 0600, ""},
      {"control allowed", with("control_allowed", true), 0600, ""},
      {"a source", with("source_id", "display:1"), 0600, ""},
      {"another binding", with("binding_id", "bind-2"), 0600, ""},
      {"schema 1.0", with("schema", 1.0), 0600, ""},
      {"35 characters", with("generation", kGeneration.substr(1)), 0600, ""},
      {"not owner-only", permit.dump(), 0644, ""},
      {"not JSON", "{", 0600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "config/lumbra-rtc-local.json");
    if (c.permit) write("config/lumbra-rtc-local.json", *c.permit, c.mode);
    EXPECT_EQ(invoke("get_status", R"({"_zorvik":{"request_id":"r"}})"),
              (Answer{0, nothing("bind-1", false, c.generation, "")}));
  }

  // A socket file nobody serves is the same as none.
  { auto peer = this->peer(Json::array()); }
  EXPECT_EQ(invoke("get_status", "{}"), (Answer{0, nothing("bind-1", false, "", "")}));

  struct Failure {
    const char* name;
    std::function<void()> tweak;
    Answer expected;
  };
  const std::vector<Failure> failures = {
      {"config 0755", [&] { fs::permissions(root() / "config", fs::perms(0755)); }, {4, "Unsafe RTC state directory."}},
      {"no read policy",
       [&] { fs::remove(root() / "config/lumbra-read-policy.json"); },
       {4, "Enrollment policy unavailable."}},
      {"read policy 0640",
       [&] {
         read_policy();
         fs::permissions(root() / "config/lumbra-read-policy.json", fs::perms(0640));
       },
       {4, "Unsafe enrollment policy."}},
      {"no binding",
       [&] {
         read_policy({{"schema", 1}, {"readApproved", true}});
       },
       {4, "RTC enrollment binding absent."}},
      {"schema 2",
       [&] {
         read_policy({{"schema", 2}, {"bindingId", "b"}, {"readApproved", true}});
       },
       {4, "RTC enrollment policy invalid."}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.tweak();
    EXPECT_EQ(invoke("get_status", "{}"), f.expected);
    fs::permissions(root() / "config", fs::perms(0700));
  }
}

// Parameter texts at the size limit: too long for the harness's command
// line, so the child calls the plug-in's invoke as the test user.
TEST_F(Rtc, ParameterTextOfAtMost65536Bytes) {
  auto padded = [](std::size_t size) { return R"({"p":")" + std::string(size - 8, 'x') + R"("})"; };
  const fs::path calls = tree_ / "calls.json";
  std::ofstream(calls) << Json::array({padded(65536), padded(65537)}).dump();
  fs::permissions(calls, fs::perms(0644));
  auto r = nodes_testing::run_self({"--start-stream", calls.string()}, user_, {{"ZORVIK_ROOT", root().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"([4,"Start a screen share first."])"
                   "\n"
                   R"([4,"RTC request too large."])"
                   "\n");
}

}  // namespace
}  // namespace lumbra_rtc

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--start-stream") {
    for (const auto& params : zorvik::Json::parse(zorvik::testing::read_all(argv[2]))) {
      auto outcome = lumbra_rtc::invoke("start_stream", params.get<std::string>());
      std::printf("%s\n", zorvik::Json::array({outcome.code, outcome.message}).dump().c_str());
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
