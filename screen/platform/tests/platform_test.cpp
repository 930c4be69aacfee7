// Both backends of the platform layer: the X11 one against a real Xvfb
// (one monitor, then two; the permissions as the permission layer gives
// them with and without a display), and the simulated one following its
// scenario file as it is rewritten.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "screen_platform/x11/x11_platform.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;

TEST(X11Platform, DisplaysAreTheActiveMonitorsAndPermissionsFollowTheDisplay) {
  const auto session = zorvik::testing::must(zorvik::testing::DisplaySession::start());
  zorvik::testing::TempDir standins;  // no grants file: the display decides
  ::setenv("ZORVIK_STANDIN_STATE_DIR", standins.path().c_str(), 1);
  ::setenv("DISPLAY", session->display().c_str(), 1);
  ScreenPlatform platform = x11ScreenPlatform();

  auto one = platform.displays->active();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].id, 0u);
  EXPECT_EQ(one[0].width, session->width());
  EXPECT_EQ(one[0].height, session->height());
  EXPECT_TRUE(platform.permissions->screenRecording());
  EXPECT_TRUE(platform.permissions->accessibility());

  ASSERT_TRUE(session->add_second_monitor().has_value());
  auto two = platform.displays->active();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].id, two[1].id);
  EXPECT_EQ(platform.displays->active(), two) << "the numbers stay with the monitors";

  ::unsetenv("DISPLAY");
  EXPECT_TRUE(platform.displays->active().empty());
  EXPECT_FALSE(platform.permissions->screenRecording());
  EXPECT_FALSE(platform.permissions->accessibility());
  ::unsetenv("ZORVIK_STANDIN_STATE_DIR");
}

TEST(SimPlatform, FollowsItsScenarioAsItIsRewrittenAndRecords) {
  zorvik::testing::TempDir dir;
  fs::path scenario = dir.write("scenario.json", R"({"screenRecording":true,"clock":1700000000,
      "displays":[{"id":7,"x":0,"y":0,"width":1280,"height":800},{"id":9,"x":1280,"y":0,"width":640,"height":480}]})");
  auto sim = simScreenPlatform(scenario);
  EXPECT_TRUE(sim.platform.permissions->screenRecording());
  EXPECT_FALSE(sim.platform.permissions->accessibility());
  EXPECT_EQ(sim.platform.clock->now(), 1700000000);
  EXPECT_EQ(sim.platform.displays->active(),
            (std::vector<ActiveDisplay>{{7, 0, 0, 1280, 800, "", true}, {9, 1280, 0, 640, 480}}))
      << "the first display is the main one";

  dir.write("scenario.json", R"({"accessibility":true,"clock":1700000005})");
  EXPECT_FALSE(sim.platform.permissions->screenRecording());
  EXPECT_TRUE(sim.platform.permissions->accessibility());
  EXPECT_EQ(sim.platform.clock->now(), 1700000005);
  EXPECT_TRUE(sim.platform.displays->active().empty());

  dir.write("scenario.json", "{ not json");
  EXPECT_TRUE(sim.platform.permissions->accessibility()) << "a scenario that does not read keeps the last";

  sim.record->add(Json{{"apply", "on"}});
  sim.record->add(Json{{"apply", "off"}});
  EXPECT_EQ(zorvik::testing::read_all(dir / "scenario.json.record"), "{\"apply\":\"on\"}\n{\"apply\":\"off\"}\n");
}

TEST(SimPlatform, WorkspaceFollowsItsScenario) {
  zorvik::testing::TempDir dir;
  fs::path scenario = dir.write("scenario.json", R"({"ownPID":5,"front":10,
      "applications":[{"pid":10,"name":"Mail","launch":100.5},{"pid":20,"regular":false,"terminated":true}],
      "windows":[{"id":1,"app":"Mail","pid":10,"onScreen":true,"title":"Inbox","x":1,"y":2,"width":30,"height":40},
                 {"id":2,"app":"Mail","pid":10,"onScreen":false,"minimized":true},
                 {"id":3,"app":"Notes","pid":20,"onScreen":true}]})");
  auto sim = simScreenPlatform(scenario);
  ScreenWorkspace& workspace = *sim.platform.workspace;
  EXPECT_EQ(workspace.applications(),
            (std::vector<WorkspaceApplication>{{10, "Mail", 100.5, true, false},
                                               {20, std::nullopt, std::nullopt, false, true}}));
  EXPECT_EQ(workspace.application(20), (WorkspaceApplication{20, std::nullopt, std::nullopt, false, true}));
  EXPECT_FALSE(workspace.application(30));
  EXPECT_EQ(workspace.ownPID(), 5);
  EXPECT_EQ(workspace.frontmostPID(), 10);
  EXPECT_EQ(workspace.onScreenWindows(), (std::vector<std::uint32_t>{1, 3})) << "the on-screen windows in order";
  EXPECT_EQ(workspace.window(1), (WorkspaceWindow{1, 10, {1, 2, 30, 40}, "Inbox"}));
  EXPECT_FALSE(workspace.window(9));
  EXPECT_EQ(workspace.minimizedWindows(10), (std::vector<WorkspaceWindow>{{2, 10, {}, std::nullopt}}));
  EXPECT_TRUE(workspace.minimizedWindows(20).empty());
  // Only a running application and a window of its own are activated.
  EXPECT_TRUE(workspace.activate(10, 1));
  EXPECT_TRUE(workspace.activate(10, std::nullopt));
  EXPECT_FALSE(workspace.activate(10, 3));
  EXPECT_FALSE(workspace.activate(20, 3));
  EXPECT_EQ(zorvik::testing::read_all(dir / "scenario.json.record"),
            "{\"activate\":10,\"window\":1}\n{\"activate\":10,\"window\":null}\n");

  // An application quits, the order is given, then cannot be read.
  dir.write("scenario.json", R"({"applications":[],"windowOrder":[3,1]})");
  EXPECT_TRUE(workspace.applications().empty());
  EXPECT_FALSE(workspace.frontmostPID());
  EXPECT_EQ(workspace.ownPID(), static_cast<std::int32_t>(::getpid()));
  EXPECT_EQ(workspace.onScreenWindows(), (std::vector<std::uint32_t>{3, 1}));
  dir.write("scenario.json", R"({"windowOrder":null})");
  EXPECT_FALSE(workspace.onScreenWindows());
}

}  // namespace
}  // namespace zorvik::screen
