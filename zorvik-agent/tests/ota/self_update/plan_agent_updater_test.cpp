// The agent self-updater on a real slot layout under a temporary root, a real
// state.db with a seeded trust set and the real service manager driving the
// launchctl stand-in. The successful install ends its process, so it runs in
// a child process; the other paths run here with the process exit replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "ota/self_update/agent_updater.hpp"
#include "ota/self_update/slot_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/launchd_service_manager.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/platform_host.hpp"
#include "platform/self_process.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik_agent::ota::self_update {
namespace {

namespace fs = std::filesystem;
namespace slots = zorvik_core::platform::agent_slots;
namespace platform = zorvik_core::platform;
using store::TenantStamp;
using zorvik::testing::eventually;
using zorvik_agent::ota::self_update::AgentSlotsRow;
using zorvik_agent::ota::self_update::SelfUpdateContext;

constexpr const char* kService = "zvtest-selfupdate";
constexpr const char* kNewAgent = "#!/bin/sh\necho new agent\n";
constexpr std::chrono::seconds kJobLimit{60};
const TenantStamp kTenant{"dev-1", "proj-1", std::nullopt};
const SelfUpdateContext kContext{"dep-1", "comp-1", "step-2", 1};

std::optional<std::string> contents(const fs::path& p) {
  auto text = zorvik::read_file(p);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::size_t line_count(const fs::path& p) {
  auto text = contents(p).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class AgentUpdaterTest : public testing::SignedArtifactTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager's jobs need root";
    SignedArtifactTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_.path();
    // The agent runs from slot "a" of this root.
    ASSERT_TRUE(slots::stage_binary_to_slot(root_, "a", dir_.write("old-agent", "old agent")));
    ASSERT_TRUE(slots::flip_current(root_, "a"));
    new_agent_ = dir_.write("download/zorvik-agent", kNewAgent);
    platform_ = platform::new_host_platform(dir_ / "config", dir_ / "data", dir_ / "tmp");
    platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("launchctl").parent_path());
    env_.set("ZORVIK_STANDIN_STATE_DIR", (jobs_ / "state").string());
    env_.set("ZORVIK_LAUNCHCTL_DEFAULT_THROTTLE", "1");
  }
  void TearDown() override {
    if (job_loaded_) (void)services_.uninstall(kService);
    platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
  }

  // The agent's service as the stand-in launchd keeps it: every run of the
  // job adds a line to `runs` and stays up.
  void load_job() {
    auto installed =
        services_.install(kService, "/bin/sh", {"-c", "echo $$ >> " + runs().string() + "; exec sleep 300"});
    ASSERT_TRUE(installed) << installed.error().render();
    job_loaded_ = true;
    ASSERT_TRUE(eventually([&] { return line_count(runs()) >= 1; }, kJobLimit));
  }
  fs::path runs() const { return jobs_ / "runs"; }

  VantrelAgentUpdater updater(std::string service = kService) {
    return VantrelAgentUpdater(root_, std::move(service), "dev-1", store_, platform_, kTrialWindowSecs,
                               [this](int status) { exits_.push_back(status); });
  }

  manifest::Step step(const std::string& role, const std::string& signed_content = kNewAgent) const {
    manifest::Step s;
    s.step_id = "step-2";
    s.role = role;
    s.primitive = "update_module";
    s.module = manifest::ModuleBlock{
        .name = "vantrel-agent", .version = 1, .abi = 1, .system = true, .artifact = block_for(signed_content)};
    return s;
  }

