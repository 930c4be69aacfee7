// The screen host's handle and supervisor: what a state line gives, the
// handle without a host, and a fake host (a /bin/sh script run as a real
// child) driven on a clock whose sleeps wait for the test, so that every
// pause is seen to end at its exact length; one case runs the real screen
// host under Xvfb as the test user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "fake_permissions.hpp"
#include "fake_screen_host.hpp"
#include "lumbra_bridge/screen/supervise.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace zorvik::desktop::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeScreenHost;
using testing::GateClock;
using zorvik::testing::eventually;

const std::string kOn = R"({"command":"on"})";
const std::string kOff = R"({"command":"off"})";
const std::string kPrepare = R"({"command":"prepare"})";

TEST(AppScreenState, ReadsOnlyAScreenObjectWithEveryMemberOfItsType) {
  ScreenState all;
  all.standing = all.sharing = all.capturing = all.control = all.observing = all.screen_recording = true;
  all.displays = 4'294'967'295U;
  ScreenState two;
  two.displays = 2;
  ScreenState standing;
  standing.standing = true;
  struct Case {
    const char* line;
    std::optional<ScreenState> expected;
  };
  const Case cases[] = {
      {R"({"event":"screen"})", ScreenState{}},
      {"  \t{\"event\":\"screen\",\"displays\":2}\r\n", two},
      {R"({"accessibility":true,"capturing":true,"control":true,"displays":4294967295,"event":"screen",)"
       R"("observing":true,"screenRecording":true,"sharing":true,"standing":true,"sources":[1]})",
       all},
      {R"({"event":"screen","standing":true,"Sharing":"yes"})", standing},
      {R"({"event":"screen","displays":1.5})", std::nullopt},
      {R"({"event":"screen","displays":2.0})", std::nullopt},
      {R"({"event":"screen","displays":1e0})", std::nullopt},
      {R"({"event":"screen","displays":-1})", std::nullopt},
      {R"({"event":"screen","displays":4294967296})", std::nullopt},
      {R"({"event":"screen","displays":"2"})", std::nullopt},
      {R"({"event":"screen","capturing":null})", std::nullopt},
      {R"({"event":"screen","standing":1})", std::nullopt},
      {R"({"event":"Screen"})", std::nullopt},
      {R"({"event":"status","standing":true})", std::nullopt},
      {R"({"standing":true})", std::nullopt},
      {R"(["event","screen"])", std::nullopt},
      {R"({"event":"screen")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_state(c.line), c.expected) << c.line;
}

TEST(AppScreenHandle, WithoutAHostSendsNothingAndKnowsNoState) {
  Screen screen;
  EXPECT_FALSE(screen.send("on"));
  EXPECT_FALSE(screen.capturing());
  screen.prepare_pending = true;
  screen.want(true);
  screen.settle();
  screen.restart();
  EXPECT_EQ(screen.state(), std::nullopt);
  EXPECT_TRUE(screen.prepare_pending.load());

  // A broken pipe drops the input: the command fails and the next finds none.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  screen.attach(zorvik::UniqueFd(fds[1]), zorvik::UniqueFd());
  EXPECT_FALSE(screen.send("stop"));
  EXPECT_FALSE(screen.send("stop"));
}

TEST(AppScreenHandle, WritesEachCommandAsOneCompactLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  zorvik::UniqueFd read_end(fds[0]);
  Screen screen;
  screen.attach(zorvik::UniqueFd(fds[1]), zorvik::UniqueFd());
  EXPECT_TRUE(screen.send("stop"));
  ScreenState s;
  s.standing = true;
  screen.store(s);
  screen.want(true);   // already standing: nothing
  screen.want(false);  // "off"
  screen.prepare_pending = true;
  screen.settle();  // no Screen Recording: nothing
  s.screen_recording = true;
  screen.store(s);
  screen.settle();
  screen.settle();
  screen.drop_input();
  char buffer[256];
  const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), R"({"command":"stop"})"
                                                              "\n" +
                                                                  kOff + "\n" + kPrepare + "\n");
  EXPECT_FALSE(screen.prepare_pending.load());
}

// The app with its handle, a fake host and the gate clock; the wish follows
// the stored status.
struct Supervised {
  FakeScreenHost host;
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  std::shared_ptr<testing::FakePermissions> permissions = std::make_shared<testing::FakePermissions>();
  Lumbra app{Lumbra::Options{.helper = NoHelper{}, .screen = screen, .permissions = permissions, .clock = clock}};
  std::atomic<int> publishes{0};
  std::unique_ptr<Supervisor> supervisor;

