// The display session against real clients: xrandr and dbus-send as the
// test process and as the test user, a picture through GStreamer, and what
// is left once the session ends. All cases share one display and one bus.
#include "testing/display_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "testing/as_user.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace zorvik::testing {
namespace {

using ::testing::HasSubstr;

class DisplaySessionTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { session_.reset(); }

  void SetUp() override {
    if (!test_user_available()) GTEST_SKIP() << "needs root and the user zorvik-test";
    // An odd size, so that a default one cannot pass for it.
    if (!session_) session_ = must(DisplaySession::start({.width = 1024, .height = 640, .second_monitor = true}));
  }

  // Runs a client as `user` (the test process's own when empty) in the session.
  static ProcessResult client(std::vector<std::string> args, const std::string& user = {}) {
    RunOptions run{.args = std::move(args), .run_in_place = true, .timeout_ms = 30000};
    run.env = user.empty() ? session_->child_env() : must(session_->child_env_for(user));
    if (!user.empty()) run.run_as_user = user;
    return run_process(run);
  }

  static inline std::unique_ptr<DisplaySession> session_;
};

const std::vector<std::string> bus_id = {"/usr/bin/dbus-send",          "--session", "--print-reply",
                                         "--dest=org.freedesktop.DBus", "/",         "org.freedesktop.DBus.GetId"};

TEST_F(DisplaySessionTest, ClientsOfTheTestProcessAndOfTheTestUserReachTheDisplayAndTheBus) {
  std::string first_id;
  for (const std::string user : {"", "zorvik-test"}) {
    SCOPED_TRACE(user.empty() ? "test process" : user);
    const auto monitors = client({"/usr/bin/xrandr", "--listmonitors"}, user);
    EXPECT_EQ(monitors.status, 0) << monitors.err;
    const auto id = client(bus_id, user);
    ASSERT_EQ(id.status, 0) << id.err;
    // One bus for both: the same id.
    if (first_id.empty()) first_id = id.out.substr(id.out.find('\n') + 1);
    EXPECT_EQ(id.out.substr(id.out.find('\n') + 1), first_id);
    // Folders of the child's own, which it alone may enter.
    const auto dirs = client({"/bin/sh", "-c",
                              "stat -c '%U %a' \"$XDG_RUNTIME_DIR\" \"$TMPDIR\" && touch \"$TMPDIR/f\" "
                              "\"$XDG_RUNTIME_DIR/f\" && echo \"$DISPLAY $DBUS_SESSION_BUS_ADDRESS\""},
                             user);
    ASSERT_EQ(dirs.status, 0) << dirs.err;
    const std::string owner = user.empty() ? "root" : user;
    EXPECT_EQ(dirs.out,
              owner + " 700\n" + owner + " 700\n" + session_->display() + " " + session_->bus_address() + "\n");
  }
  EXPECT_THAT(session_->child_env().at("XDG_RUNTIME_DIR"),
              ::testing::Ne(must(session_->child_env_for("zorvik-test")).at("XDG_RUNTIME_DIR")));

  // The bus is no open door: a user it was not told of is refused.
  auto env = session_->child_env();
  const auto refused = run_process({.args = bus_id, .env = env, .run_as_user = "zorvik-test2", .run_in_place = true});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_FALSE(session_->child_env_for("zorvik-test2").has_value());
}

TEST_F(DisplaySessionTest, TheSecondMonitorIsTheRightHalfOfTheScreen) {
  const auto monitors = client({"/usr/bin/xrandr", "--listmonitors"});
  ASSERT_EQ(monitors.status, 0) << monitors.err;
  EXPECT_EQ(monitors.out,
            "Monitors: 2\n"
            " 0: first 512/135x640/169+0+0  screen\n"
            " 1: second 512/135x640/169+512+0 \n");
}

TEST_F(DisplaySessionTest, TakesAPictureOfTheWholeScreen) {
  TempDir dir;
  const fs::path png = dir / "the screen.png";
  ASSERT_TRUE(session_->screenshot(png).has_value());
  const std::string bytes = read_all(png);
  ASSERT_GE(bytes.size(), 24u);
  // The IHDR chunk leads: width and height, big-endian, from byte 16.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 640u);

  const auto failed = session_->screenshot(dir / "missing" / "x.png");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().render(), HasSubstr("gst-launch-1.0 failed"));
}

// Processes whose command line names the session's display (the pictures' pipelines).
std::vector<std::string> commands_naming(const std::string& display) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = read_all(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("display-name=" + display + " ") != std::string::npos) found.push_back(cmdline);
  }
  return found;
}

// Last in the suite: it ends the shared session.
TEST_F(DisplaySessionTest, LeavesNothingRunningOnceItEnds) {
  TempDir dir;
  ASSERT_TRUE(session_->screenshot(dir / "before.png").has_value());
  const std::string display = session_->display();
  const auto pids = session_->pids();
  ASSERT_EQ(pids.size(), 2u);
  const auto env = session_->child_env();
  session_.reset();

  for (pid_t pid : pids) {
    // Each led a group of its own: nothing of either group is left, zombies included.
    errno = 0;
    EXPECT_EQ(::kill(-pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  EXPECT_FALSE(fs::exists(env.at("XDG_RUNTIME_DIR").value()));
  // The freed number may be taken at once by the X server of a test beside
  // this one (an Xvfb picking its number with -displayfd heeds no lock
  // file), and then its socket and clients are its own: what is left of
  // ours is a socket file no server answers on, or a screenshot still
  // naming the display while none runs there.
  const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
  auto answered = [&] { return run_process({.args = {"/usr/bin/xrandr", "--listmonitors"}, .env = env}).status == 0; };
  EXPECT_TRUE(eventually([&] { return !fs::exists(socket) || answered(); })) << socket;
  EXPECT_TRUE(eventually([&] { return commands_naming(display).empty() || answered(); }));
  EXPECT_NE(run_process({.args = bus_id, .env = env}).status, 0);
}

}  // namespace
}  // namespace zorvik::testing