  void seed_row(const std::string& active, std::optional<std::string> pending = std::nullopt) {
    AgentSlotsRow row;
    row.active_slot = active;
    row.active_version = "1.0.0";
    row.pending_slot = pending;
    if (pending) {
      row.pending_version = "2.0.0";
      row.pending_deadline = "2099-01-01T00:00:00Z";
    }
    row.device_id = "dev-1";
    row.updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).upsert_agent_slots(row));
  }
  AgentSlotsRow row() const { return zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots()->value(); }
  std::optional<SelfUpdateContext> stored_context() const {
    return *zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context();
  }
  fs::path current_target() const { return fs::canonical(slots::active_slot_path(root_)); }
  fs::path binary(const std::string& slot) const { return fs::canonical(root_) / "slots" / slot / "zorvik-agent"; }

  fs::path root_;
  fs::path new_agent_;
  std::shared_ptr<platform::PlatformAdapter> platform_;
  zorvik::testing::TempDir jobs_;
  zorvik::testing::TempDir daemons_;
  zorvik::testing::ScopedEnv env_;
  platform::DarwinServiceManager services_{daemons_.path()};
  bool job_loaded_ = false;
  std::vector<int> exits_;
};

TEST_F(AgentUpdaterTest, InstallStagesArmsRestartsAndEndsTheProcessWithZero) {
  seed_row("a");
  load_job();
  // Stopped, so that the restart request shows as a new run of the job.
  ASSERT_TRUE(services_.stop(kService));
  const auto before = zorvik::now();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own connection to state.db, and the updater as the agent builds it.
    auto store = state::OtaStateStore::open(db_path());
    if (!store) ::_exit(90);
    VantrelAgentUpdater updater(root_, kService, "dev-1", *store, platform_);
    auto out = updater.run_step(step("install"), new_agent_, "2.0.0", kTenant, kContext);
    std::fprintf(stderr, "run_step returned: %s\n", out ? out->stderr_text.c_str() : out.error().render().c_str());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto after = zorvik::now();

  EXPECT_EQ(contents(binary("b")), kNewAgent);
  struct stat st {};
  ASSERT_EQ(::stat(binary("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(current_target(), binary("b"));
  EXPECT_EQ(contents(binary("a")), "old agent");

  const AgentSlotsRow r = row();
  EXPECT_EQ(r.active_slot, "a");
  EXPECT_EQ(r.active_version, "1.0.0");
  EXPECT_EQ(r.pending_slot, "b");
  EXPECT_EQ(r.pending_version, "2.0.0");
  EXPECT_EQ(r.boot_attempts, 0);
  EXPECT_EQ(r.device_id, "dev-1");
  EXPECT_EQ(r.project_id, "proj-1");
  ASSERT_TRUE(r.pending_deadline);
  auto deadline = zorvik::parse_rfc3339(*r.pending_deadline);
  ASSERT_TRUE(deadline) << *r.pending_deadline;
  EXPECT_GE(*deadline, before + std::chrono::seconds(299));
  EXPECT_LE(*deadline, after + std::chrono::seconds(301));
  EXPECT_EQ(stored_context(), kContext);

  // The service manager started the agent's job again.
  EXPECT_TRUE(eventually([&] { return line_count(runs()) >= 2; }, kJobLimit));
}

TEST_F(AgentUpdaterTest, FailedRestartPutsSlotRowAndContextBack) {
  seed_row("a");
  const AgentSlotsRow seeded = row();
  auto out = updater("zvtest-not-loaded").run_step(step("install"), new_agent_, "2.0.0", kTenant, kContext);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text,
            "vantrel-agent self-update: restart failed after staging update: request self-restart zvtest-not-loaded: "
            "launchctl: Could not find service \"com.zorvik.zvtest-not-loaded\" in domain for system");
  EXPECT_TRUE(exits_.empty());

  EXPECT_EQ(current_target(), binary("a"));
  const AgentSlotsRow r = row();
  EXPECT_EQ(r.active_slot, "a");
  EXPECT_EQ(r.active_version, "1.0.0");
  EXPECT_EQ(r.pending_slot, std::nullopt);
  EXPECT_EQ(r.pending_version, std::nullopt);
  EXPECT_EQ(r.pending_deadline, std::nullopt);
  EXPECT_EQ(r.boot_attempts, seeded.boot_attempts);
  EXPECT_EQ(stored_context(), std::nullopt);
  // The staged copy stays where it was put.
  EXPECT_EQ(contents(binary("b")), kNewAgent);
}

TEST_F(AgentUpdaterTest, TheRunningExecutableIsNotStagedAgain) {
  seed_row("a");
  const AgentSlotsRow seeded = row();
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe) << exe.error().render();
  manifest::Step s = step("install");
  s.module->artifact = block_for(*contents(*exe));

  auto out = updater("zvtest-not-loaded").run_step(s, *exe, "9.9.9", kTenant, kContext);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(row(), seeded);
  EXPECT_EQ(stored_context(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "slots/b"));
  EXPECT_EQ(current_target(), binary("a"));
}

TEST_F(AgentUpdaterTest, TargetSlotAndAnArmedTrial) {
  load_job();
  struct Case {
    const char* name;
    std::string active;
    std::optional<std::string> pending;
    std::optional<SelfUpdateContext> stored, given;
    std::optional<std::string> target;  // none: the armed trial is kept, nothing staged
  };
  const SelfUpdateContext other{"dep-0", "comp-1", "step-2", 1};
  const std::vector<Case> cases = {
      {"from a", "a", std::nullopt, std::nullopt, kContext, "b"},
      {"from b", "b", std::nullopt, std::nullopt, kContext, "a"},
      {"from an unexpected slot", "x", std::nullopt, std::nullopt, std::nullopt, "a"},
      {"same deployment armed", "a", "b", kContext, kContext, std::nullopt},
      {"armed, no context given", "a", "b", kContext, std::nullopt, std::nullopt},
      {"other deployment armed", "a", "b", other, kContext, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exits_.clear();
    fs::remove_all(root_ / "slots/b");
    ASSERT_TRUE(slots::flip_current(root_, "a"));
    ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).clear_self_update_context());
    seed_row(c.active, c.pending);
    if (c.stored) {
      ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(*c.stored));
    }
    const AgentSlotsRow seeded = row();

    auto out = updater().run_step(step("install"), new_agent_, "3.0.0", kTenant, c.given);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stderr_text, "");
    if (!c.target) {
      EXPECT_TRUE(exits_.empty());
      EXPECT_EQ(row(), seeded);
      EXPECT_FALSE(fs::exists(binary("b")));
      EXPECT_EQ(stored_context(), c.stored);
      continue;
    }
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(contents(binary(*c.target)), kNewAgent);
    EXPECT_EQ(current_target(), binary(*c.target));
    EXPECT_EQ(row().active_slot, c.active);
    EXPECT_EQ(row().pending_slot, c.target);
    EXPECT_EQ(row().pending_version, "3.0.0");
    EXPECT_EQ(stored_context(), c.given ? c.given : c.stored);
  }
}

