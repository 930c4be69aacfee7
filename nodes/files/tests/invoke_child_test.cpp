// liblumbra_files in the node host's own children: the real zorvik-agent
// runs `__invoke-node`, `__node-health` and `__node-introspect` as the test
// user, with the plug-in registered in a real registry.db under an install
// root that also holds the read policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "installed_plugin.hpp"
#include "node_test_support.hpp"
#include "testing/env.hpp"

namespace lumbra_files {
namespace {

namespace fs = std::filesystem;

class Child : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    tree_.dir("root/config", 0700);
    tree_.dir("root/data", 0700);
    tree_.file("work/docs/notes.md", "intro\ntodo: ship it\n");
    tree_.file("work/docs/plan.md", "ship the plan\n");
    tree_.file("root/config/lumbra-read-policy.json",
               zorvik::Json{{"schema", 1},
                            {"bindingId", "bind-1"},
                            {"readApproved", true},
                            {"shellEnabled", false},
                            {"approvedRoots", {work().string()}}}
                   .dump(),
               0600);
    plugin_ = tree_.dir("root/nodes") / "lumbra-files.so";
    nodes_testing::install_plugin(ZORVIK_LUMBRA_FILES, plugin_, root(), "lumbra-files", "1.0.0");
    tree_.give(*user_);
  }

  fs::path root() const { return tree_ / "root"; }
  fs::path work() const { return tree_ / "work"; }

  // zorvik-agent with `args` as the test user; its one output line.
  zorvik::Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, root(), args, input);
  }

  zorvik::Json invoke(const std::string& op, const zorvik::Json& params) const {
    zorvik::Json command = {{"protocol_version", 1},    {"request_id", "6f1c2a9e-3b7d-4e58-9a0c-1d2e3f4a5b6c"},
                            {"domain", "lumbra-files"}, {"op", op},
                            {"params", params},         {"context", {{"source", "control"}}}};
    return agent({"__invoke-node"}, command.dump());
  }

  nodes_testing::TestTree tree_;
  std::optional<nodes_testing::TestUser> user_;
  fs::path plugin_;
};

TEST_F(Child, InvocationsReachThePlugin) {
  auto status = invoke("get_status", zorvik::Json::object());
  ASSERT_EQ(status["return_code"], 0) << status;
  auto status_result = zorvik::Json::parse(status["return_message"].get<std::string>());
  EXPECT_EQ(status_result["approved_roots"], zorvik::Json({work().string()}));
  EXPECT_EQ(status_result["binding_id"], "bind-1");

  auto found = invoke("search", {{"query", "ship"}, {"path", "docs"}});
  ASSERT_EQ(found["return_code"], 0) << found;
  auto results = zorvik::Json::parse(found["return_message"].get<std::string>())["results"];
  const std::string docs = (work() / "docs").string();
  EXPECT_EQ(results, zorvik::Json::parse(R"([{"line":2,"line_truncated":false,"path":")" + docs +
                                         R"(/notes.md","text":"todo: ship it"},{"line":1,"line_truncated":false,)"
                                         R"("path":")" +
                                         docs + R"(/plan.md","text":"ship the plan"}])"));

  auto refused = invoke("read_file", {{"path", "/etc/passwd"}});
  EXPECT_EQ(refused["return_code"], 4);
  EXPECT_EQ(refused["return_message"], "PATH_OUTSIDE_SCOPE: path is outside the approved roots");

  auto unknown = invoke("delete", zorvik::Json::object());
  EXPECT_EQ(unknown["return_code"], 1);
}

}  // namespace
}  // namespace lumbra_files