  Supervised() {
    app.set_publisher([this] { ++publishes; });
  }
  ~Supervised() {
    clock->open();
    supervisor.reset();
  }
  void start() { supervisor = supervise(screen, host.path(), app); }
  void wish(bool on) {
    Status s;
    s.installed = true;
    s.agent_state = AgentState::running;
    s.screen_enabled = on;
    s.capabilities["screen"] = Capability{CapabilityState::ready, std::nullopt, Json::object()};
    app.with_state([&](Lumbra::Inner& in) { in.status = s; });
  }
  // The pause after the host's end runs until `from + pause`: not a
  // millisecond earlier does the next host start.
  void expect_next_start(std::chrono::milliseconds at, bool reports) {
    const int before = host.starts();
    clock->release_to(at - 1ms);
    ASSERT_TRUE(clock->wait_blocked()) << at.count();
    EXPECT_EQ(host.starts(), before) << "started before " << at.count() << " ms";
    clock->release_to(at);
    if (reports) {
      ASSERT_TRUE(eventually([&] { return screen->state().has_value(); })) << at.count();
    } else {
      ASSERT_TRUE(clock->wait_blocked()) << at.count();
    }
    EXPECT_EQ(host.starts(), before + 1) << "at " << at.count() << " ms";
  }
};

TEST(AppScreenSupervisor, StandingConvergesToTheWishWithoutRepeatedCommands) {
  Supervised s;
  s.wish(true);
  s.start();
  ASSERT_TRUE(eventually([&] { return s.screen->state() && s.screen->state()->standing; }));
  EXPECT_EQ(s.host.commands(), std::vector<std::string>{kOn});
  // The same state again asks for nothing.
  const int published = s.publishes.load();
  s.host.kill(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return s.publishes.load() > published; }));
  s.screen->want(true);
  EXPECT_EQ(s.host.commands(), std::vector<std::string>{kOn});

  // The status refresh applies a new wish; the host's answer needs no more.
  s.wish(false);
  s.screen->want(s.app.wants_screen());
  ASSERT_TRUE(eventually([&] { return s.screen->state() && !s.screen->state()->standing; }));
  s.screen->want(false);
  EXPECT_EQ(s.host.commands(), (std::vector<std::string>{kOn, kOff}));
  EXPECT_EQ(s.host.starts(), 1);
}

TEST(AppScreenSupervisor, AHostThatEndsClearsSharingAtOnceAndIsStartedAgainASecondLater) {
  Supervised s;
  s.host.set("capturing", true);
  s.start();
  ASSERT_TRUE(eventually([&] { return s.screen->capturing(); }));
  const pid_t first = s.host.pid();
  const int published = s.publishes.load();
  s.host.kill(SIGKILL);
  // The supervisor waits in its pause: the host is gone from the handle and
  // the view was sent again.
  ASSERT_TRUE(s.clock->wait_blocked());
  EXPECT_FALSE(s.screen->capturing());
  EXPECT_EQ(s.screen->state(), std::nullopt);
  EXPECT_FALSE(s.screen->send("stop"));
  EXPECT_GT(s.publishes.load(), published);
  // The ended host was forgotten before it was reaped: a restart now has
  // nothing to signal and changes no pause.
  s.screen->restart();
  s.expect_next_start(1000ms, true);
  EXPECT_NE(s.host.pid(), first);
  EXPECT_TRUE(s.screen->capturing());

  // A restart ends the running host; the next one comes a second later.
  s.screen->restart();
  EXPECT_FALSE(s.screen->capturing()) << "the state is cleared at once";
  ASSERT_TRUE(s.clock->wait_blocked());
  s.expect_next_start(2000ms, true);
  EXPECT_EQ(s.host.starts(), 3);
}

TEST(AppScreenSupervisor, PausesGrowWhileTheHostDiesBeforeReportingAndResetOnceItReported) {
  Supervised s;
  s.host.set("silent", true);
  s.start();
  ASSERT_TRUE(s.clock->wait_blocked());
  ASSERT_EQ(s.host.starts(), 1);
  // 1, 2, 4, 8, 16 s and then every 30 s, never a tight loop.
  std::chrono::milliseconds at{0};
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    at += pause;
    s.expect_next_start(at, false);
  }
  // A host that reports resets the pause: after its end the next host comes
  // 1 s later, and a silent one after it 2 s after that.
  s.host.set("silent", false);
  at += 30s;
  s.expect_next_start(at, true);
  s.host.set("silent", true);
  s.host.kill(SIGKILL);
  ASSERT_TRUE(s.clock->wait_blocked());
  at += 1s;
  s.expect_next_start(at, false);
  at += 2s;
  s.expect_next_start(at, false);
}

