// The app's URL opener through the platform's `open` stand-in of the build,
// which records every request in its state folder (and hands a URL to
// xdg-open, which the PATH here does not reach); what is no address never
// reaches it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "lumbra_app/shell.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop {
namespace {

TEST(UrlOpener, HandsTheAddressToOpenAndReportsARefusal) {
  zorvik::testing::TempDir state;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", state.path().string()).set("PATH", "/nonexistent");

  ASSERT_TRUE(open_url("https://localhost/activate?code=AB-12")) << "the stand-in opened nothing";
  EXPECT_EQ(read_file(state / "requests.log").value_or(""), "open https://localhost/activate?code=AB-12\n");

  // No address never reaches `open`; an `open` that fails is an error.
  for (const std::string bad : {"/etc/passwd", "-a Terminal", "", "https://localhost/a b", "1http://x", "mailto:"}) {
    const auto refused = open_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find("not an address"), std::string::npos) << refused.error().message();
  }
  EXPECT_EQ(read_file(state / "requests.log").value_or(""), "open https://localhost/activate?code=AB-12\n");
  env.set("ZORVIK_STANDIN_STATE_DIR", "/dev/null/standins");
  const auto failed = open_url("https://localhost/other");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("open https://localhost/other"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace zorvik::desktop