TEST_F(AgentUpdaterTest, VerifyChecksThePendingSlotAndNeverConfirms) {
  struct Case {
    const char* name;
    bool row;
    std::optional<std::string> pending;
    bool staged;  // the pending slot holds its binary
    std::string current;
    std::optional<SelfUpdateContext> stored, given;
    std::string refusal;  // empty: success
  };
  const SelfUpdateContext other{"dep-0", "comp-1", "step-2", 1};
  const std::string missing = (root_ / "slots/b/zorvik-agent").string();
  const std::vector<Case> cases = {
      {"no slot row", false, std::nullopt, false, "a", std::nullopt, kContext, ""},
      {"no trial at all", true, std::nullopt, false, "a", std::nullopt, kContext, ""},
      {"reverted trial of this deployment", true, std::nullopt, false, "a", kContext, kContext,
       "vantrel-agent verify: trial for deployment dep-1 ended without confirming (reverted)"},
      {"reverted trial of another deployment", true, std::nullopt, false, "a", other, kContext, ""},
      {"reverted trial, no context given", true, std::nullopt, false, "a", kContext, std::nullopt, ""},
      {"pending slot without its binary", true, "b", false, "b", kContext, kContext,
       "vantrel-agent verify: staged binary missing for pending slot 'b': " + missing},
      {"current still on the active slot", true, "b", true, "a", kContext, kContext,
       "vantrel-agent verify: current pointer not on pending slot 'b'"},
      {"running the pending slot", true, "b", true, "b", kContext, kContext, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->with_tx([](zorvik::sqlite::Database& db) { return db.exec("DELETE FROM agent_slots"); }));
    fs::remove_all(root_ / "slots/b");
    if (c.staged) {
      ASSERT_TRUE(slots::stage_binary_to_slot(root_, "b", new_agent_));
    }
    ASSERT_TRUE(slots::flip_current(root_, c.current));
    if (c.row) seed_row("a", c.pending);
    if (c.stored) {
      ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(*c.stored));
    }
    auto before = zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots();
    ASSERT_TRUE(before);

    auto out = updater().run_step(step("verify"), std::nullopt, "2.0.0", kTenant, c.given);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->exit_code, c.refusal.empty() ? 0 : 1);
    EXPECT_EQ(out->stderr_text, c.refusal);
    EXPECT_EQ(*zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots(), *before);
    EXPECT_TRUE(exits_.empty());
  }
}

