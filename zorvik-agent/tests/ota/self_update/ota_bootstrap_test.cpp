// The start-up's slot bootstrap: a failed self-update trial is reverted and
// the process continues as the reverted slot's executable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/self_update/early_bootstrap.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/state_store.hpp"
#include "platform/agent_slots.hpp"
#include "testing/env.hpp"

namespace fs = std::filesystem;
namespace store = zorvik_agent::ota::state;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik_agent::ota::self_update::bootstrap::early_main_bootstrap;
using zorvik_core::platform::agent_slots::flip_current;
using zorvik_core::platform::agent_slots::slot_binary_path;

namespace {

constexpr const char* kSkip = "ZORVIK_SKIP_SLOT_BOOTSTRAP";
const std::string kLongAgo = "2001-01-01T00:00:00Z";
const std::string kFarAhead = "2200-01-01T00:00:00Z";
constexpr const char* kNotDetected =
    "slot detection failed at early bootstrap: running binary matches neither slot path nor the `current` "
    "indirection — service is likely not launched via zorvik-launcher or the current symlink; skipping "
    "self-update reconcile this boot";

// Slot "a" is active at 1.0.0, "b" is on trial with 2.0.0.
zorvik_agent::ota::self_update::AgentSlotsRow trial_row(std::optional<std::string> deadline, int boot_attempts = 1) {
  zorvik_agent::ota::self_update::AgentSlotsRow r;
  r.active_slot = "a";
  r.active_version = "1.0.0";
  r.pending_slot = "b";
  r.pending_version = "2.0.0";
  r.pending_deadline = std::move(deadline);
  r.boot_attempts = boot_attempts;
  r.device_id = "device-1";
  r.project_id = "project-1";
  r.updated_at = "2026-01-01T00:00:00Z";
  return r;
}

void write_row(const fs::path& root, const std::optional<zorvik_agent::ota::self_update::AgentSlotsRow>& row) {
  auto s = store::OtaStateStore::open(store::default_state_db_path(root));
  ASSERT_TRUE(s) << s.error().render();
  if (row) {
    ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(**s).upsert_agent_slots(*row));
  }
}

std::optional<zorvik_agent::ota::self_update::AgentSlotsRow> read_row(const fs::path& root) {
  auto s = store::OtaStateStore::open(store::default_state_db_path(root));
  if (!s) return std::nullopt;
  return zorvik_agent::ota::self_update::slots_of(**s).load_agent_slots().value_or(std::nullopt);
}

std::string current_link(const fs::path& root) {
  std::error_code ec;
  return fs::read_symlink(root / "slots/current", ec).string();
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(EarlyBootstrap, SkipVariableSetToUnicodeEvenEmptyLeavesEverythingAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool skipped;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"set", "1", true},
      {"bytes that are not UTF-8", "\xff", false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // No store opens this file, so any look at it fails the bootstrap.
    root.write("data/state.db", "not a database");
    ScopedEnv env;
    c.value ? env.set(kSkip, *c.value) : env.unset(kSkip);
    auto r = early_main_bootstrap(root.path());
    EXPECT_EQ(r.has_value(), c.skipped) << (r ? "" : r.error().render());
    if (c.skipped) {
      EXPECT_EQ(listing(root.path()), (std::vector<std::string>{"data", "data/state.db"}));
    }
  }
}

TEST(EarlyBootstrap, WithoutStateDbNothingIsCreated) {
  TempDir root;
  ScopedEnv env;
  env.unset(kSkip);
  ASSERT_TRUE(early_main_bootstrap(root.path()));
  EXPECT_TRUE(listing(root.path()).empty());
}

