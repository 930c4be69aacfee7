// The view built from the app state: the link, status line and mark rules,
// pairing, relative times, the helper's absence, the member order, and the
// permission and capability rows.
#include <gtest/gtest.h>

#include <string>

#include "common/json_record.hpp"
#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {
namespace {

class FakePermissions final : public zorvik_core::platform::PrivacyPermissions {
 public:
  bool screen = false;
  bool accessibility = false;
  bool screen_capture_preflight() override { return screen; }
  bool screen_capture_request() override { return screen; }
  bool accessibility_trusted() override { return accessibility; }
  bool accessibility_trusted_with_prompt(bool) override { return accessibility; }
  zorvik_core::platform::DiskAccess full_disk_access() override { return zorvik_core::platform::DiskAccess::Unknown; }
};

constexpr std::int64_t kNow = 1'800'000'000;

Status connected() {
  auto s = read_status(R"({"installed":true,"agentState":"running","approvedRoots":[],"shellEnabled":true,)"
                       R"("privilegedEnabled":false,"cloudStatus":"connected","capabilitiesReady":true,)"
                       R"("accessPaused":false})");
  EXPECT_TRUE(s);
  return *s;
}

struct App {
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  Lumbra lumbra;
  explicit App(
      HelperChoice helper = RealHelper{"/Applications/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper"},
      bool mock = false)
      : lumbra(Lumbra::Options{.helper = std::move(helper),
                               .stub = mock ? stubs::StubState::enrolled() : stubs::StubState::fresh(),
                               .mock = mock,
                               .permissions = permissions,
                               .clock = clock}) {}
  void set(std::optional<Status> s) {
    lumbra.with_state([&](Lumbra::Inner& in) { in.status = std::move(s); });
  }
};

TEST(View, LinkStatusLineAndMarkFollowTheStatus) {
  struct Case {
    const char* name;
    std::function<void(Status&)> change;
    const char* link;
    const char* line;
    const char* mark;
    bool can_pause;
  };
  const Case cases[] = {
      {"ready", [](Status&) {}, "ready", "Connected", "idle", true},
      {"no accessPaused", [](Status& s) { s.access_paused.reset(); }, "connecting", "Connecting…", "working", true},
      {"disconnected", [](Status& s) { s.cloud_status = CloudStatus::disconnected; }, "offline",
       "Offline · reconnecting", "paused", false},
      {"capabilities not ready", [](Status& s) { s.capabilities_ready = false; }, "connecting", "Connecting…",
       "working", true},
      {"cloud unknown", [](Status& s) { s.cloud_status = CloudStatus::unknown; }, "offline", "Offline · reconnecting",
       "paused", false},
      {"agent unknown", [](Status& s) { s.agent_state = AgentState::unknown; }, "connecting", "Connecting…", "working",
       true},
      {"not installed", [](Status& s) { s.installed = false; }, "notEnrolled", "Not set up", "idle", false},
      {"expired while paused",
       [](Status& s) {
         s.auth_reason = AuthReason::device_status_expired;
         s.access_paused = true;
       },
       "reconnect", "Reconnect needed", "needsYou", true},
      {"sign in", [](Status& s) { s.auth_reason = AuthReason::platform_reauthentication_required; }, "signIn",
       "Sign in needed", "needsYou", true},
      {"stopped", [](Status& s) { s.agent_state = AgentState::stopped; }, "stopped", "Paused", "paused", true},
      {"paused", [](Status& s) { s.access_paused = true; }, "paused", "Paused", "paused", false},
      {"screen in use", [](Status& s) { s.screen_in_use = true; }, "ready", "Your screen is being shared", "inUse",
       true},
  };
  App app;
  for (const auto& c : cases) {
    Status s = connected();
    c.change(s);
    app.set(s);
    const View v = app.lumbra.view();
    EXPECT_EQ(v.link, c.link) << c.name;
    EXPECT_EQ(v.status_line, c.line) << c.name;
    EXPECT_EQ(v.mark, c.mark) << c.name;
    EXPECT_EQ(v.can_pause, c.can_pause) << c.name;
  }
  app.set(std::nullopt);
  const View none = app.lumbra.view();
  EXPECT_EQ(none.link, std::nullopt);
  EXPECT_EQ(none.status_line, "Starting…");
  EXPECT_EQ(none.mark, "idle");
  EXPECT_FALSE(none.can_pause);
}

TEST(View, APairingShowsSettingUpAndKeepsTheLinkFromOffline) {
  App app;
  Status s = connected();
  s.cloud_status = CloudStatus::disconnected;
  app.set(s);
  EXPECT_EQ(app.lumbra.view().link, "offline");
  app.lumbra.with_state(
      [](Lumbra::Inner& in) { in.pairing_session.pairing = pairing::SettingUp{SetupStage::installing}; });
  EXPECT_EQ(app.lumbra.view().link, "connecting") << "a phase of setting up is not quiet";
  app.lumbra.with_state([](Lumbra::Inner& in) {
    in.pairing_running = true;
    in.pairing_session.pairing = pairing::Waiting{"ABCD-EFGH", kNow + 600};
  });
  const View v = app.lumbra.view();
  EXPECT_EQ(v.link, "connecting");
  EXPECT_EQ(v.status_line, "Setting up…");
  EXPECT_EQ(v.mark, "working");
  EXPECT_NE(v.json().find(R"("pairing":{"phase":"waiting","code":"ABCD-EFGH","expiresAt":1800000600})"),
            std::string::npos);
}

TEST(View, AgoAtItsBoundaries) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-30, "Just now"},  {0, "Just now"},      {89, "Just now"},    {90, "1 min ago"},    {3'599, "59 min ago"},
      {3'600, "1 h ago"}, {86'399, "23 h ago"}, {86'400, "1 d ago"}, {864'000, "10 d ago"}};
  for (const auto& [back, text] : cases) EXPECT_EQ(ago(kNow, kNow - back), text) << back;
}

