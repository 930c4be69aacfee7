// The active display count read from a real X server: a display session with
// one monitor, then a second monitor added with xrandr.
#include <gtest/gtest.h>

#include "support/active_displays.hpp"
#include "testing/display_session.hpp"
#include "testing/results.hpp"

namespace zorvik::lumbra {
namespace {

TEST(ActiveDisplays, CountsTheActiveMonitorsOfALocalDisplayOnly) {
  const auto session = zorvik::testing::must(zorvik::testing::DisplaySession::start());
  const std::string display = session->display();

  EXPECT_EQ(activeDisplayCount(display), 1);
  ASSERT_TRUE(session->add_second_monitor().has_value());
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
