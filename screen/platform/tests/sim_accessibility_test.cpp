// The simulated accessibility facility: trees from the scenario, read anew
// at every call (a rewritten scenario changes a held element), the
// scripted delays with their timeout, trust, and the record of actions.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

class SimAccessibilityTest : public ::testing::Test {
 protected:
  void scenario(const Json& s) {
    std::filesystem::rename(dir_.write("scenario.json.new", s.dump()), dir_.path() / "scenario.json");
  }
  std::string record() const { return testing::read_all(dir_.path() / "scenario.json.record"); }

  static Json tree(const std::string& title) {
    return {{"pid", 40},
            {"windows",
             {{{"role", "AXWindow"}, {"title", "Hidden"}, {"minimized", true}},
              {{"role", "AXWindow"},
               {"title", title},
               {"frame", {10, 20, 300, 200}},
               {"children",
                {{{"role", "AXButton"}, {"title", "OK"}, {"actions", {"AXPress"}}},
                 {{"role", "AXTextField"}, {"subrole", "AXSecureTextField"}, {"value", "secret"}, {"settable", true}},
                 {{"role", "AXSlider"}, {"value", 0.5}, {"focused", true}},
                 {{"role", "AXGroup"}, {"delayMs", 1000}}}}}}},
            {"menuBar", {{"role", "AXMenuBar"}}}};
  }

  testing::TempDir dir_;
  SimScreenPlatform sim_ = (scenario(Json::object()), simScreenPlatform(dir_.path() / "scenario.json"));
};

TEST_F(SimAccessibilityTest, TreesAreReadAnewWithTheirDelaysAndActions) {
  ScreenAccessibility& access = *sim_.platform.accessibility;
  scenario({{"accessibilityApps", {tree("Main")}}});
  EXPECT_FALSE(access.trusted());
  EXPECT_EQ(access.application(40), nullptr);  // no permission
  scenario({{"accessibility", true}, {"accessibilityRegistry", false}, {"accessibilityApps", {tree("Main")}}});
  EXPECT_FALSE(access.trusted());
  scenario({{"accessibility", true}, {"accessibilityApps", {tree("Main")}}});
  EXPECT_TRUE(access.trusted());
  EXPECT_EQ(access.application(41), nullptr);

  const AccessibilityHandle app = access.application(40);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->attributes().role, "AXApplication");
  EXPECT_EQ(app->windows().size(), 2u);
  EXPECT_TRUE(app->windows()[0]->attributes().minimized.value_or(false));
  const AccessibilityHandle main = app->mainWindow();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->attributes().title, "Main");
  EXPECT_EQ(app->focusedWindow(), nullptr);
  ASSERT_NE(app->menuBar(), nullptr);
  EXPECT_EQ(app->menuBar()->attributes().role, "AXMenuBar");
  EXPECT_EQ(main->attributes().frame, (CaptureRect{10, 20, 300, 200}));

  const auto children = main->children();
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 4u);
  EXPECT_EQ(main->children(2)->size(), 2u);
  const auto secure = (*children)[1]->attributes();
  EXPECT_FALSE(secure.value);
  EXPECT_FALSE(secure.valueSettable);
  EXPECT_EQ(std::get<double>(*(*children)[2]->attributes().value), 0.5);
  // A call that takes the whole timeout does not answer.
  EXPECT_FALSE((*children)[3]->attributes().answered);
  EXPECT_FALSE((*children)[3]->children());

  const AccessibilityHandle focused = access.focusedElement();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->attributes().role, "AXSlider");

  EXPECT_TRUE((*children)[0]->press());
  EXPECT_TRUE((*children)[1]->setValue("typed"));
  EXPECT_EQ(record(), R"({"accessibility":"press","path":["w1","0"],"pid":40})"
                      "\n"
                      R"({"accessibility":"setValue","path":["w1","1"],"pid":40,"text":"typed"})"
                      "\n");

  // A changed scenario changes what the held elements read; a removed one
  // reads nothing and takes no action.
  Json changed = tree("Renamed");
  changed["windows"][1]["children"].erase(0);
  scenario({{"accessibility", true}, {"accessibilityApps", {changed}}});
  EXPECT_EQ(main->attributes().title, "Renamed");
  EXPECT_EQ((*children)[0]->attributes().role, "AXTextField");
  EXPECT_EQ((*children)[3]->attributes().role, "");
  EXPECT_FALSE((*children)[3]->press());
}

}  // namespace
}  // namespace zorvik::screen
