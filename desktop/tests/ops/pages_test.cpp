// Pages of the web site: only addresses under the two web hosts reach the
// browser, through the bundle's `open` stand-in, which records each request
// in its state folder; mock mode writes its line instead of opening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fs.hpp"
#include "lumbra_ops/pages.hpp"
#include "recording_helper.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop {
namespace {

Lumbra make_app(bool mock) {
  Lumbra::Options o;
  o.mock = mock;
  o.helper = mock ? HelperChoice{MockHelper{1}} : HelperChoice{RealHelper{"/nonexistent/helper"}};
  return Lumbra(std::move(o));
}

// The prefix of the site and of the earlier site, with its "https://" cut.
std::string host(int i) {
  return lumbra_page_prefixes()[i].substr(8, lumbra_page_prefixes()[i].size() - 9);
}

TEST(LumbraPage, OnlyTheTwoSitesBeginAnAcceptedAddress) {
  ASSERT_EQ(lumbra_page_prefixes()[0].rfind("https://", 0), 0u);
  const std::string site = lumbra_page_prefixes()[0];
  const std::string earlier = lumbra_page_prefixes()[1];
  struct Case {
    std::string address;
    bool accepted;
  };
  const std::vector<Case> cases{
      {site, true},
      {earlier, true},
      {site + "computers/abc?x=1", true},
      {earlier + "activate?user_code=ABCD-1234", true},
      {"http://" + host(0) + "/", false},
      {"https://" + host(0), false},
      {"https://" + host(0) + ".evil.test/", false},
      {"https://" + host(0) + "@evil.test/", false},
      {"HTTPS://" + host(0) + "/", false},
      {" " + site, false},
      {"https://evil.test/" + site, false},
      {site + "a b", false},
      {site + "a\nzorvik-lumbra-desktop: mock would open https://evil.test/", false},
      {site + "\x7f", false},
      {"", false},
  };
  zorvik::testing::TempDir state;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", state.path().string()).set("PATH", "/nonexistent");
  std::string opened;
  for (const bool mock : {true, false}) {
    const Lumbra app = make_app(mock);
    for (const auto& c : cases) {
      ::testing::internal::CaptureStderr();
      const auto r = open_lumbra_page(app, c.address);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(r.has_value(), c.accepted) << (mock ? "mock " : "real ") << c.address;
      if (!c.accepted) {
        EXPECT_EQ(r.error(), "ADDRESS_REJECTED") << c.address;
        EXPECT_EQ(err, "") << c.address;
      } else if (mock) {
        EXPECT_EQ(err, "zorvik-lumbra-desktop: mock would open " + c.address + "\n");
      } else {
        opened += "open " + c.address + "\n";
      }
    }
  }
  // Mock mode opened nothing; the real app opened each accepted address once.
  EXPECT_EQ(read_file(state / "requests.log").value_or(""), opened);
}

TEST(LumbraPage, AnOpenerThatFailsIsBrowserNotOpened) {
  const testing::FailingOpener failing;
  const Lumbra app = make_app(false);
  const auto r = open_lumbra_page(app, lumbra_page_prefixes()[0] + "computers");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "BROWSER_NOT_OPENED");
}

}  // namespace
}  // namespace zorvik::desktop