TEST(AppScreenSupervisor, LinesThatDoNotParseAreSkippedWithoutTouchingTheState) {
  Supervised s;
  s.host.set("quiet", true);
  s.host.give_lines(R"({"event":"screen","displays":1})"
                    "\n"
                    R"({"event":"screen","capturing":true,"displays":1.5})"
                    "\n"
                    R"({"event":"screen","standing":null,"capturing":true})"
                    "\n"
                    R"({"event":"other","capturing":true,"standing":true})"
                    "\n"
                    "not json at all\n" +
                    std::string(9000, 'x') + R"({"event":"screen","capturing":true})" +
                    "\n"
                    "\n");
  s.start();
  ASSERT_TRUE(eventually([&] { return s.screen->state().has_value(); }));
  // The host's own line after the given ones: the state is the first given
  // line's until then, and every line in between was skipped.
  s.host.kill(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return s.publishes.load() >= 2; }));
  EXPECT_EQ(s.publishes.load(), 2);
  EXPECT_FALSE(s.screen->capturing());
  EXPECT_EQ(s.screen->state()->displays, 0U) << "the host's own line";
  EXPECT_TRUE(s.host.commands().empty());
  EXPECT_EQ(s.host.starts(), 1);
}

TEST(AppScreenSupervisor, OutputThatIsNotTextEndsThatHostsRun) {
  Supervised s;
  s.host.set("quiet", true);
  s.host.give_lines("{\"event\":\"screen\",\"capturing\":true}\n\xff\xfe\n");
  s.start();
  ASSERT_TRUE(s.clock->wait_blocked());
  EXPECT_FALSE(s.screen->capturing());
  EXPECT_TRUE(eventually([&] { return ::kill(s.host.pid(), 0) != 0; })) << "killed and reaped";
  s.host.give_lines("");
  s.host.set("quiet", false);
  s.expect_next_start(1000ms, true);
}

TEST(AppScreenSupervisor, APendingPrepareWaitsForScreenRecording) {
  Supervised s;
  s.screen->prepare_pending = true;
  s.start();
  ASSERT_TRUE(eventually([&] { return s.screen->state().has_value(); }));
  s.screen->settle();
  EXPECT_TRUE(s.host.commands().empty());
  s.host.set("recording", true);
  s.host.kill(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return !s.host.commands().empty(); }));
  s.host.kill(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return s.publishes.load() >= 3; }));
  s.screen->settle();
  EXPECT_EQ(s.host.commands(), std::vector<std::string>{kPrepare});
  EXPECT_FALSE(s.screen->prepare_pending.load());
}

TEST(AppScreenSupervisor, FindsTheHostInTheBundleOnlyAsARegularFile) {
  zorvik::testing::TempDir dir;
  const fs::path app = dir.write("Z.app/Contents/MacOS/ZorvikLumbraApp", "");
  EXPECT_EQ(bundled(app), std::nullopt);
  const fs::path host = dir.write("Z.app/Contents/Helpers/zorvik-lumbra-screen", "");
  EXPECT_EQ(bundled(app), host);
  fs::remove(host);
  fs::create_symlink(app, host);
  EXPECT_EQ(bundled(app), std::nullopt) << "a link is not followed";
  EXPECT_EQ(bundled(std::nullopt), std::nullopt);
  EXPECT_EQ(bundled(fs::path("/ZorvikLumbraApp")), std::nullopt);
}

// The real host in place of the fake, as the test user on its own display.
TEST(AppScreenSupervisor, TheRealHostStandsOnTheWishAndIsRestarted) {
  if (::geteuid() != 0 || !::getpwnam("zorvik-test")) GTEST_SKIP() << "needs root and the user zorvik-test";
  auto session = zorvik::testing::must(zorvik::testing::DisplaySession::start());
  auto env = zorvik::testing::must(session->child_env_for("zorvik-test"));
  zorvik::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path home = dir / "home";
  fs::create_directory(home);
  const passwd* pw = ::getpwnam("zorvik-test");
  ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
  env["HOME"] = home.string();
  // The wrapper execs the host, which keeps its process id and pipes.
  std::string script = "#!/bin/sh\nexec /usr/bin/env -i";
  for (const auto& [name, value] : env) {
    if (value) script += " '" + name + "=" + *value + "'";
  }
  script += " /usr/bin/setpriv --reuid=zorvik-test --regid=zorvik-test --init-groups -- '" +
            zorvik::testing::bin_path("zorvik-lumbra-screen").string() + "'\n";
  const fs::path wrapper = dir.write("zorvik-lumbra-screen", script);
  fs::permissions(wrapper, fs::perms(0755));

  Supervised s;
  s.wish(true);
  s.supervisor = supervise(s.screen, wrapper, s.app);
  ASSERT_TRUE(eventually([&] { return s.screen->state() && s.screen->state()->standing; }));
  EXPECT_EQ(s.screen->state()->displays, 1U);
  EXPECT_TRUE(s.screen->state()->screen_recording) << "no grants file: the display answers";

  s.screen->restart();
  ASSERT_TRUE(s.clock->wait_blocked());
  EXPECT_EQ(s.screen->state(), std::nullopt);
  s.clock->release_to(1000ms);
  ASSERT_TRUE(eventually([&] { return s.screen->state() && s.screen->state()->standing; }));
}

}  // namespace
}  // namespace zorvik::desktop::screen
