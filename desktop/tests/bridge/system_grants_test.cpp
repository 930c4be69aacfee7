// The system permissions: the rows and steps the view shows, the probe
// folded into the memo, the prompts asked when screen is switched on with
// the screen-asked marker, and the grant watcher's turns, over a fake helper
// and a fake probe (both real /bin/sh children) and a fake screen host
// supervised on a clock whose sleeps wait for the test.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_helpers.hpp"
#include "fake_permissions.hpp"
#include "fake_screen_host.hpp"
#include "lumbra_app/markers.hpp"
#include "lumbra_app/single_instance.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_bridge/screen/supervise.hpp"
#include "lumbra_bridge/system_grants.hpp"
#include "platform/self_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stubs::PermissionId;
using zorvik::testing::eventually;

Status installed() {
  Status s;
  s.installed = true;
  s.agent_state = AgentState::running;
  s.file_scope = "folders";
  return s;
}

TEST(SystemPermissions, RowsFollowTheAccessAndTheReadinessReport) {
  testing::FakePermissions system;
  SystemGrants grants;
  EXPECT_TRUE(real_permissions(std::nullopt, system, grants).empty());
  Status off = installed();
  off.installed = false;
  off.screen_enabled = true;
  EXPECT_TRUE(real_permissions(off, system, grants).empty()) << "not installed: no rows, so no steps";
  EXPECT_TRUE(with_system_steps({}, real_permissions(off, system, grants), true, false).empty());

  using Rows = std::vector<stubs::Permission>;
  Status screen = installed();
  screen.screen_enabled = true;
  EXPECT_EQ(real_permissions(screen, system, grants),
            (Rows{{PermissionId::screen_recording, false}, {PermissionId::accessibility, false}}));
  grants.probed = 1;  // a probe saw Screen Recording
  EXPECT_EQ(real_permissions(screen, system, grants),
            (Rows{{PermissionId::screen_recording, true}, {PermissionId::accessibility, false}}));
  screen.capabilities["screen"] = Capability{CapabilityState::unavailable, std::nullopt, Json::object()};
  EXPECT_TRUE(real_permissions(screen, system, grants).empty()) << "an unavailable screen needs nothing";

  // Full access lists the extension only while Chrome is missing.
  Status full = installed();
  full.full_access = true;
  full.capabilities["browser"] = Capability{CapabilityState::unavailable, std::nullopt, Json{{"chrome", "missing"}}};
  const auto listed = real_permissions(full, system, grants);
  EXPECT_TRUE(std::ranges::any_of(listed, [](const auto& p) { return p.id == PermissionId::browser_extension; }));
  full.capabilities["browser"].detail = Json{{"chrome", "old"}};
  const auto unlisted = real_permissions(full, system, grants);
  EXPECT_FALSE(std::ranges::any_of(unlisted, [](const auto& p) { return p.id == PermissionId::browser_extension; }));

  // Folders, but the helper asks for Full Disk Access: listed before the
  // extension.
  full.capabilities["browser"].detail = Json{{"chrome", "missing"}};
  full.file_scope = "folders";
  full.capabilities["files"] = Capability{CapabilityState::needs_you, "GRANT_FULL_DISK_ACCESS", Json::object()};
  const auto rows = real_permissions(full, system, grants);
  const auto disk = std::ranges::find_if(rows, [](const auto& p) { return p.id == PermissionId::full_disk_access; });
  const auto ext = std::ranges::find_if(rows, [](const auto& p) { return p.id == PermissionId::browser_extension; });
  ASSERT_NE(disk, rows.end());
  ASSERT_NE(ext, rows.end());
  EXPECT_LT(disk, ext);

  // Steps: Screen Recording first, then Accessibility; a helper's own step stays.
  Capabilities caps{{"screen", Capability{CapabilityState::needs_you, std::nullopt, Json::object()}},
                    {"files", Capability{CapabilityState::needs_you, "OTHER", Json::object()}}};
  const Rows missing{{PermissionId::screen_recording, false},
                     {PermissionId::accessibility, false},
                     {PermissionId::full_disk_access, false}};
  auto stepped = with_system_steps(caps, missing, true, false);
  EXPECT_EQ(stepped.at("screen").next, "GRANT_SCREEN_RECORDING");
  EXPECT_EQ(stepped.at("files").next, "OTHER");
  stepped = with_system_steps(caps, {{PermissionId::screen_recording, true}, {PermissionId::accessibility, false}},
                              true, false);
  EXPECT_EQ(stepped.at("screen").next, "GRANT_ACCESSIBILITY");
  caps.at("files").next.reset();
  EXPECT_EQ(with_system_steps(caps, missing, true, false).at("files").next, "GRANT_FULL_DISK_ACCESS");
  EXPECT_EQ(with_system_steps(caps, missing, false, false).at("files").next, std::nullopt) << "not known denied";
}

