// The host in process on the simulated platform: its first line with the
// fourteen members, a line only when what it shows changed (a quiet tick
// writes nothing), the scenario's changes at the next report, standing with
// arming, and shutdown stopping the timer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui_access_testing.hpp"
#include "host_testing.hpp"
#include "screen_host/host.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "screen_state/files.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kQuiet =
    R"({"accessibility":false,"applications":[],"capturing":false,"control":false,"displays":1,"event":"screen",)"
    R"("observeControl":false,"observing":false,"screenRecording":true,"selected":[],"sharing":false,"source":"",)"
    R"("sources":[],"standing":false})";

class Host : public ::testing::Test {
 protected:
  void scenario(const std::string& json) { dir_.write("scenario.json", json); }
  // A host whose own timer never fires in the test: ticks are called.
  ScreenHost& start() {
    host_.emplace(
        io_, dir_ / "root", simScreenPlatform(dir_ / "scenario.json").platform,
        [this](std::string_view bytes) { lines_.emplace_back(bytes); }, 24h);
    return *host_;
  }
  // Applies the command to its end, the share's work on its workers included.
  void run(ScreenCommand::Kind kind, std::string source = {}, bool control = false) {
    ScreenCommand c;
    c.kind = kind;
    c.source = std::move(source);
    c.control = control;
    host_testing::apply(io_, *host_, std::move(c));
  }

  zorvik::testing::TempDir dir_;
  asio::io_context io_;
  std::optional<ScreenHost> host_;
  std::vector<std::string> lines_;
};

TEST_F(Host, WritesALineOnlyWhenWhatItShowsChanged) {
  scenario(R"({"screenRecording":true,"displays":[{"id":5,"width":800,"height":600}]})");
  ScreenHost& host = start();
  ASSERT_EQ(lines_, std::vector<std::string>{std::string(kQuiet) + "\n"}) << "one line, with its line feed";

  host.tick();
  io_.poll();
  host.report();
  run(ScreenCommand::Kind::prepare);  // a warm-up shows nowhere
  run(ScreenCommand::Kind::stopObserving);
  EXPECT_EQ(lines_.size(), 1u) << "a quiet tick and commands that change nothing write nothing";

  scenario(R"({"screenRecording":true,"accessibility":true,)"
           R"("displays":[{"id":5,"width":800,"height":600},{"id":6,"width":800,"height":600}]})");
  host.tick();
  io_.poll();
  ASSERT_EQ(lines_.size(), 2u);
  auto line = Json::parse(lines_[1]);
  EXPECT_EQ(line["displays"], 2);
  EXPECT_EQ(line["accessibility"], true);
  EXPECT_EQ(line.size(), 14u);
}

TEST_F(Host, StandingFollowsOnAndOffAndArmingNeedsScreenRecording) {
  scenario(R"({"displays":[{"id":5}]})");
  ScreenHost& host = start();
  run(ScreenCommand::Kind::on);
  EXPECT_TRUE(host.standing());
  EXPECT_TRUE(host.share().standing());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(Json::parse(lines_[1])["standing"], true);
  run(ScreenCommand::Kind::on);
  EXPECT_EQ(lines_.size(), 2u);
  run(ScreenCommand::Kind::off);
  EXPECT_FALSE(host.standing());
  EXPECT_FALSE(host.share().standing());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(Json::parse(lines_[2])["standing"], false);
}

TEST_F(Host, ShutdownEndsTheTimer) {
  scenario("{}");
  zorvik::testing::TempDir root;
  int written = 0;
  ScreenHost host(
      io_, root.path(), simScreenPlatform(dir_ / "scenario.json").platform, [&](std::string_view) { ++written; }, 1ms);
  EXPECT_EQ(written, 1);
  host.shutdown();
  io_.run();  // returns: nothing is left waiting once the timer stopped
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "the host creates nothing under its root";
}

