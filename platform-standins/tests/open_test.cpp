// The open stand-in: every request is recorded, URLs go to xdg-open when
// one is installed, and a failing opener fails the request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::testing::TempDir;

struct Opened {
  zorvik::testing::ProcessResult result;
  std::string requests;
  std::string handedOver;
};

// Runs open with a PATH of `bin` alone, so only a fake xdg-open placed there is found.
Opened runOpen(const TempDir& dir, const std::vector<std::string>& args) {
  zorvik::testing::RunOptions opts;
  opts.args = {zorvik::testing::bin_path("open").string()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.clear_env = true;
  opts.env = {{"PATH", (dir / "bin").string()}, {"ZORVIK_STANDIN_STATE_DIR", (dir / "state").string()}};
  Opened o{zorvik::testing::run_process(opts), "", ""};
  o.requests = zorvik::testing::read_all(dir / "state/requests.log");
  o.handedOver = zorvik::testing::read_all(dir / "handed-over");
  return o;
}

void fakeXdgOpen(const TempDir& dir, int status) {
  auto script = dir.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (dir / "handed-over").string() + "'\nexit " +
                                              std::to_string(status) + "\n");
  fs::permissions(script, fs::perms(0755));
}

TEST(OpenStandIn, RecordsEachRequestAndHandsURLsToXdgOpen) {
  struct Case {
    std::vector<std::string> args;
    int opener;  // -1: no xdg-open installed
    int status;
    std::string handedOver;
  };
  const std::vector<Case> cases = {
      {{"-a", "/Applications/Google Chrome.app", "https://example.test/a"}, 0, 0, "https://example.test/a\n"},
      {{"https://example.test/a"}, -1, 0, ""},
      {{"-g", "/tmp/some file", "x-apple.systempreferences:com.apple.preference"},
       0,
       0,
       "x-apple.systempreferences:com.apple.preference\n"},
      {{"https://example.test/a"}, 3, 1, "https://example.test/a\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.opener >= 0) fakeXdgOpen(dir, c.opener);
    auto o = runOpen(dir, c.args);
    EXPECT_EQ(o.result.status, c.status) << o.result.err;
    std::string line = "open";
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(o.requests, line + "\n");
    EXPECT_EQ(o.handedOver, c.handedOver);
  }
}

TEST(OpenStandIn, RefusesARequestWithoutAnItem) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-a", "Chrome"}, {"-a"}, {"-x", "y"}}) {
    TempDir dir;
    fakeXdgOpen(dir, 0);
    auto o = runOpen(dir, args);
    EXPECT_EQ(o.result.status, 1);
    EXPECT_NE(o.result.err, "");
    EXPECT_EQ(o.requests, "");
    EXPECT_EQ(o.handedOver, "");
  }
}

}  // namespace