// The app over a fake helper that logs each command, a fake probe whose
// answer the test writes, and a fake screen host under the supervisor.
struct Granted {
  zorvik::testing::TempDir tmp;
  testing::FakeHelpers helpers;
  testing::FakeScreenHost host;
  fs::path helper_path = helpers.add("helper", "printf '%s\\n' \"$1\" >> \"$d/order\"");
  fs::path probe_path = helpers.add("probe", "echo x >> \"$d/probes\"; cat \"$d/answer\"", false);
  std::shared_ptr<testing::GateClock> clock = std::make_shared<testing::GateClock>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  std::shared_ptr<testing::FakePermissions> permissions = std::make_shared<testing::FakePermissions>();
  Lumbra app{Lumbra::Options{.helper = RealHelper{helper_path},
                             .screen = screen,
                             .permissions = permissions,
                             .clock = clock,
                             .runner = app_runner(nullptr, [this] { return helper::World{.grants = &app.grants()}; })}};
  std::unique_ptr<screen::Supervisor> supervisor;
  std::atomic<bool> visible{false};
  std::atomic<int> refreshes{0};
  SystemHooks hooks{
      .probe = [this] { return helper::probe_permissions(probe_path, helper::World{.grants = &app.grants()}); },
      .window_visible = [this] { return visible.load(); },
      .request_refresh = [this] { ++refreshes; }};

  // Restores TMPDIR before the folder goes.
  zorvik::testing::ScopedEnv env;

  Granted() {
    env.set("TMPDIR", tmp.path().string());
    answer("screen=0 accessibility=0 disk=?");
  }
  ~Granted() {
    clock->open();
    supervisor.reset();
  }
  void answer(const std::string& line) const { write("answer", line); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(helpers.path() / name) << text << "\n";
  }
  void set(const Status& s) {
    app.with_state([&](Lumbra::Inner& in) { in.status = s; });
  }
  std::string order() const { return zorvik::testing::read_all(helpers.path() / "order"); }
  int probes() const {
    const std::string all = zorvik::testing::read_all(helpers.path() / "probes");
    return static_cast<int>(std::ranges::count(all, '\n'));
  }
  void supervise() { supervisor = screen::supervise(screen, host.path(), app); }
};

TEST(GrantWatch, AFullDiskAccessGrantStartsTheAgentOnceWhenNothingIsHeldUp) {
  Granted g;
  Status s = installed();
  s.capabilities["files"] = Capability{CapabilityState::needs_you, "GRANT_FULL_DISK_ACCESS", Json::object()};
  g.set(s);
  g.visible = true;
  g.answer("screen=0 accessibility=0 disk=0");
  watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.app.grants().disk.load(), 1);

  // Granted while a share captures: the probe notes it, nothing starts.
  g.screen->set_capturing(true);
  g.answer("screen=0 accessibility=0 disk=1");
  watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.app.grants().disk.load(), 2);
  watch_system_grants(g.app, g.hooks);
  EXPECT_TRUE(g.app.grants().disk_newly_granted.load());
  // Then a pairing runs.
  g.screen->set_capturing(false);
  g.app.with_state([](Lumbra::Inner& in) { in.pairing_running = true; });
  watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.order(), "");
  EXPECT_EQ(g.refreshes.load(), 0);

  g.app.with_state([](Lumbra::Inner& in) { in.pairing_running = false; });
  watch_system_grants(g.app, g.hooks);
  watch_system_grants(g.app, g.hooks);
  watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.order(), "start\n") << "one start, with no request";
  EXPECT_EQ(g.helpers.recorded("helper", "input"), "");
  EXPECT_EQ(g.helpers.recorded("helper", "args"), "start\n--json\n");
  EXPECT_EQ(g.refreshes.load(), 1);
  EXPECT_FALSE(g.app.grants().disk_newly_granted.load());
}

