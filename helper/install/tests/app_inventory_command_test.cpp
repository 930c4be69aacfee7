// "set-app-inventory" run as a whole helper process as the test user on an
// enrolled install beside a GUI domain of the launchctl stand-in: the
// profile's inventory section replaced and nothing else, the built agent
// validating what was written, the stop it requires, the refusals that leave
// every configuration file byte for byte as it was, and a profile write that
// fails after the consent was saved.
#include <gmock/gmock.h>

#include <fstream>

#include "cloud_root.hpp"
#include "install/consent_commands.hpp"
#include "install/profile_document.hpp"
#include "install/runtime_placement.hpp"
#include "protocol/json_text.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

constexpr const char* kStopRequired =
    "INVENTORY_STOP_REQUIRED|Stop the agent and confirm its stopped status before changing inventory. It was not "
    "stopped or restarted.|final";

class AppInventoryCommand : public CloudRoot {
 protected:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    completeInstall();
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           layout.writeAppInventoryConsent("bind-1", false);
                           InstallLayout::writeSecret(profilePath(), profileText(original()));
                           return std::string("ok");
                         }),
              "ok");
    // The built agent in place of the script, to validate what was written.
    const fs::path agent = root_ / "slots" / "a" / "zorvik-agent";
    fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), agent, fs::copy_options::overwrite_existing);
    chownTo(agent, "zorvik-test");
  }

  void TearDown() override {
    CloudRoot::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(state_ / "launchd", ec);
  }

  // The consented profile with members the user's install may hold beside
  // the rendered ones, which the command must keep as they are.
  json original() const {
    json p = json::parse(profileDocument("Test Mac", "mqtts://broker.example:8883", "dev-1", "zorvik/dev-1",
                                         (root_ / "certs").string(), false));
    p["security"]["max_payload_bytes"] = 1048576;
    p["connection"]["mqtt"]["prefer_quic"] = false;
    return p;
  }

  fs::path profilePath() const { return root_ / "config" / "profile.yaml"; }
  std::string profile() const { return zorvik::testing::read_all(profilePath()); }
  std::string consent() const {
    return zorvik::testing::read_all(root_ / "config" / "lumbra-app-inventory-consent.json");
  }

  HelperRun helper(const std::string& request, const std::string& command = "set-app-inventory",
                   const fs::path& program = zorvik::testing::bin_path("zorvik-lumbra-helper")) const {
    return runHelper(program, command, request, home_, {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}});
  }

  static json status(const HelperRun& run) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const json line = run.last();
    EXPECT_EQ(line.value("event", ""), "status") << run.out;
    return line;
  }
  static std::string error(const HelperRun& run) {
    EXPECT_EQ(run.status, 1) << run.out;
    const json line = run.last();
    if (!line.is_object() || line.value("event", "") != "error") return "no error: " + run.out;
    return line["code"].get<std::string>() + "|" + line["message"].get<std::string>() + "|" +
           (line["retryable"].get<bool>() ? "retryable" : "final");
  }

  // The selected agent's --validate on the profile as it stands.
  std::string validate() const {
    return asTestUser([&] {
      const auto env = jobs();
      auto layout = InstallLayout::open(root_, env, false);
      validateIsolated(env, *layout, (root_ / "slots" / "a" / "zorvik-agent").string());
      return std::string("ok");
    });
  }
};

TEST_F(AppInventoryCommand, ReplacesOnlyTheInventorySectionAndTheBuiltAgentValidatesIt) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    const auto line = status(helper(json{{"enabled", enabled}}.dump()));
    EXPECT_EQ(line["appInventoryEnabled"], enabled);
    EXPECT_EQ(line["inventoryProfile"], enabled ? "capability_and_apps" : "capability_only");
    EXPECT_EQ(line["agentState"], "stopped");
    const json expectedConsent{{"binding_id", "bind-1"}, {"enabled", enabled}, {"schema", 1}};
    EXPECT_EQ(consent(), expectedConsent.dump());

    json expected = original();
    expected["inventory"] = InventoryProfile::document(enabled);
    const std::string text = profile();
    EXPECT_EQ(json::parse(text), expected);
    EXPECT_EQ(json::parse(text)["inventory"]["disabled_sources"].size(), enabled ? 31u : 32u);
    // Pretty-printed with sorted keys as every helper file, and no line feed
    // at the end, where the profile written at enrolment had one.
    EXPECT_EQ(text, fileJson(expected, true));
    EXPECT_THAT(text, ::testing::EndsWith("\n}"));
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"connection\": {"));
    struct stat st {};
    ASSERT_EQ(::lstat(profilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(validate(), "ok");
  }
}