TEST(View, ConnectedAssistantsTakeTheirTimeFromTheAppsClock) {
  App app;
  Status s = connected();
  s.assistants = std::vector<StatusAssistant>{{"Claude", "claude", "full", {}, kNow - 3'600},
                                              {"Helper", std::nullopt, "chosen", {"screen", "files"}, std::nullopt},
                                              {"Nobody", std::nullopt, "chosen", {}, kNow + 100}};
  app.set(s);
  const View v = app.lumbra.view();
  ASSERT_EQ(v.connected_assistants.size(), 3U);
  EXPECT_EQ(v.connected_assistants[0].access, "Full access");
  EXPECT_EQ(v.connected_assistants[0].last_active, "1 h ago");
  EXPECT_EQ(v.connected_assistants[1].access, "Files, Screen & control");
  EXPECT_EQ(v.connected_assistants[1].last_active, std::nullopt);
  EXPECT_EQ(v.connected_assistants[2].access, "");
  EXPECT_EQ(v.connected_assistants[2].last_active, "Just now");
  EXPECT_TRUE(v.assistants_known);
  app.clock->set(kNow + 86'400);
  EXPECT_EQ(app.lumbra.view().connected_assistants[0].last_active, "1 d ago");
}

TEST(View, WithoutAHelperNothingCanBeDone) {
  App app(NoHelper{});
  app.set(connected());
  const View v = app.lumbra.view();
  EXPECT_FALSE(v.helper_found);
  EXPECT_FALSE(v.can_pair);
  EXPECT_FALSE(v.can_pause);
  EXPECT_EQ(app.lumbra.changed_status("status", std::nullopt).error(), "NO_RESULT");
  EXPECT_EQ(app.lumbra.stub().error(), "UNSUPPORTED");
}

TEST(View, MembersComeInTheirOrder) {
  for (const bool mock : {false, true}) {
    App app(mock ? HelperChoice{MockHelper{1}} : HelperChoice{NoHelper{}}, mock);
    const auto node = parse_json_node(app.lumbra.view().json());
    ASSERT_TRUE(node);
    std::string names;
    for (const auto& m : node->members) names += m.name + " ";
    EXPECT_EQ(names,
              "mock platform helperFound canPair startScreen deviceName link mark statusLine pairing busy canPause "
              "notice access agents permissions install capabilities assistants viewer sharing accountName account "
              "settings downloadSites connector connectedAssistants assistantsKnown diskChecked ");
  }
  App empty(NoHelper{});
  EXPECT_EQ(empty.lumbra.view().json(),
            R"({"mock":false,"platform":"macos","helperFound":false,"canPair":false,"startScreen":null,)"
            R"("deviceName":null,"link":null,"mark":"idle","statusLine":"Starting…","pairing":{"phase":"idle"},)"
            R"("busy":false,"canPause":false,"notice":null,"access":null,"agents":[],"permissions":[],)"
            R"("install":{"ready":0,"total":0},"capabilities":{},"assistants":[],"viewer":null,"sharing":false,)"
            R"("accountName":null,"account":null,"settings":null,"downloadSites":[],"connector":null,)"
            R"("connectedAssistants":[],"assistantsKnown":false,"diskChecked":false})");
}

TEST(View, MockModeDrawsFromTheStubState) {
  App app(MockHelper{1}, true);
  app.set(connected());
  const View v = app.lumbra.view();
  EXPECT_EQ(v.platform, "macos");
  EXPECT_TRUE(v.assistants_known);
  EXPECT_TRUE(v.disk_checked);
  EXPECT_EQ(v.status_line, "Claude is working");
  EXPECT_EQ(v.mark, "inUse");
  ASSERT_EQ(v.agents.size(), 2U);
  EXPECT_EQ(v.agents[0].id, "cursor");
  ASSERT_EQ(v.permissions.size(), 4U);
  EXPECT_FALSE(v.permissions[1].allowed) << "accessibility is not granted in the enrolled stub";
  EXPECT_EQ(v.capabilities.at("screen").next, "GRANT_ACCESSIBILITY");
  EXPECT_EQ(v.install, (InstallProgress{5, 5}));
  EXPECT_EQ(v.connected_assistants.size(), 2U);
}

TEST(View, GrantsAlreadySeenTurnASystemStepIntoSettingUp) {
  App app;
  Status s = connected();
  s.screen_enabled = true;
  s.capabilities["screen"] = Capability{CapabilityState::needs_you, "GRANT_SCREEN_RECORDING", Json::object()};
  s.capabilities["files"] = Capability{CapabilityState::ready, "GRANT_FULL_DISK_ACCESS", Json::object()};
  s.capabilities["agents"] = Capability{CapabilityState::ready, std::nullopt, Json{{"found", {"claude", "nope", 3}}}};
  app.set(s);
  View v = app.lumbra.view();
  EXPECT_EQ(v.capabilities.at("screen").next, "GRANT_SCREEN_RECORDING");
  ASSERT_EQ(v.permissions.size(), 3U) << "screen recording, accessibility and, for the files step, full disk access";
  EXPECT_EQ(v.permissions[2].id, stubs::PermissionId::full_disk_access);
  ASSERT_EQ(v.agents.size(), 1U);
  EXPECT_EQ(v.agents[0].name, "Claude Code");

  app.permissions->screen = true;
  v = app.lumbra.view();
  EXPECT_EQ(v.capabilities.at("screen").state, CapabilityState::setting_up);
  EXPECT_EQ(v.capabilities.at("screen").next, "GRANT_ACCESSIBILITY") << "the next system step shows";
  EXPECT_EQ(v.capabilities.at("screen").detail, (Json{{"checking", true}}));
  EXPECT_EQ(v.capabilities.at("files").next, "GRANT_FULL_DISK_ACCESS") << "Full Disk Access is not known yet";
  app.lumbra.grants().disk = 2;
  EXPECT_EQ(app.lumbra.view().capabilities.at("files").state, CapabilityState::setting_up);
}

TEST(View, SettingsFollowTheUpdateState) {
  App app;
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"idle", false}, {"failed", true}, {"rolledBack", true}};
  for (const auto& [state, failed] : cases) {
    Status s = connected();
    s.update_state = state;
    app.set(s);
    const auto v = app.lumbra.view();
    ASSERT_TRUE(v.settings);
    EXPECT_EQ(v.settings->update_failed, failed) << state.value_or("none");
  }
}

