// The one-thing changes, pause and resume, and stopping a share, through a
// recording helper run as a real child, the headless shell, the fake
// system permissions and the bundle's `open` stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "../watch/desk.hpp"
#include "common/fs.hpp"
#include "common/work_threads.hpp"
#include "lumbra_bridge/system_grants.hpp"
#include "lumbra_ops/changes.hpp"
#include "recording_helper.hpp"
#include "testing/eventually.hpp"

namespace zorvik::desktop {
namespace {

using testing::connector_event;
using testing::error_event;
using testing::json;
using testing::OpsApp;
using testing::RecordingHelper;
using testing::status_event;
using testing::status_of;

Result<Change> read(const std::string& text) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  return Change::read_json(*node);
}

TEST(ChangeReader, TakesTheFiveKindsExactlyAndIgnoresOtherMembers) {
  struct Case {
    std::string text;
    std::optional<Change> read;  // none: refused
  };
  const std::vector<Case> cases{
      {R"({"kind":"preferences","startAtLogin":true,"automaticUpdates":false})",
       Change{change::Preferences{true, false}}},
      {R"({"automaticUpdates":true,"kind":"preferences","startAtLogin":false,"theme":"dark"})",
       Change{change::Preferences{false, true}}},
      {R"({"kind":"downloads","enabled":true,"sites":["https://b.example","https://a.example"]})",
       Change{change::Downloads{true, {"https://b.example", "https://a.example"}}}},
      {R"({"kind":"downloads","enabled":false,"sites":[]})", Change{change::Downloads{false, {}}}},
      {R"({"kind":"disconnect"})", Change{change::Disconnect{}}},
      {R"({"kind":"disconnect","confirmed":false,"sites":[1],"next":null})", Change{change::Disconnect{}}},
      {R"({"kind":"connector","requestId":"x"})", Change{change::Connector{}}},
      {R"({"kind":"fix","next":"OPEN_CHROME"})", Change{change::Fix{"OPEN_CHROME"}}},
      {R"({"kind":"fix","next":"not a code"})", Change{change::Fix{"not a code"}}},
      // Refused whole.
      {R"({"kind":"Downloads","enabled":true,"sites":[]})", std::nullopt},
      {R"({"kind":"DISCONNECT"})", std::nullopt},
      {R"({"kind":" fix","next":"OPEN_CHROME"})", std::nullopt},
      {R"({"kind":"preferences","startAtLogin":true})", std::nullopt},
      {R"({"kind":"preferences","startAtLogin":1,"automaticUpdates":false})", std::nullopt},
      {R"({"kind":"fix","next":null})", std::nullopt},
      {R"({"kind":"fix","next":7})", std::nullopt},
      {R"({"kind":"fix"})", std::nullopt},
      {R"({"kind":"downloads","enabled":true})", std::nullopt},
      {R"({"kind":"downloads","enabled":null,"sites":[]})", std::nullopt},
      {R"({"kind":"downloads","enabled":true,"sites":"https://a.example"})", std::nullopt},
      {R"({"kind":"downloads","enabled":true,"sites":["https://a.example",1]})", std::nullopt},
      {R"({"kind":"disconnect","kind":"disconnect"})", std::nullopt},
      {R"({"kind":null})", std::nullopt},
      {R"({"next":"OPEN_CHROME"})", std::nullopt},
      {R"({"kind":"restart"})", std::nullopt},
      {R"(["disconnect"])", std::nullopt},
      {R"("disconnect")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read(c.text);
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.read) << c.text;
    }
  }
}

// The app in the headless shell, counting its publishes.
struct DeskOps {
  explicit DeskOps(bool mock = false, bool with_helper = true)
      : desk(testing::ops_options(with_helper ? &helper : nullptr, mock, permissions)) {
    desk.app().set_publisher([this] {
      ++published;
      desk.publisher().publish();
    });
  }
  Outcome apply(const Change& c) { return apply_change(desk.app(), desk.shell(), c); }
  std::optional<Status> status() {
    return desk.app().with_state([](const Lumbra::Inner& in) { return in.status; });
  }

  RecordingHelper helper;
  std::shared_ptr<testing::FakePermissions> permissions = std::make_shared<testing::FakePermissions>();
  testing::Desk desk;
  std::atomic<int> published{0};
};

TEST(ApplyChange, EachChangeRunsItsCommandAndKeepsItsStatus) {
  struct Case {
    Change change;
    std::string call;
  };
  const std::vector<Case> cases{
      {Change{change::Preferences{true, false}}, R"(set-preferences {"automaticUpdates":false,"startAtLogin":true})"},
      {Change{change::Downloads{true, {"https://b.example", "https://a.example"}}},
       R"(set-downloads {"allowedOrigins":["https://b.example","https://a.example"],"enabled":true})"},
      {Change{change::Fix{"GRANT_FULL_DISK_ACCESS"}}, R"(fix {"next":"GRANT_FULL_DISK_ACCESS"})"},
      {Change{change::Fix{"CONNECT_BROWSER"}}, R"(fix {"next":"CONNECT_BROWSER"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    DeskOps ops;
    const json before = status_event();
    ops.desk.app().with_state([&](Lumbra::Inner& in) { in.status = status_of(before); });
    const json after = status_event({{"deviceName", "After"}});
    ops.helper.answer("", {after});
    ASSERT_TRUE(ops.apply(c.change));
    EXPECT_EQ(ops.helper.calls(), std::vector<std::string>{c.call});
    EXPECT_EQ(ops.status()->device_name, "After");
    EXPECT_EQ(ops.published.load(), 1);

    // An error's code fails the change and nothing is stored; a helper that
    // prints nothing gives "NO_RESULT".
    ops.helper.answer("", {error_event("CONSENT_REJECTED")});
    EXPECT_EQ(ops.apply(c.change).error(), "CONSENT_REJECTED");
    ops.helper.answer("", {});
    EXPECT_EQ(ops.apply(c.change).error(), "NO_RESULT");
    EXPECT_EQ(ops.status()->device_name, "After");
    EXPECT_EQ(ops.published.load(), 1);
  }
}

TEST(ApplyChange, ASuccessfulDisconnectEndsTheAppWithoutStoringAndAFailedOneStays) {
  {
    DeskOps ops;
    const json before = status_event();
    ops.desk.app().with_state([&](Lumbra::Inner& in) { in.status = status_of(before); });
    ops.helper.answer("", {error_event("DISCONNECT_FAILED")});
    EXPECT_EQ(ops.apply(Change{change::Disconnect{}}).error(), "DISCONNECT_FAILED");
    // Still running: the loop answers.
    ops.desk.send({{"kind", "command"}, {"id", 1}, {"name", "get_view"}});
    EXPECT_EQ(*ops.status(), status_of(before));
  }
  DeskOps ops;
  const json before = status_event();
  ops.desk.app().with_state([&](Lumbra::Inner& in) { in.status = status_of(before); });
  ops.helper.answer("", {status_event({{"installed", false}, {"approvedRoots", json::array()}})});
  ASSERT_TRUE(ops.apply(Change{change::Disconnect{}}));
  EXPECT_EQ(ops.desk.quit_status(), 0);
  EXPECT_EQ(ops.helper.calls(), std::vector<std::string>{R"(disconnect {"confirmed":true})"});
  EXPECT_EQ(*ops.status(), status_of(before));
  EXPECT_EQ(ops.published.load(), 0);
}

TEST(ApplyChange, TheAppsOwnGrantsAskTheSystemAndOpenItsSettings) {
  zorvik::testing::TempDir dir;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", dir.path().string())
      .set("PATH", "/nonexistent")
      .set("TMPDIR", dir.path().string());
  DeskOps ops;
  ASSERT_TRUE(ops.apply(Change{change::Fix{"GRANT_SCREEN_RECORDING"}}));
  EXPECT_EQ(ops.permissions->screen_requests.load(), 1);
  EXPECT_EQ(ops.permissions->accessibility_prompts.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(screen_asked_marker()));
  ASSERT_TRUE(ops.apply(Change{change::Fix{"GRANT_ACCESSIBILITY"}}));
  EXPECT_EQ(ops.permissions->accessibility_prompts.load(), 1);
  EXPECT_EQ(read_file(dir / "requests.log").value_or(""),
            "open " + std::string(kScreenRecordingSettings) + "\nopen " + std::string(kAccessibilitySettings) + "\n");
  // The helper's `fix` knows neither step.
  EXPECT_TRUE(ops.helper.calls().empty());

  // An opener that fails changes nothing of the answer.
  {
    const testing::FailingOpener failing;
    EXPECT_TRUE(ops.apply(Change{change::Fix{"GRANT_ACCESSIBILITY"}}));
  }

  // Without a helper nothing is asked of the system.
  DeskOps none(false, false);
  for (const char* step : {"GRANT_SCREEN_RECORDING", "GRANT_ACCESSIBILITY", "OPEN_CHROME"})
    EXPECT_EQ(none.apply(Change{change::Fix{step}}).error(), "UNSUPPORTED") << step;
  EXPECT_EQ(none.apply(Change{change::Connector{}}).error(), "UNSUPPORTED");
  EXPECT_EQ(none.permissions->screen_requests.load(), 0);
  EXPECT_EQ(none.permissions->accessibility_prompts.load(), 0);
}

TEST(ApplyChange, TheConnectorIsPreviewedAndInstalledWhenPrepared) {
  const std::string id = "0123abcd-0123-4567-89ab-0123456789ab";
  struct Case {
    const char* name;
    std::vector<json> preview;
    std::vector<json> install;
    std::optional<std::string> error;  // none: succeeds
    std::vector<std::string> calls;
    std::string connector;
  };
  const std::string preview_call = "claude-connector-preview ";
  const std::string install_call = R"(claude-connector-install {"confirm":true,"requestId":")" + id + R"("})";
  const std::vector<Case> cases{
      {"configured", {connector_event("configured")}, {}, std::nullopt, {preview_call}, "configured"},
      {"prepared",
       {connector_event("prepared", id)},
       {connector_event("configured")},
       std::nullopt,
       {preview_call, install_call},
       "configured"},
      {"install refused",
       {connector_event("prepared", id)},
       {error_event("HARNESS_PREVIEW_CHANGED")},
       "HARNESS_PREVIEW_CHANGED",
       {preview_call, install_call},
       "unknown"},
      {"the earliest error",
       {error_event("HARNESS_SETUP_REQUIRED"), error_event("INTERNAL")},
       {},
       "HARNESS_SETUP_REQUIRED",
       {preview_call},
       "unknown"},
      {"an event beats a later error",
       {connector_event("conflict"), error_event("INTERNAL")},
       {},
       std::nullopt,
       {preview_call},
       "conflict"},
      {"nothing", {}, {}, "NO_RESULT", {preview_call}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeskOps ops;
    ops.desk.app().with_state([](Lumbra::Inner& in) { in.connector = "unknown"; });
    ops.helper.answer("claude-connector-preview", c.preview);
    ops.helper.answer("claude-connector-install", c.install);
    const auto r = ops.apply(Change{change::Connector{}});
    EXPECT_EQ(r ? std::optional<std::string>() : std::optional<std::string>(r.error()), c.error);
    EXPECT_EQ(ops.helper.calls(), c.calls);
    EXPECT_EQ(ops.desk.app().with_state([](const Lumbra::Inner& in) { return in.connector; }), c.connector);
    EXPECT_EQ(ops.published.load(), c.error ? 0 : 1);
  }
}

TEST(ApplyChange, MockModeChangesTheStubOnly) {
  auto clock = std::make_shared<testing::GateClock>();
  auto permissions = std::make_shared<testing::FakePermissions>();
  testing::Desk desk(testing::ops_options(nullptr, true, permissions, clock));
  Lumbra& app = desk.app();
  const auto stub = [&] { return app.with_state([](const Lumbra::Inner& in) { return in.stub; }); };
  app.with_state([](Lumbra::Inner& in) { in.stub.access = stubs::Access::nothing(); });

  ASSERT_TRUE(apply_change(app, desk.shell(), Change{change::Preferences{false, false}}));
  ASSERT_TRUE(apply_change(app, desk.shell(), Change{change::Downloads{true, {"https://a.example"}}}));
  const stubs::StubState changed = stub();
  EXPECT_FALSE(changed.start_at_login);
  EXPECT_FALSE(changed.automatic_updates);
  EXPECT_EQ(changed.download_sites, std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE(changed.access->files.download);
  ASSERT_TRUE(apply_change(app, desk.shell(), Change{change::Disconnect{}}));
  ASSERT_TRUE(apply_change(app, desk.shell(), Change{change::Connector{}}));
  ASSERT_TRUE(apply_change(app, desk.shell(), Change{change::Fix{"OPEN_CHROME"}}));
  EXPECT_EQ(stub(), changed);

  // The disk step grants after half a second of the app's clock.
  ASSERT_TRUE(apply_change(app, desk.shell(), Change{change::Fix{"GRANT_FULL_DISK_ACCESS"}}));
  clock->wait_entered(1);
  EXPECT_TRUE(stub().granted.empty());
  const std::size_t from = desk.server().messages().size();
  clock->open();
  // Publishes of the earlier changes may still arrive: wait for the grant
  // itself, then for a view published after the pause.
  ASSERT_TRUE(zorvik::testing::eventually([&] { return !stub().granted.empty(); }));
  desk.settled(from);
  EXPECT_EQ(stub().granted, std::vector<stubs::PermissionId>{stubs::PermissionId::full_disk_access});
  EXPECT_EQ(clock->slept(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  EXPECT_EQ(permissions->screen_requests.load(), 0);
}

TEST(TogglePause, RunsStopOrStartOnItsThreadAndShowsAFailure) {
  struct Case {
    bool paused;
    json answer;
    std::optional<std::string> notice;
  };
  const json stopped = [] {
    json s = status_event({{"agentState", "stopped"}});
    s.erase("capabilities");
    return s;
  }();
  for (const auto& c : std::vector<Case>{{true, error_event("DISCONNECT_UNKNOWN"), "Couldn't pause."},
                                         {false, error_event("NOT_INSTALLED"), "Couldn't resume."},
                                         {true, stopped, std::nullopt}}) {
    RecordingHelper helper;
    helper.answer("", {c.answer});
    OpsApp ops(&helper);
    const json before = status_event();
    ops.set_status(before);
    ops.app().with_state([](Lumbra::Inner& in) { in.notice = "Couldn't resume."; });
    ASSERT_TRUE(toggle_pause(ops.app(), c.paused));
    join_work_threads();
    EXPECT_EQ(helper.calls(), std::vector<std::string>{c.paused ? "stop " : "start "});
    const auto [busy, notice] =
        ops.app().with_state([](const Lumbra::Inner& in) { return std::pair(in.busy, in.notice); });
    EXPECT_FALSE(busy);
    EXPECT_EQ(notice, c.notice);
    // A failure keeps the status; a success stores the new one as it is,
    // without the stored capabilities.
    EXPECT_EQ(*ops.status(), c.notice ? status_of(before) : status_of(stopped));
    EXPECT_EQ(ops.published(), 2);
    EXPECT_EQ(ops.refresh->pending(), 1u);
  }
}

TEST(TogglePause, NothingStartsWhileOneRunsOrAPairingRuns) {
  RecordingHelper helper;
  helper.answer("", {status_event()});
  for (const bool pairing : {false, true}) {
    OpsApp ops(&helper);
    ops.app().with_state([&](Lumbra::Inner& in) { (pairing ? in.pairing_running : in.busy) = true; });
    ASSERT_TRUE(toggle_pause(ops.app(), true));
    join_work_threads();
    EXPECT_EQ(ops.published(), 0);
  }
  EXPECT_TRUE(helper.calls().empty());
  OpsApp none(nullptr);
  EXPECT_EQ(toggle_pause(none.app(), true).error(), "UNSUPPORTED");
}

TEST(StopSharing, TellsTheScreenHostOrAnswersNoResult) {
  RecordingHelper helper;
  OpsApp ops(&helper);
  EXPECT_EQ(stop_sharing(ops.app()).error(), "NO_RESULT");
  EXPECT_EQ(ops.published(), 0);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  ops.app().screen().attach(UniqueFd(ends[1]), UniqueFd());
  ASSERT_TRUE(stop_sharing(ops.app()));
  char line[64] = {};
  ASSERT_GT(::read(reader.get(), line, sizeof line - 1), 0);
  EXPECT_STREQ(line, "{\"command\":\"stop\"}\n");
  EXPECT_EQ(ops.published(), 1);
  // A host whose pipe broke cannot be told either.
  reader.reset();
  EXPECT_EQ(stop_sharing(ops.app()).error(), "NO_RESULT");

  OpsApp mock(nullptr, true);
  mock.app().with_state([](Lumbra::Inner& in) { in.stub.viewer = "Claude"; });
  ASSERT_TRUE(stop_sharing(mock.app()));
  EXPECT_FALSE(mock.app().with_state([](const Lumbra::Inner& in) { return in.stub.viewer; }));
  EXPECT_EQ(mock.published(), 1);
}

}  // namespace
}  // namespace zorvik::desktop