// Kept captures do not outlive the standing share: the folder is emptied
// when the host starts, on "off", on either controller's immediate stop and
// at shutdown, and the tick lets an hour-old capture go. As the test user
// on an enrolled root: a host that is not enrolled (and one running as root
// never is) stops GUI access at every tick, which empties them too.
TEST_F(Host, KeptCapturesGoWithOffStopsAndShutdown) {
  std::optional<server_testing::AsTestUser> as_user;
  if (!gui_testing::becomeTestUser(as_user, dir_.path())) GTEST_SKIP() << "needs root and the test users";
  dir_.write("root/config/lumbra-read-policy.json", R"({"bindingId":"bind-1","readApproved":true,"schema":1})");
  ::chmod((dir_ / "root/config/lumbra-read-policy.json").c_str(), 0600);
  ::chmod((dir_ / "root/config").c_str(), 0700);
  scenario(R"({"screenRecording":true,"displays":[{"id":5}],"clock":1800000000})");
  const auto kept = dir_ / "root/nodes/lumbra-gui/kept";
  dir_.write("root/nodes/lumbra-gui/kept/cap_AAAAAAAAAAAAAAAAAAAAAA.png", "left by an earlier run");
  for (const char* f : {"root", "root/nodes", "root/nodes/lumbra-gui", "root/nodes/lumbra-gui/kept"})
    ::chmod((dir_ / f).c_str(), 0700);
  ScreenHost& host = start();
  EXPECT_TRUE(std::filesystem::is_empty(kept));

  const std::vector<std::uint8_t> pixel = {1, 2, 3, 255};
  auto keepOne = [&] {
    ASSERT_TRUE(host.share().captures.keep(KeptPicture{1, 1, pixel}, "c1", 1'800'000'000));
    ASSERT_FALSE(std::filesystem::is_empty(kept));
  };
  keepOne();
  run(ScreenCommand::Kind::off);
  EXPECT_TRUE(std::filesystem::is_empty(kept)) << "off";
  keepOne();
  run(ScreenCommand::Kind::stopObserving);
  EXPECT_TRUE(std::filesystem::is_empty(kept)) << "the GUI access controller's immediate stop";
  keepOne();
  run(ScreenCommand::Kind::stop);
  EXPECT_TRUE(std::filesystem::is_empty(kept)) << "the share's immediate stop";
  keepOne();
  host.tick();
  io_.poll();
  EXPECT_FALSE(std::filesystem::is_empty(kept)) << "not an hour old yet";
  scenario(R"({"screenRecording":true,"displays":[{"id":5}],"clock":1800003600})");
  host.tick();
  io_.poll();
  EXPECT_TRUE(std::filesystem::is_empty(kept)) << "the tick prunes";
  keepOne();
  host.shutdown();
  EXPECT_TRUE(std::filesystem::is_empty(kept)) << "shutdown";
}

// The share commands act on the share controller, which refuses the
// superuser: the host runs as the test user here.
TEST_F(Host, ShareSourcesAndStopActOnTheShareController) {
  using namespace server_testing;
  if (!users_available()) GTEST_SKIP() << "needs root and the users zorvik-test and zorvik-test2";
  AsTestUser as(*user("zorvik-test"));
  zorvik::testing::TempDir installs;
  const auto root = installs / "root";
  for (const char* d : {"root", "root/config", "root/nodes"}) ASSERT_TRUE(rtcDirectory(installs / d, true)) << d;
  ASSERT_TRUE(rtcWrite(root / "config/lumbra-read-policy.json",
                       Json{{"schema", 1}, {"readApproved", true}, {"bindingId", "bind-1"}}));
  installs.write("scenario.json",
                 R"({"screenRecording":true,"accessibility":true,"displays":[{"id":5,"width":800,"height":600}],)"
                 R"("windows":[{"id":9,"title":"Notes","app":"Editor","pid":4242,"width":300,"height":200}]})");
  host_.emplace(
      io_, root, simScreenPlatform(installs / "scenario.json").platform,
      [this](std::string_view bytes) { lines_.emplace_back(bytes); }, 24h);
  auto last = [&] { return Json::parse(lines_.back()); };

  run(ScreenCommand::Kind::sources);
  ASSERT_EQ(host_->share().note,
            "Select a display or window. Mouse and keyboard control is available for a selected display.");
  EXPECT_EQ(last()["sources"], Json::parse(R"([{"control":true,"id":"display:5","name":"Display 5"},)"
                                           R"({"control":false,"id":"window:9","name":"Editor — Notes"}])"));
  run(ScreenCommand::Kind::share, "main", true);
  EXPECT_EQ(last()["sharing"], true) << host_->share().note;
  EXPECT_EQ(last()["source"], "display:5");
  EXPECT_EQ(last()["control"], true);
  EXPECT_TRUE(std::filesystem::is_socket(root / "nodes/lumbra-rtc/r.sock"));
  run(ScreenCommand::Kind::share, "window:9");
  EXPECT_EQ(last()["source"], "window:9");
  EXPECT_EQ(last()["control"], false);
  run(ScreenCommand::Kind::stop);
  EXPECT_EQ(last()["sharing"], false);
  EXPECT_EQ(last()["source"], "");
  EXPECT_FALSE(std::filesystem::exists(root / "nodes/lumbra-rtc/r.sock"));
  host_.reset();
}

}  // namespace
}  // namespace zorvik::screen