TEST(Lumbra, ChangedStatusAndFindAgentsGoThroughTheRunner) {
  std::vector<std::string> commands;
  Status s = connected();
  Lumbra app(Lumbra::Options{
      .helper = RealHelper{"/h"},
      .runner = [&](const HelperChoice&, std::string_view command, const std::optional<std::string>&) {
        commands.emplace_back(command);
        if (command == "harnesses") return std::vector<HelperEvent>{event::Harnesses{{"claude", "codex"}}};
        if (command == "claude-connector-status") return std::vector<HelperEvent>{event::Connector{"installed", ""}};
        if (command == "fails") return std::vector<HelperEvent>{event::ErrorEvent{"A"}, event::ErrorEvent{"B"}};
        Status later = s;
        later.device_name = "Later";
        return std::vector<HelperEvent>{event::StatusEvent{s}, event::ErrorEvent{"X"}, event::StatusEvent{later}};
      }});
  EXPECT_EQ(app.changed_status("set-screen", "{}")->device_name, "Later");
  EXPECT_EQ(app.changed_status("fails", std::nullopt).error(), "A");
  int published = 0;
  app.set_publisher([&] { ++published; });
  find_agents(app);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(commands.back(), "claude-connector-status");
  app.with_state([](const Lumbra::Inner& in) {
    EXPECT_EQ(in.found_agents, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(in.connector, "installed");
  });
  EXPECT_EQ(app.view().connector, "installed");
}

}  // namespace
}  // namespace zorvik::desktop

namespace zorvik::desktop {
namespace {

TEST(Lumbra, WantsTheScreenOnlyWhenEverythingSaysSo) {
  struct Case {
    const char* name;
    std::function<void(Status&)> change;
    bool wants;
  };
  const Case cases[] = {
      {"all set", [](Status&) {}, true},
      {"screen unavailable", [](Status& s) { s.capabilities["screen"].state = CapabilityState::unavailable; }, false},
      {"no screen entry", [](Status& s) { s.capabilities.erase("screen"); }, false},
      {"not installed", [](Status& s) { s.installed = false; }, false},
      {"screen off", [](Status& s) { s.screen_enabled = false; }, false},
      {"agent stopped", [](Status& s) { s.agent_state = AgentState::stopped; }, false},
  };
  App app;
  EXPECT_FALSE(app.lumbra.wants_screen()) << "no status";
  for (const auto& c : cases) {
    Status s = connected();
    s.screen_enabled = true;
    s.capabilities["screen"] = Capability{CapabilityState::needs_you, std::nullopt, Json::object()};
    c.change(s);
    app.set(s);
    EXPECT_EQ(app.lumbra.wants_screen(), c.wants) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::desktop