TEST(GrantWatch, AHiddenWindowProbesOnEveryTwelfthTurnWhileAPermissionIsMissing) {
  Granted g;
  Status s = installed();
  s.screen_enabled = true;
  g.set(s);
  for (int turn = 0; turn < 25; ++turn) watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.probes(), 3) << "turns 0, 12 and 24";
  g.visible = true;
  watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.probes(), 4);
  // Nothing missing: no probe.
  g.permissions->screen = true;
  g.permissions->accessibility = true;
  watch_system_grants(g.app, g.hooks);
  EXPECT_EQ(g.probes(), 4);
  // Mock mode: nothing at all.
  Lumbra mock(Lumbra::Options{.mock = true, .permissions = g.permissions, .clock = g.clock});
  watch_system_grants(mock, g.hooks);
  EXPECT_EQ(g.probes(), 4);
}

TEST(GrantWatch, AChangeInScreenRecordingOrAccessibilityRestartsTheHostOnce) {
  Granted g;
  g.supervise();
  ASSERT_TRUE(eventually([&] { return g.screen->state().has_value(); }));
  probe_system(g.app, g.hooks);
  EXPECT_TRUE(g.screen->state().has_value()) << "nothing changed: no restart";

  g.answer("screen=1 accessibility=0 disk=?");
  probe_system(g.app, g.hooks);
  EXPECT_FALSE(g.screen->state().has_value());
  ASSERT_TRUE(g.clock->wait_blocked());
  g.clock->release_to(1000ms);
  ASSERT_TRUE(eventually([&] { return g.screen->state().has_value(); }));
  probe_system(g.app, g.hooks);
  EXPECT_TRUE(g.screen->state().has_value()) << "the same answer again: no restart";
  EXPECT_EQ(g.host.starts(), 2);

  g.answer("screen=0 accessibility=1 disk=?");  // bits are only added
  probe_system(g.app, g.hooks);
  EXPECT_FALSE(g.screen->state().has_value());
  ASSERT_TRUE(g.clock->wait_blocked());
  g.clock->release_to(2000ms);
  ASSERT_TRUE(eventually([&] { return g.screen->state().has_value(); }));
  EXPECT_EQ(g.host.starts(), 3);
  EXPECT_EQ(g.app.grants().probed.load(), 3);
}

TEST(GrantWatch, ScreenOnWithoutScreenRecordingAsksOnceAndPreparesOnceGranted) {
  Granted g;
  Status before = installed();
  before.capabilities["screen"] = Capability{CapabilityState::needs_you, std::nullopt, Json::object()};
  Status after = before;
  after.screen_enabled = true;
  g.set(after);
  g.supervise();
  ASSERT_TRUE(eventually([&] { return g.screen->state() && g.screen->state()->standing; }));

  check_newly_on(g.app, g.hooks, before, after);
  EXPECT_EQ(g.permissions->screen_requests.load(), 1);
  EXPECT_EQ(g.permissions->accessibility_prompts.load(), 1);
  EXPECT_EQ(g.probes(), 1);
  EXPECT_TRUE(fs::exists(screen_asked_marker()));
  EXPECT_EQ(screen_asked_marker(), g.tmp.path() / (bundle_id() + ".screen-asked"));
  EXPECT_FALSE(g.screen->prepare_pending.load());
  check_newly_on(g.app, g.hooks, after, after);
  EXPECT_EQ(g.permissions->screen_requests.load(), 1) << "only a switch-on asks";

  watch_system_grants(g.app, g.hooks);
  EXPECT_TRUE(fs::exists(screen_asked_marker())) << "not granted yet";

  // The user grants it; the window's turn probes and sees it: the host is
  // restarted and the marker goes, and "prepare" waits for the new host's
  // own Screen Recording.
  g.visible = true;
  g.answer("screen=1 accessibility=0 disk=?");
  watch_system_grants(g.app, g.hooks);
  EXPECT_FALSE(fs::exists(screen_asked_marker()));
  EXPECT_TRUE(g.screen->prepare_pending.load());
  ASSERT_TRUE(g.clock->wait_blocked());
  g.clock->release_to(1000ms);
  ASSERT_TRUE(eventually([&] { return g.screen->state() && g.screen->state()->standing; }));
  EXPECT_TRUE(g.screen->prepare_pending.load());
  g.host.set("recording", true);
  g.host.kill(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return !g.screen->prepare_pending.load(); }));
  g.host.kill(SIGUSR1);
  watch_system_grants(g.app, g.hooks);
  ASSERT_TRUE(eventually([&] { return g.host.commands().size() >= 3; }));
  EXPECT_EQ(g.host.commands(),
            (std::vector<std::string>{R"({"command":"on"})", R"({"command":"on"})", R"({"command":"prepare"})"}));

  // Switched on again with Screen Recording granted: no prompt, a prepare.
  check_newly_on(g.app, g.hooks, before, after);
  EXPECT_EQ(g.permissions->screen_requests.load(), 1);
  EXPECT_FALSE(fs::exists(screen_asked_marker()));
  ASSERT_TRUE(eventually([&] { return g.host.commands().size() == 4; }));
  EXPECT_EQ(g.host.commands().back(), R"({"command":"prepare"})");
}

