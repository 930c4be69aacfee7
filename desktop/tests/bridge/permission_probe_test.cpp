// The permission probe: fake probe children (/bin/sh scripts) for what the
// probe accepts of a child's output and for a child that hangs, and the
// built app re-executed in probe mode as the test user, whose line follows
// the stand-in grants and the disk probe.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "fake_helpers.hpp"
#include "lumbra_bridge/helper/probe.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik::desktop::helper {
namespace {

namespace fs = std::filesystem;
using testing::FakeHelpers;
using zorvik_core::platform::DiskAccess;

TEST(PermissionProbe, TakesExactlyTheThreePiecesInOrder) {
  const FakeHelpers helpers;
  struct Case {
    const char* output;
    std::optional<PermissionProbe> expected;
  };
  const std::vector<Case> cases = {
      {"screen=1 accessibility=0 disk=?\n", PermissionProbe{true, false, DiskAccess::Unknown}},
      {"screen=0 accessibility=1 disk=1", PermissionProbe{false, true, DiskAccess::Granted}},
      {"  screen=1 accessibility=1 disk=0 \n\n", PermissionProbe{true, true, DiskAccess::Denied}},
      {"screen=1 accessibility=0 disk=? extra=1\n", std::nullopt},
      {"accessibility=0 screen=1 disk=?\n", std::nullopt},
      {"screen=1 accessibility=0\n", std::nullopt},
      {"screen=1  accessibility=0 disk=?\n", std::nullopt},
      {"screen=1 accessibility=0 disk=2\n", std::nullopt},
      {"screen=yes accessibility=0 disk=?\n", std::nullopt},
      {"screen=1 accessibility=0 disk=??\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path child = helpers.add("probe", std::string("printf '") + c.output + "'; exit 3");
    EXPECT_EQ(probe_permissions(child), c.expected) << c.output;
  }
  EXPECT_EQ(helpers.recorded("probe", "env"), "ZORVIK_LUMBRA_PERMISSION_PROBE=1\n");
}

TEST(PermissionProbe, AHangingChildIsEndedAtItsLimitOnTheAppsClock) {
  const FakeHelpers helpers;
  const fs::path child = helpers.add("hang", "echo 'screen=1 accessibility=1 disk=1'; exec sleep 60");
  EXPECT_EQ(probe_permissions(child, World{.clock = std::make_shared<testing::FastClock>()}), std::nullopt);
  EXPECT_FALSE(testing::exists(helpers.pid("hang")));

  // A child that ends but leaves its output open is read without waiting.
  const fs::path parent =
      helpers.add("parent", "sleep 60 & echo $! > \"$d/grandchild\"; echo 'screen=0 accessibility=0 disk=?'");
  EXPECT_EQ(probe_permissions(parent), (PermissionProbe{false, false, DiskAccess::Unknown}));
  ::kill(static_cast<pid_t>(std::stol(zorvik::testing::read_all(helpers.path() / "grandchild"))), SIGKILL);
}

TEST(PermissionProbe, ProbedGrantsOnlyAddToTheMemo) {
  SystemGrants grants;
  remember({true, false, DiskAccess::Denied}, grants);
  EXPECT_EQ(grants.probed.load(), 1);
  EXPECT_EQ(grants.disk.load(), 1);
  remember({false, true, DiskAccess::Unknown}, grants);
  EXPECT_EQ(grants.probed.load(), 3) << "bits are only added";
  EXPECT_EQ(grants.disk.load(), 1) << "an unknown answer keeps what was known";
  remember({false, false, DiskAccess::Granted}, grants);
  EXPECT_EQ(grants.probed.load(), 3);
  EXPECT_EQ(grants.disk.load(), 2);
}

fs::path bundle_app() {
  return zorvik::testing::bin_path("ZorvikLumbraApp").parent_path().parent_path() / "Zorvik Lumbra.app" / "Contents" /
         "MacOS" / "ZorvikLumbraApp";
}

void give_to_test_user(const fs::path& path) {
  const struct passwd* pw = ::getpwnam("zorvik-test");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
}

TEST(PermissionProbe, TheAppReExecutedFollowsTheGrantsAndTheDiskProbe) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the zorvik-test user";
  zorvik::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  // The stand-in grants of the test user, for the app by its file name.
  const fs::path standins = dir / "standins";
  fs::create_directory(standins);
  fs::permissions(standins, fs::perms(0700));
  give_to_test_user(standins);
  const fs::path grants =
      dir.write("standins/privacy-grants.json", R"({"ZorvikLumbraApp": {"screenRecording": true}})");
  fs::permissions(grants, fs::perms(0600));
  give_to_test_user(grants);
  const fs::path readable = dir.write("readable.db", "x");
  fs::permissions(readable, fs::perms(0644));
  const fs::path refused = dir.write("refused.db", "x");  // root's, 0600
  fs::permissions(refused, fs::perms(0600));

  struct Case {
    fs::path database;
    DiskAccess disk;
  };
  const std::vector<Case> cases = {
      {readable, DiskAccess::Granted}, {refused, DiskAccess::Denied}, {dir / "missing.db", DiskAccess::Unknown}};
  for (const auto& c : cases) {
    zorvik::testing::ScopedEnv env;
    env.set("ZORVIK_STANDIN_STATE_DIR", standins.string()).set("ZORVIK_DISK_ACCESS_PROBE", c.database.string());
    env.unset("DISPLAY");
    const auto answer = zorvik::testing::run_as_test_user([&]() -> std::string {
      const auto probe = probe_permissions(bundle_app());
      if (!probe) return "none";
      return std::to_string(probe->screen) + std::to_string(probe->accessibility) +
             std::to_string(static_cast<int>(probe->disk));
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "10" + std::to_string(static_cast<int>(c.disk))) << c.database;
  }
}

}  // namespace
}  // namespace zorvik::desktop::helper