TEST_F(AgentUpdaterTest, StepErrorsAndTheRevert) {
  seed_row("a");
  manifest::Step bare = step("install");
  bare.module->artifact.reset();
  struct Case {
    const char* name;
    manifest::Step step;
    std::optional<fs::path> file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown role", step("rollback"), new_agent_, "unsupported vantrel-agent step role: rollback"},
      {"no file", step("install"), std::nullopt, "vantrel-agent install requires verified binary artifact"},
      {"no block", bare, new_agent_, "vantrel-agent install requires artifact block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = updater().run_step(c.step, c.file, "2.0.0", kTenant, kContext);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), c.error);
  }

  // A file other than the signed one is staged, fails its check there and
  // arms nothing.
  auto out = updater().run_step(step("install", "#!/bin/sh\necho signed\n"), new_agent_, "2.0.0", kTenant, kContext);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().render().starts_with("checksum mismatch: ")) << out.error().render();
  EXPECT_EQ(row().pending_slot, std::nullopt);
  EXPECT_EQ(stored_context(), std::nullopt);
  EXPECT_EQ(current_target(), binary("a"));
  EXPECT_EQ(contents(binary("b")), kNewAgent);
  EXPECT_TRUE(exits_.empty());

  // With a rollback block any other role reverts: nothing pending is nothing to do ...
  manifest::Step revert = step("rollback");
  revert.rollback = manifest::Rollback{};
  out = updater().run_step(revert, std::nullopt, "2.0.0", kTenant, kContext);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(exits_.empty());

  // ... and a pending trial is undone and the agent restarted.
  load_job();
  seed_row("a", "b");
  ASSERT_TRUE(slots::flip_current(root_, "b"));
  out = updater().run_step(revert, std::nullopt, "2.0.0", kTenant, kContext);
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(current_target(), binary("a"));
  EXPECT_EQ(row().pending_slot, std::nullopt);
  EXPECT_EQ(row().active_slot, "a");
}

TEST(AgentUpdaterVersion, FromTheStepArgs) {
  struct Case {
    std::optional<std::map<std::string, zorvik::Json>> args;
    std::string version;
  };
  const std::vector<Case> cases = {
      {std::map<std::string, zorvik::Json>{{"version", "v2.1.0"}}, "v2.1.0"},
      {std::map<std::string, zorvik::Json>{{"version", ""}}, ""},
      {std::map<std::string, zorvik::Json>{{"version", 12}}, "unknown"},
      {std::map<std::string, zorvik::Json>{{"other", "1"}}, "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    manifest::Step s;
    s.args = c.args;
    EXPECT_EQ(version_from_step(s), c.version);
  }
}

}  // namespace
}  // namespace zorvik_agent::ota::self_update
