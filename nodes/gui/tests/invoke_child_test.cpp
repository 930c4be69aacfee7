// liblumbra_gui in the node host's own children: the real zorvik-agent runs
// `__invoke-node`, `__node-health` and `__node-introspect` as the test user,
// with the plug-in registered in a real registry.db, and a scripted screen
// host on the GUI socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "installed_plugin.hpp"
#include "socket_plugin_fixture.hpp"
#include "testing/env.hpp"

namespace lumbra_gui {
namespace {

using zorvik::Json;
namespace fs = std::filesystem;

constexpr const char* kRequestId = "6f1c2a9e-3b7d-4e58-9a0c-1d2e3f4a5b6c";

class Child : public nodes_testing::SocketPluginTest {
 protected:
  Child() : SocketPluginTest(ZORVIK_LUMBRA_GUI, "nodes/lumbra-gui", "nodes/lumbra-gui/g.sock") {}

  void SetUp() override {
    SocketPluginTest::SetUp();
    if (IsSkipped()) return;
    tree_.dir("root/data", 0700);
    tree_.file("root/config/lumbra-read-policy.json",
               Json{{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}}.dump(), 0600);
    plugin_ = tree_.dir("root/dll", 0700) / "liblumbra_gui.so";
    nodes_testing::install_plugin(ZORVIK_LUMBRA_GUI, plugin_, root(), "lumbra-gui", "1.3.0");
    tree_.give(*user_, "root");
  }

  // zorvik-agent with `args` as the test user; its one output line.
  Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, root(), args, input);
  }

  Json invoke(const std::string& op, const Json& params) const {
    Json command = {{"protocol_version", 1}, {"request_id", kRequestId},          {"domain", "lumbra-gui"}, {"op", op},
                    {"params", params},      {"context", {{"source", "control"}}}};
    return agent({"__invoke-node"}, command.dump());
  }

  fs::path plugin_;
};

TEST_F(Child, OperationsReachTheScreenHostWithTheHostContext) {
  auto host = peer(Json::array({
      {{"op", "activate_window"}, {"answer", {{"code", 0}, {"message", R"({"activated":true})"}}}},
  }));
  const Json lumbra = {{"payload", "p"}, {"signature", "s"}};
  auto done = invoke("activate_window", {{"_lumbra", lumbra},
                                         {"_zorvik", {{"request_id", "forged"}}},
                                         {"generation", std::string(36, 'g')},
                                         {"pid", 42},
                                         {"window_id", 7}});
  EXPECT_EQ(done["return_code"], 0) << done;
  EXPECT_EQ(done["return_message"], R"({"activated":true})");

  auto sent = host->requests();
  ASSERT_EQ(sent.size(), 1u);
  auto line = zorvik::parse_json_strict(sent[0]);
  ASSERT_TRUE(line) << sent[0];
  EXPECT_EQ((*line)["op"], "activate_window");
  EXPECT_EQ((*line)["params"]["_lumbra"], lumbra);
  EXPECT_EQ((*line)["params"]["_zorvik"]["request_id"], kRequestId) << "the host's context replaces the caller's";

  // With the screen host gone, the status still answers.
  host.reset();
  auto status = invoke("get_status", Json::object());
  EXPECT_EQ(status["return_code"], 0) << status;
  auto record = Json::parse(status["return_message"].get<std::string>());
  EXPECT_EQ(record["binding_id"], "bind-1");
  EXPECT_EQ(record["screen_enabled"], false);
}

}  // namespace
}  // namespace lumbra_gui
