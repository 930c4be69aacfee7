// What the helper writes, read by the built plug-ins themselves: each loaded
// by the plug-in harness in a process of its own, as the test user, over the
// install root. A tampered copy is refused by the plug-in as by the helper.
#include <gmock/gmock.h>

#include "common/text.hpp"
#include "install/read_policy.hpp"
#include "plugin_status.hpp"
#include "protocol/json_text.hpp"
#include "root_builder.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

class PluginReaders : public LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    install();
    projects_ = folder(home_ / "Projects").string();
    notes_ = folder(home_ / "Notes").string();
    ASSERT_EQ(withLayout([&](InstallLayout& layout) {
                writeReadPolicy(layout, "bind-1", {projects_, notes_}, std::nullopt);
                return std::string("ok");
              }),
              "ok");
  }

  // One get_status call of `plugin` under the install root.
  PluginAnswer status(const char* plugin) const { return pluginStatus(plugin, root_, home_, base_); }
  json statusObject(const char* plugin) const {
    const auto answer = status(plugin);
    EXPECT_EQ(answer.rc, 0) << answer.text;
    return answer.rc == 0 ? readJson(answer.text) : json();
  }

  // The file replaced by a copy with `change` applied, the user's, 0600.
  void tamper(const std::string& name, const std::function<void(json&)>& change) const {
    const fs::path path = root_ / "config" / name;
    json doc = readJson(zorvik::testing::read_all(path));
    change(doc);
    put(path, fileJson(doc));
  }
  std::string helperReadsPolicy() const {
    return asTestUser([&] {
      assertReadPolicy(zorvik::testing::read_all(root_ / "config" / "lumbra-read-policy.json"), "bind-1",
                       {projects_, notes_}, std::nullopt);
      return std::string("consented");
    });
  }
  bool helperSwitch(bool agents) const {
    return withLayout([&](InstallLayout& l) {
             return std::string((agents ? l.agentsEnabled("bind-1") : l.executionEnabled("bind-1")) ? "on" : "off");
           }) == "on";
  }

  std::string projects_;
  std::string notes_;
};

constexpr const char* kReadTampered =
    "PROFILE_TAMPERED|The read policy is not the consented read-only policy. The agent was not started.|final|known";

TEST_F(PluginReaders, FilesPluginTakesTheReadPolicyAndRefusesATamperedCopy) {
  const json got = statusObject(ZORVIK_LUMBRA_FILES);
  EXPECT_EQ(got["binding_id"], "bind-1");
  EXPECT_EQ(got["approved_roots"], json({projects_, notes_}));
  EXPECT_EQ(got["shell_enabled"], false);
  EXPECT_EQ(helperReadsPolicy(), "consented");

  tamper("lumbra-read-policy.json", [](json& p) { p["shellEnabled"] = true; });
  EXPECT_EQ(status(ZORVIK_LUMBRA_FILES).text, "read policy shellEnabled must be false; this node has no shell");
  EXPECT_EQ(helperReadsPolicy(), kReadTampered);
}

TEST_F(PluginReaders, AgentsPluginTakesTheReadAndAgentsPolicies) {
  ASSERT_EQ(withLayout([](InstallLayout& l) {
              l.writeAgentsPolicy("bind-1", true, true);
              return std::string("ok");
            }),
            "ok");
  const json got = statusObject(ZORVIK_LUMBRA_AGENTS);
  EXPECT_EQ(got["binding_id"], "bind-1");
  EXPECT_EQ(got["agents_enabled"], true);
  EXPECT_EQ(got["edits_allowed"], true);
  EXPECT_TRUE(helperSwitch(true));

  tamper("lumbra-agents-policy.json", [](json& p) { p["binding_id"] = "bind-2"; });
  const auto foreign = status(ZORVIK_LUMBRA_AGENTS);
  EXPECT_NE(foreign.rc, 0);
  EXPECT_EQ(foreign.text, "Agent policy does not match this enrolled device.");
  EXPECT_FALSE(helperSwitch(true));

  // The read policy the agents plug-in checks is the same file.
  tamper("lumbra-agents-policy.json", [](json& p) { p["binding_id"] = "bind-1"; });
  tamper("lumbra-read-policy.json", [](json& p) { p["shellEnabled"] = true; });
  EXPECT_EQ(status(ZORVIK_LUMBRA_AGENTS).text, "This computer's enrollment record is not valid.");
  EXPECT_EQ(helperReadsPolicy(), kReadTampered);
}

TEST_F(PluginReaders, GuiPluginTakesTheBindingOfTheReadPolicy) {
  // No screen host runs here, so the plug-in answers from the policy alone.
  const json got = statusObject(ZORVIK_LUMBRA_GUI);
  EXPECT_EQ(got["binding_id"], "bind-1");
  EXPECT_EQ(got["gui_enabled"], false);

  const fs::path policy = root_ / "config" / "lumbra-read-policy.json";
  std::string text = zorvik::testing::read_all(policy);
  text.replace(text.find("\"schema\":1"), 10, "\"schema\":1.0");
  put(policy, text);
  EXPECT_EQ(status(ZORVIK_LUMBRA_GUI).text, "GUI enrollment policy invalid.");
  EXPECT_EQ(helperReadsPolicy(), kReadTampered);
}

TEST_F(PluginReaders, ShellPluginTakesTheExecutionPolicy) {
  ASSERT_EQ(withLayout([](InstallLayout& l) {
              l.writeExecutionPolicy("bind-1", true);
              return std::string("ok");
            }),
            "ok");
  const json got = statusObject(ZORVIK_LUMBRA_SHELL);
  EXPECT_EQ(got["binding_id"], "bind-1");
  EXPECT_EQ(got["shell_enabled"], true);
  EXPECT_TRUE(helperSwitch(false));

  const fs::path path = root_ / "config" / "lumbra-execution-policy.json";
  put(path, R"({"binding_id":"bind-1","enabled":true,"schema":1.0})");
  EXPECT_EQ(status(ZORVIK_LUMBRA_SHELL).text, "Execution policy does not match this enrolled device.");
  EXPECT_FALSE(helperSwitch(false));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
