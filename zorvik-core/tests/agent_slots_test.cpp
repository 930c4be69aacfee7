#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/fs.hpp"
#include "platform/agent_slots.hpp"
#include "platform/process.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::platform::agent_slots;
using namespace std::chrono;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

namespace {

// When started from a slot with ZORVIK_TEST_SLOT_PROBE=<root>, this program
// prints the slot it detects for itself and exits before any test runs.
const bool probe_ran = [] {
  const char* root = std::getenv("ZORVIK_TEST_SLOT_PROBE");
  if (!root) return false;
  auto slot = detect_running_slot(root);
  std::printf("%s\n", !slot ? ("error: " + slot.error().render()).c_str() : slot->value_or("none").c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

std::string link_target(const fs::path& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

const SystemTime kNow = SystemTime(seconds(1'750'000'000));

AgentSlotsState pending(std::string slot, int attempts, std::optional<std::string> deadline) {
  AgentSlotsState s{"a", "1.0.0", std::move(slot), "2.0.0", std::move(deadline), attempts};
  return s;
}

}  // namespace

TEST(Slots, FlipCurrentToBAndBack) {
  TempDir root;
  // A stale temporary link from an interrupted flip does not get in the way.
  fs::create_directories(root / "slots");
  fs::create_symlink("zz", root / "slots/.current.tmp");
  ASSERT_TRUE(flip_current(root.path(), "b"));
  EXPECT_EQ(link_target(root / "slots/current"), "b");
  EXPECT_TRUE(fs::is_directory(root / "slots/b"));
  EXPECT_EQ(active_slot_path(root.path()), root / "slots/b/zorvik-agent");
  ASSERT_TRUE(flip_current(root.path(), "a"));
  EXPECT_EQ(link_target(root / "slots/current"), "a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "slots/.current.tmp")));
}

TEST(Slots, BadSlotNameFailsBeforeTouchingTheDisk) {
  TempDir root;
  auto r = flip_current(root.path(), "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "slot must be 'a' or 'b', got c");
  EXPECT_FALSE(fs::exists(root / "slots"));
  auto staged = stage_binary_to_slot(root.path(), "", "/bin/true");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "slot must be 'a' or 'b', got ");
}

TEST(Slots, ActiveSlotPathFollowsTheLinkOrDefaultsToA) {
  TempDir root;
  EXPECT_EQ(active_slot_path(root.path()), root / "slots/a/zorvik-agent");
  fs::create_directories(root / "slots");
  fs::create_symlink("/opt/elsewhere", root / "slots/current");
  EXPECT_EQ(active_slot_path(root.path()), fs::path("/opt/elsewhere/zorvik-agent"));
}

TEST(Slots, EnsureLayoutRepairsADanglingLinkUnlessCurrentSlotFileExists) {
  TempDir root;
  ASSERT_TRUE(ensure_layout(root.path(), "b"));
  EXPECT_TRUE(fs::is_directory(root / "slots/a"));
  EXPECT_EQ(link_target(root / "slots/current"), "b");
  // A good link is kept whatever the default.
  ASSERT_TRUE(ensure_layout(root.path(), "a"));
  EXPECT_EQ(link_target(root / "slots/current"), "b");

  fs::remove(root / "slots/current");
  fs::create_symlink("gone", root / "slots/current");
  ASSERT_TRUE(ensure_layout(root.path(), "a"));
  EXPECT_EQ(link_target(root / "slots/current"), "a");

  fs::remove(root / "slots/current");
  root.write("slots/current_slot", "b\n");
  ASSERT_TRUE(ensure_layout(root.path(), "a"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "slots/current")));
}

TEST(Slots, StagedBinaryRunsFromItsSlotAndKnowsIt) {
  TempDir root;
  auto self = fs::read_symlink("/proc/self/exe");
  auto dest = stage_binary_to_slot(root.path(), "b", self);
  ASSERT_TRUE(dest) << dest.error().render();
  EXPECT_EQ(*dest, root / "slots/b/zorvik-agent");
  EXPECT_EQ(fs::status(*dest).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  // Staging again replaces the copy.
  ASSERT_TRUE(stage_binary_to_slot(root.path(), "b", self));

  ScopedEnv env;
  env.set("ZORVIK_TEST_SLOT_PROBE", root.path().string());
  auto out = zorvik_core::platform::run_command(dest->string(), {});
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(*out, "b");

  // Reached through slots/current the answer is the same slot.
  ASSERT_TRUE(flip_current(root.path(), "b"));
  out = zorvik_core::platform::run_command((root / "slots/current/zorvik-agent").string(), {});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "b");

  auto missing = stage_binary_to_slot(root.path(), "a", root / "no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "copy " + (root / "no-such-file").string() + " -> " + (root / "slots/a/zorvik-agent").string());
}

TEST(Slots, RunningOutsideBothSlotsIsNone) {
  TempDir root;
  ASSERT_TRUE(ensure_layout(root.path(), "a"));
  auto slot = detect_running_slot(root.path());
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->has_value());
}

TEST(Slots, ReconcileTable) {
  const std::string at_now = zorvik::rfc3339(kNow);
  const std::string past = zorvik::rfc3339(kNow - seconds(1));
  const std::string future = zorvik::rfc3339(kNow + seconds(60));
  const Revert revert{"a", "1.0.0"};
  struct Case {
    const char* what;
    AgentSlotsState state;
    const char* booted;
    ReconcileOutcome want;
  } cases[] = {
      {"nothing pending", AgentSlotsState{"a", "1.0.0", std::nullopt, "2", past, 9}, "b", NoPending{}},
      {"wrong slot booted", pending("b", 0, future), "a", revert},
      {"third boot", pending("b", 3, future), "b", revert},
      {"second boot", pending("b", 2, future), "b", CountBoot{kNow + seconds(60)}},
      {"deadline passed", pending("b", 0, past), "b", revert},
      {"deadline equal to now", pending("b", 0, at_now), "b", CountBoot{kNow}},
      {"no deadline", pending("b", 0, std::nullopt), "b", CountBoot{kNow + seconds(300)}},
      {"empty deadline", pending("b", 0, ""), "b", CountBoot{kNow + seconds(300)}},
      {"garbled deadline", pending("b", 0, "tomorrow"), "b", CountBoot{kNow + seconds(300)}},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_slots(c.state, c.booted, kNow), c.want) << c.what;
}

TEST(Slots, TrialRecordOperations) {
  AgentSlotsState s{"a", "1.0.0", std::nullopt, std::nullopt, std::nullopt, 2};
  arm_pending(s, "b", "2.0.0", 600, kNow);
  EXPECT_EQ(s, (AgentSlotsState{"a", "1.0.0", "b", "2.0.0", zorvik::rfc3339(kNow + seconds(600)), 0}));
  arm_pending(s, "b", "2.0.0", std::numeric_limits<std::int64_t>::max(), kNow);
  EXPECT_EQ(s.pending_deadline, "");

  s.boot_attempts = std::numeric_limits<std::int32_t>::max() - 1;
  increment_boot_attempt(s);
  increment_boot_attempt(s);
  EXPECT_EQ(s.boot_attempts, std::numeric_limits<std::int32_t>::max());

  AgentSlotsState no_version{"a", "1.0.0", "b", std::nullopt, "x", 1};
  EXPECT_TRUE(confirm_self_update(no_version));
  EXPECT_EQ(no_version, (AgentSlotsState{"b", "1.0.0", std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_FALSE(confirm_self_update(no_version));

  AgentSlotsState with_version = pending("b", 2, "x");
  EXPECT_TRUE(confirm_self_update(with_version));
  EXPECT_EQ(with_version.active_version, "2.0.0");

  AgentSlotsState reverted = pending("b", 2, "x");
  apply_revert(reverted);
  EXPECT_EQ(reverted, (AgentSlotsState{"a", "1.0.0", std::nullopt, std::nullopt, std::nullopt, 0}));
}

TEST(Slots, BootCountedOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool counted;
  } cases[] = {{"1", true},   {std::nullopt, false}, {"", false},    {"0", false},
               {" 1", false}, {"true", false},       {"\xff", false}};
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value)
      env.set("ZORVIK_BOOT_COUNTED", *c.value);
    else
      env.unset("ZORVIK_BOOT_COUNTED");
    EXPECT_EQ(boot_already_counted_from_env(), c.counted) << c.value.value_or("<unset>");
  }
}
