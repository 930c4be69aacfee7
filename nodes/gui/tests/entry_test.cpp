// liblumbra_gui through its C exports: the real library loaded by the
// plug-in harness as the unprivileged test user, talking to a scripted
// screen host on a real Unix-domain socket under a real install root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lumbra_gui/gui.hpp"
#include "socket_plugin_fixture.hpp"
#include "testing/env.hpp"

namespace lumbra_gui {
namespace {

using zorvik::Json;
namespace fs = std::filesystem;

constexpr const char* kUpdate = "Update Zorvik Lumbra on this computer to use the screen.";
constexpr const char* kNotRunning = "Open Zorvik Lumbra on this computer.";

const std::string kScreenOff =
    R"({"accessibility_permission":"unknown","app_ready":false,"binding_id":"bind-1","control_enabled":false,)"
    R"("domain":"lumbra-gui","generation":"","gui_enabled":false,"screen_enabled":false,"screen_in_use":false,)"
    R"("screen_permission":"unknown","selected_applications":0,"share_active":false,"share_control":false,)"
    R"("share_expires_at":0,"share_source":"","version":"1.3.0"})";

// A script rule answering `op` (and `contract`, when given) with `reply`.
Json rule(const std::string& op, Json reply, std::optional<std::string> contract = {}) {
  reply["op"] = op;
  if (contract) reply["contract"] = *contract;
  return reply;
}
Json answer(int code, const std::string& message) {
  return {{"answer", {{"code", code}, {"message", message}}}};
}

class Gui : public nodes_testing::SocketPluginTest {
 protected:
  Gui() : SocketPluginTest(ZORVIK_LUMBRA_GUI, "nodes/lumbra-gui", "nodes/lumbra-gui/g.sock") {}

  void SetUp() override {
    SocketPluginTest::SetUp();
    if (IsSkipped()) return;
    read_policy();
  }

  void read_policy(const Json& policy = {{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}}) const {
    write("config/lumbra-read-policy.json", policy.dump());
  }

  // A screen host on `at` instead of the GUI socket, as the test user.
  std::unique_ptr<nodes_testing::SocketPeer> peer_at(const fs::path& at, const Json& script) const {
    return std::make_unique<nodes_testing::SocketPeer>(
        nodes_testing::SocketPeer::Options{.socket = at, .script = script, .user = user_->name});
  }