// The ground permission layer itself: its grants file decides, and the
// prompts are its request calls, noted in the stand-ins' requests log.
TEST(GrantWatch, ThePermissionLayersPromptsAndGrantEndTheAsk) {
  zorvik::testing::TempDir tmp;
  zorvik::testing::TempDir standins;
  zorvik::testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string()).set("ZORVIK_STANDIN_STATE_DIR", standins.path().string());
  const auto exe = zorvik_core::platform::current_executable();
  ASSERT_TRUE(exe);
  const std::string program = exe->filename().string();
  const auto grant = [&](bool screen) {
    const fs::path file = standins / "privacy-grants.json";
    std::ofstream(file) << Json{{program, {{"screenRecording", screen}, {"accessibility", false}}}}.dump();
    fs::permissions(file, fs::perms(0600));
  };
  grant(false);
  Lumbra app(Lumbra::Options{.helper = NoHelper{}, .permissions = zorvik_core::platform::system_privacy_permissions()});
  Status before = installed();
  Status after = before;
  after.screen_enabled = true;
  app.with_state([&](Lumbra::Inner& in) { in.status = after; });

  check_newly_on(app, {}, before, after);
  EXPECT_EQ(zorvik::testing::read_all(standins / "requests.log"),
            "privacy request ScreenCapture " + program + "\nprivacy prompt Accessibility " + program + "\n");
  EXPECT_TRUE(fs::exists(screen_asked_marker()));
  watch_system_grants(app, {});
  EXPECT_TRUE(fs::exists(screen_asked_marker()));

  grant(true);
  watch_system_grants(app, {});
  EXPECT_FALSE(fs::exists(screen_asked_marker()));
  EXPECT_TRUE(app.screen().prepare_pending.load()) << "kept for the host's first report";
}

TEST(GrantWatch, MarkerFailuresAreIgnored) {
  zorvik::testing::TempDir tmp;
  zorvik::testing::ScopedEnv env;
  env.set("TMPDIR", (tmp / "missing").string());
  note_screen_asked(true);
  EXPECT_FALSE(fs::exists(screen_asked_marker()));
  note_screen_asked(false);
  env.set("TMPDIR", tmp.path().string());
  fs::create_symlink(tmp / "elsewhere", screen_asked_marker());
  note_screen_asked(true);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere")) << "a link in its place is not followed";
  note_screen_asked(false);
  EXPECT_FALSE(fs::is_symlink(screen_asked_marker()));
  // One that another user placed does not count.
  if (const passwd* pw = ::getpwnam("zorvik-test"); pw && ::geteuid() == 0) {
    note_screen_asked(true);
    ASSERT_EQ(::chown(screen_asked_marker().c_str(), pw->pw_uid, pw->pw_gid), 0);
    EXPECT_FALSE(has_marker("screen-asked"));
    note_screen_asked(false);
  }
  env.unset("TMPDIR");
  EXPECT_EQ(screen_asked_marker(), fs::path("/tmp") / (bundle_id() + ".screen-asked"));
}

}  // namespace
}  // namespace zorvik::desktop
