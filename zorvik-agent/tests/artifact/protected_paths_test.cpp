#include "artifact/protected_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/env.hpp"

namespace zorvik_agent::artifact::protected_paths {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::TempDir;

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

class ProtectedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "root/config/certs");
    fs::create_directories(base_ / "root/data");
    fs::create_directories(base_ / "root/tmp");
    fs::create_directories(base_ / "root/data2");
    fs::create_directories(base_ / "open");
    fs::create_directory_symlink(base_ / "root/config", base_ / "open/link-to-config");
  }

  ProtectedPaths agent_like() const {
    ProtectedConfig c;
    c.config_dir = (base_ / "root/config").string();
    c.data_dir = (base_ / "root/data").string();
    c.cert_dir = (base_ / "root/config/certs").string();
    c.extra_paths = {(base_ / "root/tmp").string(), (base_ / "root/bundled-nodes").string()};
    return ProtectedPaths::from_config(c);
  }

  TempDir dir_;
  fs::path base_;
};

TEST_F(ProtectedPathsTest, FromConfigKeepsOrderCanonicalisesWhatExistsAndKeepsTheRestAsWritten) {
  ScopedCwd cwd(base_ / "open");
  ProtectedConfig c;
  c.exe_dir = (base_ / "open/link-to-config/./certs").string();  // exists: canonical
  c.config_dir = std::nullopt;                                   // absent: skipped
  c.data_dir = "";                                               // empty: skipped
  c.cert_dir = (base_ / "root/config/certs").string();
  c.extra_paths = {(base_ / "gone/../still-gone").string(),  // missing: as written, not cleaned
                   "",                                       // skipped
                   "rel/missing",                            // relative: joined to the working dir
                   "link-to-config"};                        // relative and existing: canonical

  auto p = ProtectedPaths::from_config(c);
  const std::vector<fs::path> want = {
      base_ / "root/config/certs",
      base_ / "root/config/certs",  // duplicates remain
      base_ / "gone/../still-gone", base_ / "open/rel/missing", base_ / "root/config",
  };
  EXPECT_EQ(p.paths(), want);
}

TEST_F(ProtectedPathsTest, WriteTargetsAreJudgedByWhereTheyResolve) {
  auto p = agent_like();
  struct Case {
    std::string target;
    bool refused;
  };
  const std::string b = base_.string();
  const std::vector<Case> cases = {
      {b + "/root/tmp", true},                              // a protected folder itself
      {b + "/root/tmp/", true},                             // trailing separator
      {b + "/root/config/profile.yaml", true},              // a file inside one
      {b + "/root/config/certs/new/deeper/key.pem", true},  // missing folders inside one
      {b + "/root/data/../tmp/file", true},                 // ".." taken lexically, lands in tmp
      {b + "/root/./data//x", true},                        // "." and doubled separators vanish
      {b + "/root/data2/file", false},                      // a sibling whose name merely begins with "data"
      {b + "/root/datafile", false},
      {b + "/open/link-to-config/profile.yaml", true},  // through a link into config
      {b + "/open/link-to-config", true},               // the link itself resolves to config
      {b + "/open/new/dirs/file", false},               // missing parents below an open folder
      {b + "/root/bundled-nodes/x.so", true},           // a protected entry that does not exist yet
      {b + "/root", false},                             // the root above the protected folders
      {"", true},                                       // nothing to resolve
      {"no-such-first-component/file", true},           // relative and unresolvable
  };
  ScopedCwd cwd(base_ / "open");
  for (const auto& c : cases) {
    EXPECT_EQ(p.check_write_target(c.target), c.refused) << c.target;
  }
}

TEST_F(ProtectedPathsTest, RelativeTargetsResolveAgainstTheWorkingDirectory) {
  auto p = agent_like();
  {
    ScopedCwd cwd(base_ / "root");
    EXPECT_TRUE(p.check_write_target("tmp/file"));
    EXPECT_TRUE(p.check_write_target("data2/../data/file"));
    EXPECT_FALSE(p.check_write_target("data2/file"));
  }
  ScopedCwd cwd(base_ / "open");
  EXPECT_TRUE(p.check_write_target("link-to-config/new/file"));
  fs::create_directory(base_ / "open/plain");
  EXPECT_FALSE(p.check_write_target("./plain/new/file"));
  EXPECT_TRUE(p.check_write_target("./fresh/file"));  // first component missing: unresolvable
}

TEST_F(ProtectedPathsTest, ProtectedPathsAreComparedByComponents) {
  ProtectedConfig c;
  // As a HOME ending in a slash gives it: the doubled separator does not matter.
  c.extra_paths = {base_.string() + "/home/" + "/Library/LaunchAgents"};
  auto p = ProtectedPaths::from_config(c);
  const std::string b = base_.string();
  EXPECT_TRUE(p.check_write_target(b + "/home/Library/LaunchAgents/job.plist"));
  EXPECT_FALSE(p.check_write_target(b + "/home/Library/LaunchAgentsX/job.plist"));
  EXPECT_FALSE(p.check_write_target(b + "/home/library/launchagents/job.plist"));  // case counts
}

TEST_F(ProtectedPathsTest, AnEmptyListRefusesOnlyWhatCannotBeResolved) {
  auto p = ProtectedPaths::from_config({});
  EXPECT_TRUE(p.paths().empty());
  EXPECT_FALSE(p.check_write_target(base_.string() + "/root/config/x"));
  EXPECT_FALSE(p.check_write_target("/"));
  EXPECT_TRUE(p.check_write_target(""));
}

}  // namespace
}  // namespace zorvik_agent::artifact::protected_paths
