// The profile updater on real files: a signed new profile swapped in beside a
// backup, refusals that leave every file as it was, and the signature checked
// once more on the staged copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "ota/profile_update/config_updater.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::ota::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOldProfile = "name: old\nconnection: {}\n";
// The template stays in the file: it is filled in when the agent loads it.
constexpr const char* kNewProfile = "name: \"{{ ZV_CONFIG_TEST_NAME | fresh }}\"\nplatform: darwin\nconnection: {}\n";

std::optional<std::string> contents(const fs::path& p) {
  auto text = zorvik::read_file(p);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

class ConfigUpdaterTest : public testing::SignedArtifactTest {
 protected:
  fs::path profile() const { return dir_ / "config/profile.yaml"; }
  fs::path bak() const { return dir_ / "config/profile.yaml.bak"; }
  fs::path staged() const { return dir_ / "config/profile.yaml.new"; }

  // The downloaded artefact and a step whose module block carries its signature.
  fs::path artifact(const std::string& content) const { return dir_.write("download/new.yaml", content); }
  manifest::Step step_for(const std::string& signed_content) const {
    manifest::Step s;
    s.step_id = "cfg-1";
    s.role = "install";
    s.primitive = "update_module";
    s.module = manifest::ModuleBlock{.name = "zorvik-config",
                                     .version = 1,
                                     .abi = 1,
                                     .system = true,
                                     .artifact = block_for(signed_content, "profile.yaml")};
    return s;
  }

  zorvik::Result<process::ExecOutcome> run(const manifest::Step& step, std::optional<fs::path> file,
                                           std::optional<fs::path> config = std::nullopt) {
    return ConfigUpdater(config.value_or(profile())).run_step(step, file, *store_);
  }

  zorvik::testing::ScopedEnv env_;
};

TEST_F(ConfigUpdaterTest, SwapsTheSignedProfileInAndKeepsTheOldOneAsBak) {
  dir_.write("config/profile.yaml", kOldProfile);
  env_.unset("ZV_CONFIG_TEST_NAME");
  auto out = run(step_for(kNewProfile), artifact(kNewProfile));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_FALSE(out->timed_out || out->stalled || out->stall_diagnostics);
  EXPECT_EQ(contents(profile()), kNewProfile);
  EXPECT_EQ(contents(bak()), kOldProfile);
  EXPECT_FALSE(fs::exists(staged()));

  // Without a current profile there is nothing to back up.
  fs::remove(profile());
  fs::remove(bak());
  out = run(step_for(kNewProfile), artifact(kNewProfile));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(contents(profile()), kNewProfile);
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(ConfigUpdaterTest, RefusalsExitOneAndWriteNothing) {
  dir_.write("config/profile.yaml", kOldProfile);
  env_.unset("ZV_CONFIG_TEST_UNSET");
  const std::string file = (dir_ / "download/new.yaml").string();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no artefact file at all
    std::optional<fs::path> config;
    std::string stderr_prefix;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"no artefact, before the empty path", std::nullopt, fs::path(), "config step missing verified artifact", true},
      {"no profile path", kNewProfile, fs::path(), "config updater not configured (no profile path)", true},
      {"not YAML", "name: [unclosed\n", std::nullopt,
       "config update rejected: new config is not a valid profile: decode profile " + file + ": ", false},
      {"unset template", "name: \"{{ ZV_CONFIG_TEST_UNSET }}\"\n", std::nullopt,
       "config update rejected: new config is not a valid profile: substitute env vars in profile " + file + ": ",
       false},
      {"not UTF-8", "name: \xff\n", std::nullopt,
       "config update rejected: new config is not a valid profile: read profile " + file +
           ": stream did not contain valid UTF-8",
       true},
      {"other platform", "name: x\nplatform: windows\nconnection: {}\n", std::nullopt,
       "config update rejected: new config failed platform validation: profile platform \"windows\" does not match "
       "host platform \"darwin\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> path;
    if (c.content) path = artifact(*c.content);
    auto out = run(step_for(c.content.value_or(kNewProfile)), path, c.config);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->stdout_text, "");
    if (c.exact)
      EXPECT_EQ(out->stderr_text, c.stderr_prefix);
    else
      EXPECT_TRUE(out->stderr_text.starts_with(c.stderr_prefix) && out->stderr_text.size() > c.stderr_prefix.size())
          << out->stderr_text;
    EXPECT_EQ(contents(profile()), kOldProfile);
    EXPECT_FALSE(fs::exists(bak()));
    EXPECT_FALSE(fs::exists(staged()));
  }

  // A missing artefact file is read as a profile and refused the same way.
  auto out = run(step_for(kNewProfile), dir_ / "download/missing.yaml");
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_TRUE(out->stderr_text.starts_with("config update rejected: new config is not a valid profile: read profile " +
                                           (dir_ / "download/missing.yaml").string() + ": "))
      << out->stderr_text;
}

TEST_F(ConfigUpdaterTest, StepErrorsLeaveTheProfileInPlace) {
  dir_.write("config/profile.yaml", kOldProfile);

  // No artefact block on the step: nothing is written.
  manifest::Step bare = step_for(kNewProfile);
  bare.module->artifact.reset();
  auto out = run(bare, artifact(kNewProfile));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().render(), "config step missing artifact block");
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_FALSE(fs::exists(staged()));

  // The step's own block counts when the module has none.
  bare.artifact = block_for(kNewProfile);
  out = run(bare, artifact(kNewProfile));
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(contents(profile()), kNewProfile);

  // A file that is not the signed one fails the re-check; the staged copy
  // and the backup stay, the profile does not change.
  const std::string other = "name: other\nconnection: {}\n";
  out = run(step_for(kNewProfile), artifact(other));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().render().starts_with("checksum mismatch: ")) << out.error().render();
  EXPECT_EQ(contents(profile()), kNewProfile);
  EXPECT_EQ(contents(staged()), other);
  EXPECT_EQ(contents(bak()), kNewProfile);

  // A backup that cannot be made stops the step before anything is staged.
  fs::remove(staged());
  const fs::path folder = dir_ / "config/as-folder.yaml";
  fs::create_directories(folder / "inside");
  out = run(step_for(kNewProfile), artifact(kNewProfile), folder);
  ASSERT_FALSE(out);
  EXPECT_TRUE(
      out.error().render().starts_with("back up current config to " + (dir_ / "config/as-folder.yaml.bak").string()))
      << out.error().render();
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "config/as-folder.yaml.new"));
}

TEST(ConfigUpdaterPaths, BesideTheProfile) {
  EXPECT_EQ(config_backup_path("/etc/zorvik/profile.yaml"), fs::path("/etc/zorvik/profile.yaml.bak"));
  EXPECT_EQ(config_staged_path("/etc/zorvik/profile.yaml"), fs::path("/etc/zorvik/profile.yaml.new"));
  EXPECT_EQ(config_backup_path("conf/agent.yml"), fs::path("conf/agent.yaml.bak"));
}

}  // namespace
}  // namespace zorvik_agent::ota::config
