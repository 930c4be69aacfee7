// The agent's destination check over its real folders under a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "artifact/check_dest.hpp"
#include "managed_config/permits.hpp"
#include "platform/self_process.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::ota::place_file {
namespace {

namespace fs = std::filesystem;
using artifact::agent_protected_config;
using artifact::check_dest;

constexpr const char* kRefused = " resolves inside a protected path \u2014 refusing to write";

class CheckDestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    for (const char* d : {"config/certs", "data", "data2", "tmp", "slots", "open"}) fs::create_directories(root_ / d);
    fs::create_directory_symlink(root_ / "config", root_ / "open/into-config");
    env_.set("ZORVIK_ROOT", root_.string()).unset("ZORVIK_DATA_DIR").unset("ZORVIK_PROTECTED_PATHS_EXTRA");
    env_.set("HOME", (root_ / "home").string());
  }
  void TearDown() override { zorvik_core::managed_config::set_managed_runtime(false); }

  static std::string refusal(const fs::path& dest) { return "destination " + dest.string() + kRefused; }

  zorvik::testing::TempDir root_dir_;
  fs::path root_;
  zorvik::testing::ScopedEnv env_;
};

TEST_F(CheckDestTest, ProtectedDestinationsAreRefusedWithTheDestinationNamed) {
  const std::vector<fs::path> refused = {
      root_ / "tmp",                            // the scratch folder itself
      root_ / "open/into-config/profile.yaml",  // through a link into config
      root_ / "data/../tmp/payload.bin",        // ".." resolved lexically into tmp
      root_ / "config/certs/device.pem",
      root_ / "slots/b/zorvik-agent",
      root_ / "bundled-nodes/x/libnode.so",  // not created yet, still protected
      root_ / "home/Library/LaunchAgents/job.plist",
      "",  // the empty path
      "no-such-first-component/file",
  };
  for (const auto& dest : refused) {
    auto st = check_dest(dest);
    ASSERT_FALSE(st) << dest;
    EXPECT_EQ(st.error().render(), refusal(dest));
  }
}

TEST_F(CheckDestTest, OpenDestinationsPass) {
  for (const fs::path& dest :
       {root_ / "data2/file", root_ / "open/new/dirs/file", root_ / "home/Documents/x", root_ / "datafile"}) {
    EXPECT_TRUE(check_dest(dest)) << dest;
  }
}

TEST_F(CheckDestTest, TheRunningExecutablesFolderIsProtected) {
  auto exe = zorvik_core::platform::current_executable();
  ASSERT_TRUE(exe);
  const auto dest = exe->parent_path() / "dropped.so";
  auto st = check_dest(dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), refusal(dest));
}

TEST_F(CheckDestTest, ExtraPathsComeFromTheEnvironmentOnlyWithoutAManagedProfile) {
  env_.set("ZORVIK_PROTECTED_PATHS_EXTRA", " /srv/a , , /srv/b ");
  auto config = agent_protected_config();
  const std::vector<std::string> want_unmanaged = {(root_ / "slots").string(),
                                                   (root_ / "tmp").string(),
                                                   (root_ / "bundled-nodes").string(),
                                                   (root_ / "home").string() + "/Library/LaunchAgents",
                                                   "/srv/a",
                                                   "/srv/b"};
  EXPECT_EQ(config.extra_paths, want_unmanaged);
  EXPECT_FALSE(check_dest("/srv/a/file"));
  EXPECT_FALSE(check_dest("/srv/b"));
  EXPECT_TRUE(check_dest("/srv/c/file"));

  zorvik_core::managed_config::set_managed_runtime(true);
  config = agent_protected_config();
  EXPECT_EQ(config.extra_paths, std::vector<std::string>(want_unmanaged.begin(), want_unmanaged.end() - 2));
  EXPECT_TRUE(check_dest("/srv/a/file"));
  EXPECT_FALSE(check_dest(root_ / "tmp/x"));  // the built-in entries hold in both modes
}

TEST_F(CheckDestTest, TheLaunchAgentsEntryFollowsHome) {
  env_.unset("HOME");
  EXPECT_EQ(agent_protected_config().extra_paths.size(), 3u);
  EXPECT_TRUE(check_dest(root_ / "home/Library/LaunchAgents/job.plist"));

  env_.set("HOME", (root_ / "home").string() + "/");  // a doubled slash, ignored by the comparison
  EXPECT_EQ(agent_protected_config().extra_paths.back(), (root_ / "home").string() + "//Library/LaunchAgents");
  EXPECT_FALSE(check_dest(root_ / "home/Library/LaunchAgents/job.plist"));
}

TEST_F(CheckDestTest, TheFixedFoldersComeFirstInOrder) {
  auto config = agent_protected_config();
  EXPECT_EQ(config.exe_dir, zorvik_core::platform::current_executable()->parent_path().string());
  EXPECT_EQ(config.config_dir, (root_ / "config").string());
  EXPECT_EQ(config.data_dir, (root_ / "data").string());
  EXPECT_EQ(config.cert_dir, (root_ / "config/certs").string());
}

TEST_F(CheckDestTest, ANonUtf8DestinationFailsBeforeAnyProtectionCheck) {
  // Inside the scratch folder, so only the order of the checks decides the message.
  const fs::path dest = (root_ / "tmp").string() + "/bad\xff.bin";
  auto st = check_dest(dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "destination " + (root_ / "tmp").string() + "/bad\uFFFD.bin is not valid UTF-8");
}

}  // namespace
}  // namespace zorvik_agent::ota::place_file
