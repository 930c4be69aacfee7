// The launchctl stand-in's GUI domain environment, run as the built program:
// setenv, getenv and unsetenv keep variables for the caller's own GUI
// domain, and the jobs bootstrapped there get them beside PATH, under their
// own EnvironmentVariables, and nothing of the caller's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::testing::ProcessResult;
using zorvik::testing::RunOptions;
using zorvik::testing::TempDir;

class LaunchctlGuiEnvironment : public ::testing::Test {
 protected:
  ProcessResult launchctl(std::vector<std::string> args, std::optional<std::string> as = std::nullopt,
                          const std::optional<fs::path>& state = std::nullopt) {
    RunOptions opts;
    opts.args = {zorvik::testing::bin_path("launchctl").string()};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    // What the caller has beside these must not reach a job.
    opts.env = {{"ZORVIK_STANDIN_STATE_DIR", state.value_or(state_).string()}, {"CALLER_ONLY", "secret"}};
    opts.run_as_user = as;
    return zorvik::testing::run_process(opts);
  }

  fs::path domain_file() const { return state_ / "launchd" / ("gui-" + std::to_string(::geteuid())) / "environment"; }

  TempDir dir_;
  fs::path state_ = dir_ / "state";
};

TEST_F(LaunchctlGuiEnvironment, JobsGetTheDomainsVariablesBesidePath) {
  ASSERT_EQ(launchctl({"setenv", "DISPLAY", ":5"}).status, 0);
  ASSERT_EQ(launchctl({"setenv", "XDG_RUNTIME_DIR", "/run/user/domain"}).status, 0);
  ASSERT_EQ(launchctl({"setenv", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus"}).status, 0);
  EXPECT_EQ(fs::status(domain_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto got = launchctl({"getenv", "DISPLAY"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, ":5\n");

  const fs::path out = dir_ / "job.env";
  const fs::path plist = dir_.write("job.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>test.gui.env</string>
<key>ProgramArguments</key><array><string>/usr/bin/env</string></array>
<key>EnvironmentVariables</key><dict><key>XDG_RUNTIME_DIR</key><string>/run/user/job</string></dict>
<key>RunAtLoad</key><true/>
<key>StandardOutPath</key><string>)" + out.string() + R"(</string>
</dict></plist>
)");
  const std::string domain = "gui/" + std::to_string(::geteuid());
  ASSERT_EQ(launchctl({"bootstrap", domain, plist.string()}).status, 0);
  ASSERT_TRUE(zorvik::testing::eventually([&] {
    return zorvik::testing::read_all(dir_ / "state/launchd" / ("gui-" + std::to_string(::geteuid())) /
                                     "test.gui.env/last_exit") == "0\n";
  }));
  EXPECT_EQ(zorvik::testing::read_all(out),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus\nDISPLAY=:5\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
            "XDG_RUNTIME_DIR=/run/user/job\n");
  EXPECT_EQ(launchctl({"bootout", domain + "/test.gui.env"}).status, 0);

  ASSERT_EQ(launchctl({"unsetenv", "DISPLAY"}).status, 0);
  got = launchctl({"getenv", "DISPLAY"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(launchctl({"getenv", "XDG_RUNTIME_DIR"}).out, "/run/user/domain\n");
}

TEST_F(LaunchctlGuiEnvironment, BadInputAndOtherUsersChangeNothing) {
  ASSERT_EQ(launchctl({"setenv", "KEEP", "1"}).status, 0);
  ASSERT_EQ(launchctl({"setenv", "LONGEST", std::string(4096, 'v')}).status, 0);
  const std::string before = zorvik::testing::read_all(domain_file());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"a name with =", {"setenv", "A=B", "x"}, 1, "launchctl setenv: invalid variable name\n"},
      {"an empty name", {"setenv", "", "x"}, 1, "launchctl setenv: invalid variable name\n"},
      {"a value over 4,096 bytes",
       {"setenv", "BIG", std::string(4097, 'v')},
       1,
       "launchctl setenv: the value of BIG is longer than 4096 bytes\n"},
      {"no value", {"setenv", "KEEP"}, 64, "Usage: launchctl setenv <name> <value>\n"},
      {"unsetenv with a value", {"unsetenv", "KEEP", "x"}, 64, "Usage: launchctl unsetenv <name>\n"},
      {"unsetenv of a name with =", {"unsetenv", "KEEP=1"}, 1, "launchctl unsetenv: invalid variable name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = launchctl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(zorvik::testing::read_all(domain_file()), before);
  }

  // A domain file that is not owner-only is not used.
  fs::permissions(domain_file(), fs::perms(0644));
  auto r = launchctl({"getenv", "KEEP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  fs::permissions(domain_file(), fs::perms(0600));

  const auto user = zorvik::testing::unprivileged_user();
  if (!user || *user != "zorvik-test") GTEST_SKIP() << "needs root and the zorvik-test user";
  // The test user reaches neither root's GUI domain nor root's state.
  fs::permissions(dir_.path(), fs::perms(0755));
  r = launchctl({"bootstrap", "gui/0", (dir_ / "none.plist").string()}, user, dir_ / "user-state");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Operation not permitted for domain gui/0\n");
  r = launchctl({"setenv", "KEEP", "2"}, user);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "launchctl: state folder " + state_.string() + " is not usable\n");
  EXPECT_EQ(zorvik::testing::read_all(domain_file()), before);
}

}  // namespace
