// The read policy the helper itself writes into a real install root, read
// back by the screen host's reader as the same user: enrolled, with the
// roots the scope allows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/read_policy.hpp"
#include "root_builder.hpp"
#include "screen_state/files.hpp"
#include "screen_state/read_policy.hpp"
#include "testing/as_user.hpp"

namespace zorvik::lumbra::testing {
namespace {

class HelperReadPolicy : public LumbraRoot {};

TEST_F(HelperReadPolicy, ReadsBackEnrolledWithItsRoots) {
  install();
  const std::string home = home_.string();
  const std::string projects = folder(home_ / "Projects").string();
  struct Case {
    std::vector<std::string> roots;
    std::optional<std::string> scope;
    std::string folders;
  } cases[] = {
      {{projects}, std::nullopt, projects},
      {{home}, "home", home},
      {{"/"}, "disk", "/"},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(withLayout([&](InstallLayout& layout) {
                writeReadPolicy(layout, "bind-1", c.roots, c.scope);
                return std::string("ok");
              }),
              "ok");
    auto seen = zorvik::testing::run_as_test_user([&] {
      auto policy = zorvik::screen::readPolicy(root_ / "config");
      if (!policy) return std::string("unread");
      std::string out = policy->enrolled() ? "enrolled" : "not enrolled";
      out += zorvik::screen::rtcStillEnrolled(root_ / "config", "bind-1") ? " still" : " gone";
      for (const auto& f : policy->approvedFolders(home)) out += " " + f;
      return out;
    });
    EXPECT_EQ(seen, "enrolled still" + (c.folders.empty() ? "" : " " + c.folders)) << c.folders;
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
