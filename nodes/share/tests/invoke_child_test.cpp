// liblumbra_share in the node host's own children: the real zorvik-agent
// runs `__invoke-node`, `__node-health` and `__node-introspect` as the test
// user, with the plug-in registered in a real registry.db. The host writes
// `_zorvik` itself, so a signed request's id is the invocation's.
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "installed_plugin.hpp"
#include "share_fixture.hpp"

namespace lumbra_share {
namespace {

using share_testing::Layout;
using share_testing::uuid;
using zorvik::Json;

class ShareChild : public signing_testing::ReadyLayoutTest<Layout> {
 protected:
  void arrange() override {
    layout_.tree.dir("root/data", 0700);
    plugin_ = layout_.tree.dir("root/dll") / "liblumbra_share.so";
    nodes_testing::install_plugin(ZORVIK_LUMBRA_SHARE, plugin_, layout_.root(), "lumbra-share", "1.0.0");
  }

  Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, layout_.root(), args, input, layout_.home());
  }

  // One invocation of `op`, signed under the invocation's request id.
  Json invoke(const std::string& op, const Json& arguments, const std::string& request_id) const {
    Json params = arguments;
    params["_lumbra"] = nodes_testing::signed_envelope(nodes_testing::statement(
        "lumbra-share", op, arguments, request_id, share_testing::kBinding, share_testing::now_secs()));
    const Json command = {{"protocol_version", 1},    {"request_id", request_id},
                          {"domain", "lumbra-share"}, {"op", op},
                          {"params", params},         {"context", {{"source", "control"}}}};
    return agent({"__invoke-node"}, command.dump());
  }

  fs::path plugin_;
};

TEST_F(ShareChild, SignedShareThroughTheHost) {
  const std::string id = uuid(1);
  auto sent = invoke("send", share_testing::transfer_args(id, layout_.work() / "report.txt"), uuid(2));
  ASSERT_EQ(sent["return_code"], 0) << sent;
  EXPECT_EQ(share_testing::picked_up(Json::parse(sent["return_message"].get<std::string>()), layout_.root()),
            (Json{{"share_id", id}, {"role", "send"}, {"state", "preparing"}}));
  const auto started = layout_.started(id);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["group_leader"], true);
  EXPECT_EQ((*started)["environment"], 0);

  auto cancelled = invoke("cancel_share", {{"share_id", id}}, uuid(3));
  ASSERT_EQ(cancelled["return_code"], 0) << cancelled;
  EXPECT_EQ(Json::parse(cancelled["return_message"].get<std::string>())["state"], "cancelled");
}

}  // namespace
}  // namespace lumbra_share
