// liblumbra_shell in the node host's own children: the real zorvik-agent
// runs `__invoke-node` as the test user with the plug-in registered in a
// real registry.db; each request runs at most once per request id.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "installed_plugin.hpp"
#include "shell_fixture.hpp"
#include "testing/env.hpp"

namespace lumbra_shell {
namespace {

namespace fs = std::filesystem;
using shell_testing::request_id;
using shell_testing::signed_params;
using zorvik::Json;

class ShellChild : public shell_testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped()) return;
    install_->tree().dir("root/data", 0700);
    install_->tree().dir("work", 0700);
    plugin_ = install_->tree().dir("root/dll", 0755) / "liblumbra_shell.so";
    nodes_testing::install_plugin(ZORVIK_LUMBRA_SHELL, plugin_, root(), "lumbra-shell", "1.2.0");
    install_->tree().give(*user_);
  }

  fs::path root() const { return install_->root(); }
  fs::path work() const { return install_->tree() / "work"; }

  // zorvik-agent with `args` as the test user; its one output line.
  Json agent(const std::vector<std::string>& args, const std::string& input = "") const {
    return nodes_testing::run_agent(user_->name, root(), args, input, work());
  }

  // One invocation under request id `id`: its code and message.
  std::pair<int, std::string> invoke(const std::string& op, const std::string& id, const Json& params) const {
    const Json command = {{"protocol_version", 1},    {"request_id", id},
                          {"domain", "lumbra-shell"}, {"op", op},
                          {"params", params},         {"context", {{"source", "control"}}}};
    const Json answer = agent({"__invoke-node"}, command.dump());
    if (!answer.contains("return_code")) return {-100, answer.dump()};
    return {answer["return_code"].get<int>(), answer["return_message"].get<std::string>()};
  }

  fs::path plugin_;
};

TEST_F(ShellChild, ARequestRunsAtMostOnce) {
  const std::uint64_t now = shell_testing::wall_now();
  const std::string counted = "echo run >> " + (work() / "count").string() + "; printf done";
  const Json first = signed_params("exec", {{"command", counted}}, request_id(1), now);
  auto ran = invoke("exec", request_id(1), first);
  ASSERT_EQ(ran.first, 0) << ran.second;
  EXPECT_EQ(Json::parse(ran.second)["stdout"], "done");

  // The same request again: the stored result, nothing run.
  EXPECT_EQ(invoke("exec", request_id(1), first), ran);
  EXPECT_EQ(zorvik::testing::read_all(work() / "count"), "run\n");

  // Another statement under the same id. Each statement is signed just
  // before it is used: a slow child start must not outlast its 60 s window.
  EXPECT_EQ(invoke("exec", request_id(1),
                   signed_params("exec", {{"command", "true"}}, request_id(1), shell_testing::wall_now())),
            std::make_pair(4, std::string("Request ID was already used for another execution.")));

  // A run that failed stays started.
  const Json failing =
      signed_params("exec", {{"command", "true"}, {"cwd", "/nonexistent"}}, request_id(2), shell_testing::wall_now());
  EXPECT_EQ(invoke("exec", request_id(2), failing),
            std::make_pair(2, std::string("cwd must be an existing absolute directory.")));
  EXPECT_EQ(
      invoke("exec", request_id(2), failing),
      std::make_pair(8, std::string("OUTCOME_UNKNOWN: this execution was already started. It was not repeated.")));

  for (unsigned n : {1u, 2u}) {
    struct stat st {};
    ASSERT_EQ(::stat((root() / "nodes/lumbra-shell/executions" / (request_id(n) + ".json")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, user_->uid);
  }
}

TEST_F(ShellChild, TheLargestExecResultReplays) {
  // Both streams at their JSON budget, one of them all escapes.
  const Json params = signed_params(
      "exec", {{"command", "head -c 100000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' '\\1' >&2"}},
      request_id(3), shell_testing::wall_now());
  auto ran = invoke("exec", request_id(3), params);
  ASSERT_EQ(ran.first, 0) << ran.second;
  const Json result = Json::parse(ran.second);
  EXPECT_EQ(result["stdout"].get<std::string>().size(), 59998u);
  EXPECT_EQ(result["stderr"].get<std::string>().size(), 9999u);
  EXPECT_EQ(invoke("exec", request_id(3), params), ran);
}

}  // namespace
}  // namespace lumbra_shell