TEST_F(AppInventoryCommand, RefusalsLeaveEveryConfigurationFileAsItWas) {
  const std::string updateJournal = json{
      {"phase", "staged"},
      {"candidate", (root_ / "versions" / "7" / "zorvik-agent").string()},
      {"wasRunning", false},
      {"sequence", 7},
      {"sha256", std::string(64, 'a')}}.dump();
  const std::string appJournal = json{{"phase", "staged"},  {"sequence", 7},         {"sha256", std::string(64, 'a')},
                                      {"version", "1.2.0"}, {"live", "/Apps/Z.app"}, {"previous", "/Apps/Z.old.app"}}
                                     .dump();
  constexpr const char* kPending =
      "INVENTORY_UPDATE_PENDING|Resolve the original enrollment or update before changing inventory. Nothing was "
      "changed.|final";
  struct Case {
    const char* name;
    std::string request;
    std::function<void()> arrange;
    std::string expected;
  };
  const auto putConfig = [this](const char* name, const std::string& text, fs::perms mode = fs::perms(0600)) {
    return [this, name, text, mode] { put(root_ / "config" / name, text, mode); };
  };
  const auto putProfile = [this](const json& p) { return [this, p] { put(profilePath(), profileText(p)); }; };
  json tampered = original();
  tampered["ai-access"] = false;
  const std::vector<Case> cases{
      {"enabled as text", R"({"enabled":"true"})", [] {},
       "CONSENT_REJECTED|Choose whether to collect application metadata. Nothing was changed.|final"},
      {"enabled as a number", R"({"enabled":1})", [] {},
       "CONSENT_REJECTED|Choose whether to collect application metadata. Nothing was changed.|final"},
      {"a local reset is incomplete", R"({"enabled":true})", putConfig("reset-journal.json", R"({"state":"clearing"})"),
       "DISCONNECT_UNKNOWN|A local reset is incomplete. The agent was not restarted.|final"},
      {"no launcher", R"({"enabled":true})", [this] { fs::remove(root_ / "slots" / "zorvik-launcher"); },
       "NOT_INSTALLED|Enroll this Mac before changing application metadata collection.|final"},
      {"an agent update is pending", R"({"enabled":true})", putConfig("update-journal.json", updateJournal), kPending},
      {"an app update is pending", R"({"enabled":true})", putConfig("app-update-journal.json", appJournal), kPending},
      {"an enrolment is pending", R"({"enabled":true})", putConfig("enrollment-journal.json", R"({"state":"posted"})"),
       kPending},
      {"a journal that does not decode", R"({"enabled":true})", putConfig("app-update-journal.json", "not json"),
       "INTERNAL|The helper failed.|final"},
      {"the job is stopped but not by the user", R"({"enabled":true})",
       [this] { changeState([](InstallState& s) { s.intentionallyStopped = false; }); }, kStopRequired},
      {"a profile others can read", R"({"enabled":true})", [this] { fs::permissions(profilePath(), fs::perms(0644)); },
       "UNSAFE_PERMISSIONS|A secret file failed its permission check. It was not replaced with weaker "
       "permissions.|final"},
      {"a profile that is a JSON array", R"({"enabled":true})", [this] { put(profilePath(), "[{}]"); },
       "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.|final"},
      {"a profile that is no longer the consented one", R"({"enabled":true})", putProfile(tampered),
       "PROFILE_TAMPERED|The agent profile is not the consented read-only profile. The agent was not "
       "started.|final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    const auto before = snapshot(root_ / "config");
    EXPECT_EQ(error(helper(c.request)), c.expected);
    EXPECT_EQ(snapshot(root_ / "config"), before);
  }
}

TEST_F(AppInventoryCommand, NeedsTheUsersStopAndAJobThatLaunchdReportsStopped) {
  const std::string kept = profile();
  // Recorded as stopped by the user, but launchd still runs the job.
  runShellAgentJob();
  EXPECT_EQ(error(helper(R"({"enabled":true})")), kStopRequired);
  EXPECT_EQ(profile(), kept);
  EXPECT_THAT(consent(), ::testing::HasSubstr(R"("enabled":false)"));

  // Stopped by launchd, while the user's stop is not recorded.
  ASSERT_EQ(asTestUser([&] { return haltAgent(jobs()) == AgentHalt::stopped ? std::string("ok") : std::string("no"); }),
            "ok");
  changeState([](InstallState& s) { s.intentionallyStopped = false; });
  EXPECT_EQ(error(helper(R"({"enabled":true})")), kStopRequired);
  EXPECT_EQ(profile(), kept);

  // Both: the change is made, and the agent is not started again.
  changeState([](InstallState& s) { s.intentionallyStopped = true; });
  const auto line = status(helper(R"({"enabled":true})"));
  EXPECT_EQ(line["agentState"], "stopped");
  EXPECT_EQ(json::parse(profile())["inventory"], InventoryProfile::document(true));
}

TEST_F(AppInventoryCommand, AFailedProfileWriteKeepsTheNewConsentUntilStatusReconciles) {
  // The helper may write no file larger than 512 bytes: the consent fits,
  // the profile does not.
  const fs::path wrapper = dir_.path() / "limited-helper";
  std::ofstream(wrapper) << "#!/bin/sh\nulimit -f 1\ntrap '' XFSZ\nexec "
                         << zorvik::testing::bin_path("zorvik-lumbra-helper").string() << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms(0755));
  const std::string kept = profile();
  ASSERT_GT(kept.size(), 512u);
  const auto before = snapshot(root_ / "config");

  EXPECT_EQ(error(helper(R"({"enabled":true})", "set-app-inventory", wrapper)),
            "INVENTORY_CONFIG_UNKNOWN|The saved inventory choice may not match the profile yet. Check status while "
            "stopped to reconcile it; the agent was not started.|final");
  EXPECT_EQ(consent(), R"({"binding_id":"bind-1","enabled":true,"schema":1})");
  EXPECT_EQ(profile(), kept);
  // No staged file is left behind beside them.
  auto after = snapshot(root_ / "config");
  after.erase("config/lumbra-app-inventory-consent.json");
  auto unchanged = before;
  unchanged.erase("config/lumbra-app-inventory-consent.json");
  EXPECT_EQ(after, unchanged);

  // As the message says: status, while the agent is stopped, brings the
  // profile in line with the saved choice.
  const auto line = status(helper("", "status"));
  EXPECT_EQ(line["inventoryProfile"], "capability_and_apps");
  EXPECT_EQ(json::parse(profile())["inventory"], InventoryProfile::document(true));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