TEST(EarlyBootstrap, WithoutATrialTheRowAndLinkStay) {
  zorvik_agent::ota::self_update::AgentSlotsRow settled = trial_row(kLongAgo, 7);
  settled.pending_slot.reset();  // leftovers of a trial do not make one
  const std::pair<const char*, std::optional<zorvik_agent::ota::self_update::AgentSlotsRow>> cases[] = {
      {"no row", std::nullopt},
      {"no pending slot", settled},
  };
  for (const auto& [name, row] : cases) {
    SCOPED_TRACE(name);
    TempDir root;
    ScopedEnv env;
    env.unset(kSkip);
    ASSERT_TRUE(flip_current(root.path(), "b"));
    write_row(root.path(), row);
    ::testing::internal::CaptureStderr();
    auto r = early_main_bootstrap(root.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(read_row(root.path()), row);
    EXPECT_EQ(current_link(root.path()), "b");
    // It stops before asking which slot runs.
    EXPECT_EQ(err.find("slot detection failed"), std::string::npos) << err;
  }
}

TEST(EarlyBootstrap, TrialSeenFromOutsideBothSlotsIsOnlyWarnedAbout) {
  TempDir root;
  ScopedEnv env;
  env.unset(kSkip);
  ASSERT_TRUE(flip_current(root.path(), "b"));
  // Expired and out of attempts: reverted at once had the slot been known.
  const auto row = trial_row(kLongAgo, 9);
  write_row(root.path(), row);
  ::testing::internal::CaptureStderr();
  auto r = early_main_bootstrap(root.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().render();
  // One line, at warning level under the bootstrap's target (colour codes may sit between the parts).
  auto line_start = err.rfind('\n', err.find(kNotDetected)) + 1;
  std::string line = err.substr(line_start, err.find('\n', line_start) - line_start);
  EXPECT_NE(line.find(kNotDetected), std::string::npos) << err;
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("zorvik_agent::ota::bootstrap:"), std::string::npos) << line;
  EXPECT_EQ(read_row(root.path()), row);
  EXPECT_EQ(current_link(root.path()), "b");
}

// The probe program stands in for the agent: hard links of one copy make the
// slots' executables, so each knows the slot it was started from.
TEST(EarlyBootstrap, TrialOutcomesRunFromTheSlots) {
  enum class SlotA { probe, missing, not_executable };
  struct Case {
    const char* name;
    const char* run_from;
    std::string deadline;
    SlotA slot_a;
    std::vector<std::string> starts;  // one per process image, in order
    bool reverted;
    std::string outcome;  // after "bootstrap "; <a> stands for slot a's executable
  };
  const Case cases[] = {
      {"deadline passed: continues as slot a", "b", kLongAgo, SlotA::probe, {"b", "a"}, true, "ok"},
      {"booted the active slot during the trial", "a", kFarAhead, SlotA::probe, {"a", "a"}, true, "ok"},
      {"trial still running: boot not counted", "b", kFarAhead, SlotA::probe, {"b"}, false, "ok"},
      {"reverted slot has no executable: carries on", "b", kLongAgo, SlotA::missing, {"b"}, true, "ok"},
      {"reverted slot cannot be executed",
       "b",
       kLongAgo,
       SlotA::not_executable,
       {"b"},
       true,
       "error exec reverted slot: execv <a>: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path image = root / "image";
    fs::copy_file(zorvik::testing::bin_path("zorvik-bootstrap-probe"), image);
    const fs::path slot_a = slot_binary_path(root.path(), "a");
    const fs::path slot_b = slot_binary_path(root.path(), "b");
    ASSERT_TRUE(flip_current(root.path(), "b"));
    fs::create_directories(slot_a.parent_path());
    fs::create_hard_link(image, slot_b);
    if (c.slot_a == SlotA::probe) fs::create_hard_link(image, slot_a);
    if (c.slot_a == SlotA::not_executable) {
      fs::copy_file(image, slot_a);
      fs::permissions(slot_a, fs::perms(0644), fs::perm_options::replace);
    }
    const auto row = trial_row(c.deadline);
    write_row(root.path(), row);

    const fs::path run_path = c.run_from == std::string("a") ? slot_a : slot_b;
    const std::vector<std::string> args = {run_path.string(), root.path().string(), "", "two words"};
    auto before = zorvik::now();
    auto res = zorvik::testing::run_process({.args = args, .env = {{kSkip, std::nullopt}, {"NO_COLOR", "1"}}});
    auto after = zorvik::now();

    std::string outcome = c.outcome;
    if (auto at = outcome.find("<a>"); at != std::string::npos) outcome.replace(at, 3, slot_a.string());
    std::string expected;
    for (const auto& s : c.starts) expected += "start " + s + "\n";
    // The last image inherited no descriptor, and its argv[0] is the one the first was started with.
    expected += "inherited 0\nbootstrap " + outcome + "\n";
    for (const auto& a : args) expected += "argv " + a + "\n";
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, expected) << res.err;

    auto now_row = read_row(root.path());
    ASSERT_TRUE(now_row);
    if (!c.reverted) {
      EXPECT_EQ(*now_row, row);
      EXPECT_EQ(current_link(root.path()), "b");
      continue;
    }
    EXPECT_EQ(current_link(root.path()), "a");
    auto expected_row = row;
    expected_row.pending_slot.reset();
    expected_row.pending_version.reset();
    expected_row.pending_deadline.reset();
    expected_row.boot_attempts = 0;
    expected_row.updated_at = now_row->updated_at;
    EXPECT_EQ(*now_row, expected_row);
    auto updated = zorvik::parse_rfc3339(now_row->updated_at);
    ASSERT_TRUE(updated) << now_row->updated_at;
    EXPECT_GE(*updated, before - std::chrono::seconds(1));
    EXPECT_LE(*updated, after);
  }
}
