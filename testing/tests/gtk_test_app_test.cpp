// The accessibility bus of the display session and the GTK test app on it:
// an accessibility client of the test user finds the app's windows and
// controls through the bus (only the app's own user may: its bridge's
// direct connections admit no other), and the app does what it is told.
// One display, one bus and one app for every case.
#include "testing/gtk_test_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/as_user.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace zorvik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Prints the role and name of every element of the app's accessible tree.
constexpr const char* walk = R"(
import sys, pyatspi
desktop = pyatspi.Registry.getDesktop(0)
def walk(node, depth):
    print("  " * depth + node.getRoleName() + " | " + (node.name or ""))
    for i in range(min(node.childCount, 500)):
        walk(node.getChildAtIndex(i), depth + 1)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        walk(app, 0)
)";

class GtkTestAppTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    app_.reset();
    session_.reset();
  }

  void SetUp() override {
    if (!test_user_available()) GTEST_SKIP() << "needs root and the user zorvik-test";
    if (!session_) session_ = must(DisplaySession::start({.accessibility_bus = true}));
    if (!app_) {
      app_ = must(GtkTestApp::start(*session_, {.title1 = "First Window", .user = "zorvik-test"}));
      // The app's bridge announces its tree a moment after the windows map.
      ASSERT_TRUE(eventually([] { return tree("zorvik-test").out.find("Press Me") != std::string::npos; }, 30s));
    }
  }

  static ProcessResult tree(const std::string& user) {
    RunOptions run{.args = {"/usr/bin/python3", "-c", walk, std::to_string(app_->pid())},
                   .run_in_place = true,
                   .timeout_ms = 60000};
    run.env = user.empty() ? session_->child_env() : must(session_->child_env_for(user));
    if (!user.empty()) run.run_as_user = user;
    return run_process(run);
  }

  static inline std::unique_ptr<DisplaySession> session_;
  static inline std::unique_ptr<GtkTestApp> app_;
};

TEST_F(GtkTestAppTest, AClientOfTheTestUserReadsTheAppsTree) {
  EXPECT_FALSE(session_->accessibility_address().empty());
  {
    const auto r = tree("zorvik-test");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("frame | First Window"));
    EXPECT_THAT(r.out, HasSubstr("frame | Zorvik Test Files"));
    EXPECT_THAT(r.out, HasSubstr("push button | Press Me"));
    EXPECT_THAT(r.out, HasSubstr("text | Name"));
    EXPECT_THAT(r.out, HasSubstr("password text | Password"));
    EXPECT_THAT(r.out, HasSubstr("file chooser"));
  }
}

TEST_F(GtkTestAppTest, CommandsAreAnsweredAndABlockedLoopGoesOnWhenTold) {
  EXPECT_EQ(must(app_->command("title 2 " + GtkTestApp::hex("Renamed ✓")))["reply"], "title");
  EXPECT_EQ(must(app_->command("block"))["reply"], "block");
  ASSERT_TRUE(app_->send("go"));
  EXPECT_EQ(must(app_->reply())["reply"], "go");
  EXPECT_THAT(tree("zorvik-test").out, HasSubstr("frame | Renamed ✓"));
  EXPECT_FALSE(app_->command("nonsense"));
  EXPECT_EQ(must(app_->command("minimize 2"))["reply"], "minimize");
}

}  // namespace
}  // namespace zorvik::testing
