// The active display count read from a real X server: Xvfb with one screen,
// then a second monitor added with xrandr.
#include <gtest/gtest.h>

#include "support/active_displays.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik::lumbra {
namespace {

using zorvik::testing::BackgroundProcess;

TEST(ActiveDisplays, CountsTheActiveMonitorsOfALocalDisplayOnly) {
  zorvik::testing::TempDir dir;
  // -displayfd picks a free display and prints its number; -noreset keeps
  // the added monitor when xrandr disconnects.
  BackgroundProcess xvfb(
      {.args = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
       .out = dir / "xvfb.out",
       .err = dir / "xvfb.err"});
  ASSERT_TRUE(zorvik::testing::eventually([&] { return xvfb.out().ends_with("\n"); }, std::chrono::seconds(30)))
      << xvfb.err();
  const std::string display = ":" + xvfb.out().substr(0, xvfb.out().size() - 1);

  EXPECT_EQ(activeDisplayCount(display), 1);
  const auto added = zorvik::testing::run_process(
      {.args = {"/usr/bin/xrandr", "--setmonitor", "second", "640/169x800/212+640+0", "none"},
       .env = {{"DISPLAY", display}}});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(activeDisplayCount(display), 2);
  EXPECT_EQ(activeDisplayCount(display + ".0"), 2);

  // No display, a remote or malformed name, and a display nobody serves.
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("localhost" + display),
                           std::optional<std::string>(":"), std::optional<std::string>(display + ".x"),
                           std::optional<std::string>(":65000")})
    EXPECT_EQ(activeDisplayCount(name), std::nullopt) << name.value_or("(none)");
}

}  // namespace
}  // namespace zorvik::lumbra