  using Result = Answer;
};

// Parameter texts at the size limit: too long for the harness's command
// line, so this program runs again as the test user and calls the node.
TEST_F(Gui, ParameterTextOfAtMost65536Bytes) {
  auto host = peer(Json::array({rule("list_windows", answer(0, "{}"))}));
  auto padded = [](std::size_t size) { return fmt::format(R"({{"p":"{}"}})", std::string(size - 8, 'x')); };
  const fs::path calls = tree_ / "calls.json";
  std::ofstream(calls) << Json::array({padded(65536), padded(65537)}).dump();
  fs::permissions(calls, fs::perms(0644));
  auto run = nodes_testing::run_self({"--list-windows", calls.string()}, user_, {{"ZORVIK_ROOT", root().string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[0,\"{}\"]\n[4,\"GUI request too large.\"]\n");
  auto sent = host->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], fmt::format(R"({{"op":"list_windows","params":{}}})", padded(65536)));
}

TEST_F(Gui, RequestLineIsSortedCompactAndPassesEverythingOn) {
  auto host = peer(Json::array({rule("activate_window", answer(8, "Screen host lost track."))}));
  const std::string params =
      "{ \"window_id\": 7, \"_zorvik\": {\"request_id\": \"r-1\", \"b\": [ {\"y\":1, \"x\":2} ]},\n"
      "  \"_lumbra\": {\"signature\": \"c2ln\", \"payload\": \"eyJhIjoxfQ\"}, \"pid\": 42,"
      "  \"generation\": \"caf\xC3\xA9\", \"extra\": {\"z\": null, \"a\": 1.5} }";
  EXPECT_EQ(invoke("activate_window", params), (Result{8, "Screen host lost track."}));
  EXPECT_EQ(host->received(),
            R"({"op":"activate_window","params":{"_lumbra":{"payload":"eyJhIjoxfQ","signature":"c2ln"},)"
            R"("_zorvik":{"b":[{"x":2,"y":1}],"request_id":"r-1"},"extra":{"a":1.5,"z":null},)"
            "\"generation\":\"caf\xC3\xA9\",\"pid\":42,\"window_id\":7}}\n");
}

TEST_F(Gui, FolderSocketAndPeerChecks) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<nodes_testing::SocketPeer>()> arrange;
    std::string message;
  };
  const Json script = Json::array({rule("list_windows", answer(0, "{}"))});
  const fs::path real = root() / "nodes/lumbra-gui/real.sock";
  const std::vector<Case> cases = {
      {"no socket", [] { return nullptr; }, kNotRunning},
      {"no node folder",
       [&] {
         fs::remove_all(root() / "nodes/lumbra-gui");
         return nullptr;
       },
       kNotRunning},
      {"node folder 0750",
       [&] {
         fs::permissions(root() / "nodes/lumbra-gui", fs::perms(0750));
         return peer(script);
       },
       "Unsafe GUI service directory."},
      {"install root of another user",
       [&] {
         EXPECT_EQ(::lchown(root().c_str(), 0, 0), 0);
         return nullptr;
       },
       "Unsafe GUI service directory."},
      {"node folder a link to a good one",
       [&] {
         fs::rename(root() / "nodes/lumbra-gui", root() / "nodes/elsewhere");
         tree_.link("root/nodes/lumbra-gui", "elsewhere");
         tree_.give(*user_, "root");
         return peer_at(root() / "nodes/elsewhere/g.sock", script);
       },
       "Unsafe GUI service directory."},
      {"socket a link to the real one",
       [&] {
         auto host = peer_at(real, script);
         tree_.link("root/nodes/lumbra-gui/g.sock", "real.sock");
         tree_.give(*user_, "root");
         return host;
       },
       "Unsafe GUI service socket."},
      {"socket 0660",
       [&] {
         auto host = peer(script);
         fs::permissions(socket(), fs::perms(0660));
         return host;
       },
       "Unsafe GUI service socket."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = c.arrange();
    EXPECT_EQ(invoke("list_windows", "{}"), (Result{4, c.message}));
    if (host) {
      EXPECT_TRUE(host->requests().empty());
    }
    host.reset();
    // Back to a clean install root for the next case.
    fs::remove_all(root() / "nodes");
    tree_.dir("root/nodes/lumbra-gui", 0700);
    fs::permissions(root() / "nodes", fs::perms(0700));
    fs::permissions(root(), fs::perms(0700));
    tree_.give(*user_, "root");
  }
}

TEST_F(Gui, PeerOfAnotherUserIsRejectedBeforeWriting) {
  auto host = peer(Json::array({rule("list_windows", answer(0, "{}"))}), true);
  EXPECT_EQ(invoke("list_windows", "{}"), (Result{4, "GUI service peer rejected."}));
  EXPECT_TRUE(host->wait_for("empty")) << host->log();
  EXPECT_TRUE(host->requests().empty());
}

TEST_F(Gui, RepliesMappedToResults) {
  const std::string overhead = R"({"code":4,"message":""})";
  struct Case {
    const char* name;
    Json reply;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exactly the reply cap", {{"code", 4}, {"total_bytes", 300000}}, 4, std::string(300000 - overhead.size(), 'x')},
      {"one byte over the cap", {{"code", 4}, {"total_bytes", 300001}}, 8, "OUTCOME_UNKNOWN: GUI result too large."},
      {"success of 120000 bytes", {{"code", 0}, {"message_bytes", 120000}}, 0, std::string(120000, 'x')},
      {"success of 120001 bytes",
       {{"code", 0}, {"message_bytes", 120001}},
       4,
       "The result is too large to return. Try again."},
      {"code 0.0", {{"raw", R"({"code":0.0,"message":"{}"})"}}, 8, "OUTCOME_UNKNOWN: GUI result code invalid."},
      {"code -4", {{"raw", R"({"code":-4,"message":"no"})"}}, 8, "OUTCOME_UNKNOWN: GUI result code invalid."},
      {"code 2", {{"raw", R"({"code":2,"message":"no"})"}}, 8, "OUTCOME_UNKNOWN: GUI result code invalid."},
      {"no code", {{"raw", R"({"message":"{}"})"}}, 8, "OUTCOME_UNKNOWN: GUI result code invalid."},
      {"no message", {{"raw", R"({"code":0})"}}, 8, "OUTCOME_UNKNOWN: GUI result absent."},
      {"message not text", {{"raw", R"({"code":0,"message":{}})"}}, 8, "OUTCOME_UNKNOWN: GUI result absent."},
      {"not JSON", {{"raw", "{\"code\":0,"}}, 8, "OUTCOME_UNKNOWN: GUI result invalid."},
      {"closed without answer", {{"close", true}}, 8, "OUTCOME_UNKNOWN: GUI result invalid."},
      {"an operation the host does not know", answer(4, "Unknown GUI operation."), 4, kUpdate},
      {"other members ignored", {{"raw", R"({"code":4,"message":"Window gone.","detail":[1]})"}}, 4, "Window gone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = peer(Json::array({rule("list_windows", c.reply)}));
    EXPECT_EQ(invoke("list_windows", "{}"), (Result{c.code, c.message}));
    EXPECT_EQ(host->requests().size(), 1u);
  }
}

// What a screen host of each contract answers to the status requests, and
// every operation it is sent answered with {"done":true}.
Json host_script(const std::string& contract) {
  const Json status = {{"binding_id", "bind-2"},
                       {"gui_enabled", true},
                       {"screen_enabled", true},
                       {"share_source", "display-1"},
                       {"version", contract}};
  const Json invalid = answer(4, "GUI status arguments invalid.");
  Json script = Json::array();
  if (contract == "1.3.0") {
    script.push_back(
        rule("screen_status", {{"raw", R"({"message":"{\"version\":\"1.3.0\", \"z\":1}","code":0})"}}, "1.3.0"));
  } else if (contract == "1.2.0") {
    script.push_back(rule("screen_status", invalid, "1.3.0"));
    script.push_back(rule("screen_status", answer(0, status.dump()), "1.2.0"));
  } else {
    script.push_back(rule("screen_status", answer(4, "Unknown GUI operation.")));
    script.push_back(rule("get_status", answer(0, status.dump())));
  }
  script.push_back({{"answer", {{"code", 0}, {"message", R"({"done":true})"}}}});
  return script;
}

TEST_F(Gui, NegotiatesTheContractWithOlderScreenHosts) {
  const std::string done = R"({"done":true})";
  const std::string probe13 = R"({"op":"screen_status","params":{"contract":"1.3.0"}})";
  const std::string probe12 = R"({"op":"screen_status","params":{"contract":"1.2.0"}})";
  struct Case {
    const char* name;
    std::string host;  // the contract it serves; "1.0.0" for none
    std::string op;
    Json params;
    std::int64_t code;
    std::string message;
    std::vector<std::string> sent;  // the request lines, in order
  };
  const Json lumbra = {{"payload", "p"}, {"signature", "s"}};
  const std::string status_12 =
      R"({"binding_id":"bind-2","gui_enabled":true,"screen_enabled":true,"share_source":"display-1",)"
      R"("version":"1.3.0"})";
  const std::string status_10 =
      R"({"binding_id":"bind-2","gui_enabled":true,"screen_enabled":false,"screen_in_use":false,)"
      R"("share_active":false,"share_control":false,"share_expires_at":0,"share_source":"","version":"1.3.0"})";
  const std::vector<Case> cases = {
      {"click with snapshot on 1.2.0",
       "1.2.0",
       "click",
       {{"_lumbra", lumbra}, {"ref", "e12"}, {"snapshot", true}},
       4,
       kUpdate,
       {probe13}},
      {"click on 1.2.0",
       "1.2.0",
       "click",
       {{"_lumbra", lumbra}, {"ref", "e12"}},
       0,
       done,
       {probe13, probe12, R"({"op":"click","params":{"_lumbra":{"payload":"p","signature":"s"},"ref":"e12"}})"}},
      {"list_windows with detail false on 1.2.0",
       "1.2.0",
       "list_windows",
       {{"_lumbra", lumbra}, {"detail", false}},
       4,
       kUpdate,
       {probe13}},
      {"list_windows with detail false on 1.3.0",
       "1.3.0",
       "list_windows",
       {{"_lumbra", lumbra}, {"detail", false}},
       0,
       done,
       {probe13, R"({"op":"list_windows","params":{"_lumbra":{"payload":"p","signature":"s"},"detail":false}})"}},
      {"list_windows without detail, never probed",
       "1.0.0",
       "list_windows",
       {{"_lumbra", lumbra}},
       0,
       done,
       {R"({"op":"list_windows","params":{"_lumbra":{"payload":"p","signature":"s"}}})"}},
      {"wait_for on 1.2.0", "1.2.0", "wait_for", {{"_lumbra", lumbra}}, 4, kUpdate, {probe13}},
      {"list_displays on a host without screen_status",
       "1.0.0",
       "list_displays",
       {{"_lumbra", lumbra}},
       4,
       kUpdate,
       {probe13, probe12}},
      {"status of 1.3.0 as it came",
       "1.3.0",
       "get_status",
       {{"_zorvik", {{"request_id", "r-1"}}}},
       0,
       R"({"version":"1.3.0", "z":1})",
       {R"({"op":"screen_status","params":{"_zorvik":{"request_id":"r-1"},"contract":"1.3.0"}})"}},
      {"status of 1.2.0 relabelled", "1.2.0", "get_status", Json::object(), 0, status_12, {probe13, probe12}},
      {"status of an older host gains the screen part",
       "1.0.0",
       "get_status",
       Json::object(),
       0,
       status_10,
       {probe13, probe12, R"({"op":"get_status","params":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = peer(host_script(c.host));
    EXPECT_EQ(invoke(c.op, c.params.dump()), (Result{c.code, c.message}));
    EXPECT_EQ(host->requests(), c.sent);
  }
}

TEST_F(Gui, ProbeAnswersOtherThanNotSupportedEndTheOperation) {
  struct Case {
    const char* name;
    Json reply;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refusal", answer(4, "Screen access is off on this computer."), 4, "Screen access is off on this computer."},
      {"outcome unknown", answer(8, "Try later."), 8, "Try later."},
      {"closed without answer", {{"close", true}}, 8, "OUTCOME_UNKNOWN: GUI result invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = peer(Json::array({rule("screen_status", c.reply), answer(0, "{}")}));
    EXPECT_EQ(invoke("scroll", R"({"direction":"up"})"), (Result{c.code, c.message}));
    EXPECT_EQ(host->requests().size(), 1u) << "the scroll is never sent";
  }
  // Nothing listening: the probe's failure, code 4.
  EXPECT_EQ(invoke("scroll", R"({"direction":"up"})"), (Result{4, kNotRunning}));
}

TEST_F(Gui, StatusFallsBackToScreenOff) {
  struct Case {
    const char* name;
    std::optional<Json> script;  // none: no screen host
    std::function<void()> arrange;
    std::string params;
    std::int64_t code;
    std::string message;
    bool refused_unsent = false;  // refused before any connection
  };
  const std::vector<Case> cases = {
      {"no screen host", std::nullopt, [] {}, "{}", 0, kScreenOff},
      {"host context only", std::nullopt, [] {}, R"({"_zorvik":{"request_id":"r-1"}})", 0, kScreenOff},
      {"host closes without answer", Json::array({{{"close", true}}}), [] {}, "{}", 0, kScreenOff},
      {"host answer too large", Json::array({{{"code", 0}, {"total_bytes", 300001}}}), [] {}, "{}", 0, kScreenOff},
      {"host refuses", Json::array({answer(4, "Not now.")}), [] {}, "{}", 4, "Not now."},
      {"older host's status not an object",
       Json::array({rule("screen_status", answer(4, "Unknown GUI operation.")), answer(0, "[1]")}), [] {}, "{}", 4,
       "GUI status invalid."},
      {"another member", Json::array({answer(0, "{}")}), [] {}, R"({"_zorvik":{},"x":1})", 4,
       "GUI status arguments invalid.", true},
      {"read policy missing", std::nullopt, [&] { fs::remove(root() / "config/lumbra-read-policy.json"); }, "{}", 4,
       "Enrollment policy unavailable."},
      {"binding empty", std::nullopt,
       [&] {
         read_policy({{"schema", 1}, {"bindingId", ""}, {"readApproved", true}});
       },
       "{}", 4, "GUI enrollment binding absent."},
      {"config folder 0750", std::nullopt, [&] { fs::permissions(root() / "config", fs::perms(0750)); }, "{}", 4,
       "Unsafe GUI enrollment directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::unique_ptr<nodes_testing::SocketPeer> host;
    if (c.script) host = peer(*c.script);
    EXPECT_EQ(invoke("get_status", c.params), (Result{c.code, c.message}));
    if (c.refused_unsent) {
      EXPECT_TRUE(host->requests().empty());
    }
    host.reset();
    fs::permissions(root() / "config", fs::perms(0700));
    read_policy({{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}});
  }
}

}  // namespace
}  // namespace lumbra_gui

// With --list-windows <file>: list_windows through the node as this process's
// user, once per parameter text in the file's JSON array, one [code,message]
// line each.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--list-windows") {
    const lumbra_gui::LumbraGUI node;
    for (const auto& params : zorvik::Json::parse(zorvik::testing::read_all(argv[2]))) {
      auto outcome = node.invoke("list_windows", params.get<std::string>());
      if (!outcome) return 2;
      std::printf("%s\n", zorvik::Json::array({outcome->code, outcome->message}).dump().c_str());
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
