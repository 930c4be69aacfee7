// liblumbra_browser in the node host's own child: the real zorvik-agent runs
// `__invoke-node` as the test user with the plug-in registered in a real
// registry.db, and the request reaches a real socket peer.
#include <gtest/gtest.h>

#include <string>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "installed_plugin.hpp"
#include "socket_plugin_fixture.hpp"
#include "testing/env.hpp"

namespace lumbra_browser {
namespace {

namespace fs = std::filesystem;
using zorvik::Json;

class Child : public nodes_testing::SocketPluginTest {
 protected:
  Child() : SocketPluginTest(ZORVIK_LUMBRA_BROWSER, "nodes/lumbra-browser", "nodes/lumbra-browser/b.sock") {}

  void SetUp() override {
    SocketPluginTest::SetUp();
    if (IsSkipped()) return;
    tree_.dir("root/data", 0700);
    const fs::path plugin = tree_.dir("root/dll", 0700) / "liblumbra_browser.so";
    nodes_testing::install_plugin(ZORVIK_LUMBRA_BROWSER, plugin, root(), "lumbra-browser", "1.0.0");
    tree_.give(*user_);
  }
};

TEST_F(Child, AnInvocationReachesTheBroker) {
  auto peer =
      this->peer(Json::parse(R"([{"op":"click","answer":{"code":0,"message":"{\"ok\":true,\"tab_id\":\"t\"}"}}])"));
  const std::string request_id = "6f1c2a9e-3b7d-4e58-9a0c-1d2e3f4a5b6c";
  const Json command = {{"protocol_version", 1},
                        {"request_id", request_id},
                        {"domain", "lumbra-browser"},
                        {"op", "click"},
                        {"params", {{"tab_id", "t"}, {"_zorvik", {{"request_id", "forged"}}}}},
                        {"context", {{"source", "control"}}}};
  zorvik::testing::RunOptions o;
  o.args = {zorvik::testing::bin_path("zorvik-agent").string(), "__invoke-node"};
  o.env = {{"ZORVIK_ROOT", root().string()}, {"ZORVIK_DATA_DIR", std::nullopt}};
  o.stdin_data = command.dump();
  o.run_as_user = user_->name;
  auto run = zorvik::testing::run_process(o);
  ASSERT_EQ(run.status, 0) << run.err;
  auto result = zorvik::parse_json_strict(run.out);
  ASSERT_TRUE(result) << run.out;
  EXPECT_EQ((*result)["return_code"], 0) << run.out;
  EXPECT_EQ((*result)["return_message"], R"({"ok":true,"tab_id":"t"})");

  // The host's context replaced the caller's and went out with the rest.
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json sent = Json::parse(requests[0]);
  EXPECT_EQ(sent["op"], "click");
  EXPECT_EQ(sent["params"]["tab_id"], "t");
  EXPECT_EQ(sent["params"]["_zorvik"]["request_id"], request_id);
}

}  // namespace
}  // namespace lumbra_browser
