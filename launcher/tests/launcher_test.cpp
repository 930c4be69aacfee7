// The launcher against real state.db files (made by the agent's store, or
// the helper's seed image) and fake agents: shell scripts in the slots that
// record their argument zero, arguments, pid and the two variables.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "launcher/launcher.hpp"
#include "platform/agent_slots_row.hpp"
#include "store/database.hpp"
#include "support/shared_install.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"

namespace zorvik_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::read_all;

constexpr const char* kFakeAgent = R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$0" > "$d/ran.zero"
: > "$d/ran.args"
for a in "$@"; do printf '[%s]\n' "$a" >> "$d/ran.args"; done
printf '%s|%s\n' "${ZORVIK_LAUNCHER_SUPERVISED-unset}" "${ZORVIK_BOOT_COUNTED-unset}" > "$d/ran.env"
printf '%s\n' "$$" > "$d/ran.pid"
)";

zorvik::SystemTime at(const std::string& text) {
  return *zorvik::parse_rfc3339(text);
}

struct Row {
  std::string active_slot;
  std::optional<std::string> pending_slot, pending_version, pending_deadline;
  std::int64_t boot_attempts = 0;
  std::string updated_at;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.active_slot << " pending=" << r.pending_slot.value_or("NULL") << "/" << r.pending_version.value_or("NULL")
      << "/" << r.pending_deadline.value_or("NULL") << " attempts=" << r.boot_attempts << " at " << r.updated_at;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZORVIK_ROOT", root_.path().string()).unset("ZORVIK_DATA_DIR");
    fs::create_directories(root_ / "data");
    for (const char* slot : {"a", "b"}) put_agent(slot);
    fs::create_directory_symlink("a", root_ / "slots/current");
  }

  fs::path db() const { return root_ / "data/state.db"; }

  void put_agent(const std::string& slot) const {
    const auto path = root_.write("slots/" + slot + "/zorvik-agent", kFakeAgent);
    fs::permissions(path, fs::perms(0755));
  }

  // A database of the agent's full schema holding `sql` (which fills row 1).
  void store_db(const std::string& sql) const {
    auto store = zorvik_agent::store::Database::open(db());
    ASSERT_TRUE(store) << store.error().render();
    store->reset();
    auto conn = zorvik::sqlite::Database::open(db());
    ASSERT_TRUE(conn) << conn.error().render();
    ASSERT_TRUE(conn->exec(sql)) << sql;
  }

  void pending_row(const std::optional<std::string>& pending, std::int64_t attempts,
                   const std::string& deadline = "NULL", const std::string& active = "a") const {
    store_db(
        "INSERT INTO agent_slots (id, active_slot, active_version, pending_slot, pending_version, "
        "pending_deadline, boot_attempts, updated_at, device_id) VALUES (1, '" +
        active + "', '1.0.0', " + (pending ? "'" + *pending + "'" : "NULL") + ", " + (pending ? "'2.0.0'" : "NULL") +
        ", " + deadline + ", " + std::to_string(attempts) + ", '2026-01-01T00:00:00Z', 'dev-1')");
  }

  Row row() const {
    auto conn = zorvik::sqlite::Database::open(db(), {.create = false});
    auto q = conn->prepare(
        "SELECT active_slot, pending_slot, pending_version, pending_deadline, boot_attempts, updated_at "
        "FROM agent_slots WHERE id = 1");
    EXPECT_TRUE(q && *q->step());
    return Row{*q->column<std::string>(0),
               *q->column<std::optional<std::string>>(1),
               *q->column<std::optional<std::string>>(2),
               *q->column<std::optional<std::string>>(3),
               *q->column<std::int64_t>(4),
               *q->column<std::string>(5)};
  }

  std::string current() const { return fs::read_symlink(root_ / "slots/current").string(); }
  std::string ran(const std::string& slot, const std::string& what) const {
    return read_all(root_ / "slots" / slot / ("ran." + what));
  }

  struct Exit {
    std::optional<int> status;
    pid_t pid;
    std::string err;
  };
  Exit launch(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) const {
    std::vector<std::string> argv{zorvik::testing::bin_path("zorvik-launcher").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("ZORVIK_ROOT", root_.path().string());
    env.emplace("ZORVIK_DATA_DIR", std::nullopt);
    zorvik::testing::BackgroundProcess run(
        {.args = argv, .env = env, .out = out_ / "launcher.out", .err = out_ / "launcher.err"});
    auto status = run.wait_exit(60s);
    return {status, run.pid(), run.err()};
  }

  zorvik::testing::TempDir root_;
  zorvik::testing::TempDir out_;
  zorvik::testing::ScopedEnv env_;
};

// One decision per start, at a fixed clock: which slot runs, whether the
// boot counted, what the row and the link hold afterwards.
TEST_F(LauncherTest, SettlesTheSlotRowAsEachStartDecides) {
  const std::string now = "2026-09-01T12:00:00Z";
  struct Case {
    const char* name;
    std::optional<std::string> pending;
    std::int64_t attempts;
    std::string deadline;  // SQL
    std::string active;
    std::string runs;
    bool counted;
    Row after;  // updated_at "" for "as inserted"
  };
  const std::optional<std::string> none;
  const std::string untouched = "2026-01-01T00:00:00Z";
  const Case cases[] = {
      {"no pending slot", none, 0, "NULL", "a", "a", false, {"a", none, none, none, 0, untouched}},
      {"first trial boot", "b", 0, "NULL", "a", "b", true, {"a", "b", "2.0.0", none, 1, now}},
      {"second trial boot",
       "b",
       1,
       "'2026-09-01T12:05:00Z'",
       "a",
       "b",
       true,
       {"a", "b", "2.0.0", "2026-09-01T12:05:00Z", 2, now}},
      {"third boot runs the active slot", "b", 2, "NULL", "a", "a", true, {"a", "b", "2.0.0", none, 3, now}},
      {"attempts used up", "b", 3, "NULL", "a", "a", false, {"a", none, none, none, 0, now}},
      {"deadline passed", "b", 0, "'2026-09-01T11:59:59Z'", "a", "a", false, {"a", none, none, none, 0, now}},
      {"deadline now", "b", 0, "'" + now + "'", "a", "b", true, {"a", "b", "2.0.0", now, 1, now}},
      {"unparsable deadline", "b", 0, "'soon'", "a", "b", true, {"a", "b", "2.0.0", "soon", 1, now}},
      {"pending equals active", "a", 3, "NULL", "a", "a", false, {"a", none, none, none, 0, now}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    fs::remove(root_ / "slots/current");
    fs::create_directory_symlink("b", root_ / "slots/current");  // a revert must point it back
    pending_row(c.pending, c.attempts, c.deadline, c.active);
    auto start = settle_slots(root_.path(), at(now));
    ASSERT_TRUE(start) << start.error().render();
    EXPECT_EQ(start->program, root_ / "slots" / c.runs / "zorvik-agent");
    EXPECT_EQ(start->boot_counted, c.counted);
    EXPECT_EQ(row(), c.after);
    const bool reverted = c.after.pending_slot == none && c.pending;
    EXPECT_EQ(current(), reverted ? "a" : "b");
  }
}

// The real program: the agent replaces the launcher in the same process,
// gets every argument as given and the variables of this start only.
TEST_F(LauncherTest, ExecsTheSlotAgentInTheSameProcessWithItsArguments) {
  pending_row(std::nullopt, 0);
  const auto exit = launch({"--client", "/a folder/profile.yaml", "", "last one"}, {{"ZORVIK_BOOT_COUNTED", "1"}});
  ASSERT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(ran("a", "zero"), (root_ / "slots/a/zorvik-agent").string() + "\n");
  EXPECT_EQ(ran("a", "args"), "[--client]\n[/a folder/profile.yaml]\n[]\n[last one]\n");
  EXPECT_EQ(ran("a", "pid"), std::to_string(exit.pid) + "\n");
  EXPECT_EQ(ran("a", "env"), "1|unset\n");

  fs::remove(db());
  pending_row("b", 0);
  ASSERT_EQ(launch({"--client", "p"}).status, 0);
  EXPECT_EQ(ran("b", "env"), "1|1\n");
}

// The install the helper's and the agent's tests read too: the launcher
// starts its trial slot and counts the boot in the same row.
TEST_F(LauncherTest, StartsTheTrialSlotOfTheSharedInstall) {
  zorvik_agent::testing::seed_shared_install(root_.path());
  const auto exit = launch({"--client", "p"});
  ASSERT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(ran("b", "env"), "1|1\n");
  auto conn = zorvik::sqlite::Database::open(db(), {.create = false});
  ASSERT_TRUE(conn) << conn.error().render();
  const auto after = zorvik_core::platform::agent_slots::load_agent_slots(*conn);
  ASSERT_TRUE(after && *after) << (after ? "no row" : after.error().render());
  auto expected = zorvik_agent::testing::shared_slots_row();
  expected.boot_attempts = 2;
  expected.updated_at = (*after)->updated_at;
  EXPECT_EQ(**after, expected);
  EXPECT_NE(expected.updated_at, zorvik_agent::testing::shared_slots_row().updated_at);
}

TEST_F(LauncherTest, BootsSlotAFromTheSeedImageWithoutMigratingIt) {
  fs::copy_file(ZORVIK_SLOT_SEED_IMAGE, db());
  const auto before = read_all(db());
  const auto exit = launch({"--client", "p"});
  ASSERT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(ran("a", "env"), "1|unset\n");
  EXPECT_EQ(read_all(db()), before);
  auto conn = zorvik::sqlite::Database::open(db(), {.create = false});
  EXPECT_EQ(conn->user_version(), 0);
}

TEST_F(LauncherTest, WaitsOutALockHeldElsewhere) {
  fs::copy_file(ZORVIK_SLOT_SEED_IMAGE, db());
  auto holder = zorvik::sqlite::Database::open(db(), {.create = false});
  ASSERT_TRUE(holder->exec("UPDATE agent_slots SET pending_slot = 'b', pending_version = '2.0.0'"));
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; UPDATE agent_slots SET device_id = 'dev-2'"));
  std::vector<std::string> argv{zorvik::testing::bin_path("zorvik-launcher").string(), "--client", "p"};
  zorvik::testing::BackgroundProcess run({.args = argv,
                                          .env = {{"ZORVIK_ROOT", root_.path().string()}},
                                          .out = out_ / "launcher.out",
                                          .err = out_ / "launcher.err"});
  std::this_thread::sleep_for(2s);  // the other holder's work
  EXPECT_TRUE(run.running()) << run.err();
  ASSERT_TRUE(holder->exec("COMMIT"));
  ASSERT_EQ(run.wait_exit(60s), 0) << run.err();
  EXPECT_EQ(ran("b", "env"), "1|1\n");
  EXPECT_EQ(row().boot_attempts, 1);
}

TEST_F(LauncherTest, AMissingSlotBinaryFailsAfterTheCountIsStored) {
  pending_row("b", 0);
  fs::remove(root_ / "slots/b/zorvik-agent");
  const auto exit = launch({"--client", "p"});
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.err, "Error: slot binary missing: " + (root_ / "slots/b/zorvik-agent").string() + "\n");
  EXPECT_EQ(row().boot_attempts, 1);
}

// Bad databases end the pass before anything is written.
TEST_F(LauncherTest, RefusesABadDatabaseChangingNothing) {
  const std::string missing =
      "Error: state.db not found at " + db().string() + " (zorvik root " + root_.path().string() + ")\n";
  struct Case {
    const char* name;
    std::optional<std::string> sql;  // none: no database at all
    std::string err;
  };
  const Case cases[] = {
      {"no database", std::nullopt, missing},
      {"no row", "SELECT 1", "Error: agent_slots row missing — run zorvik-agent once to seed\n"},
      {"count of the wrong kind",
       "INSERT INTO agent_slots VALUES (1, 'a', '1', 'b', '2', NULL, 'many', 't', 'd', NULL, NULL, NULL, NULL, NULL, "
       "NULL)",
       "Error: load agent_slots\n\nCaused by:\n    Invalid column type Text at index: 5, name: boot_attempts\n"},
      {"slot of the wrong kind",
       "INSERT INTO agent_slots VALUES (1, X'61', '1', NULL, NULL, NULL, 0, 't', 'd', NULL, NULL, NULL, NULL, NULL, "
       "NULL)",
       "Error: load agent_slots\n\nCaused by:\n    Invalid column type Blob at index: 0, name: active_slot\n"},
      {"count beyond 32 bits",
       "INSERT INTO agent_slots VALUES (1, 'a', '1', 'b', '2', NULL, 4294967296, 't', 'd', NULL, NULL, NULL, NULL, "
       "NULL, NULL)",
       "Error: load agent_slots\n\nCaused by:\n    Integer 4294967296 out of range at index 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    fs::remove(root_ / "slots/current");
    fs::create_directory_symlink("b", root_ / "slots/current");
    if (c.sql) store_db(*c.sql);
    const auto before = read_all(db());
    const auto exit = launch({"--client", "p"});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err, c.err);
    EXPECT_EQ(fs::exists(db()), c.sql.has_value());
    EXPECT_EQ(read_all(db()), before);
    EXPECT_EQ(current(), "b");
    EXPECT_FALSE(fs::exists(root_ / "slots/a/ran.pid"));
    EXPECT_FALSE(fs::exists(root_ / "slots/b/ran.pid"));
  }
}

// A slot name becomes a path under slots/: a row naming anything else is
// refused as a whole, before anything is written or started.
TEST_F(LauncherTest, ASlotNameOtherThanAOrBIsRefusedAndNothingElsewhereRuns) {
  // Where "../escape" leads from the slots folder, a program that would run.
  const auto escape = root_.write("escape/zorvik-agent", kFakeAgent);
  fs::permissions(escape, fs::perms(0755));
  struct Case {
    std::string active;
    std::optional<std::string> pending;
    std::int64_t attempts;
    std::string name;  // the one refused
  };
  const Case cases[] = {
      {"../escape", std::nullopt, 0, "../escape"},
      {"a", "../escape", 0, "../escape"},
      {"a", "../../escape", 1, "../../escape"},
      {"../escape", "b", 0, "../escape"},
      {"a", "", 0, ""},
      {"A", std::nullopt, 0, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active + " / " + c.pending.value_or("NULL"));
    fs::remove(db());
    fs::remove(root_ / "slots/current");
    fs::create_directory_symlink("b", root_ / "slots/current");
    pending_row(c.pending, c.attempts, "NULL", c.active);
    const auto before = read_all(db());
    const auto exit = launch({"--client", "p"});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err, "Error: slot must be 'a' or 'b', got " + c.name + "\n");
    EXPECT_EQ(read_all(db()), before);
    EXPECT_EQ(current(), "b");
    for (const auto& ran : {root_ / "slots/a/ran.pid", root_ / "slots/b/ran.pid", root_ / "escape/ran.pid"})
      EXPECT_FALSE(fs::exists(ran)) << ran;
  }
}

// A negative count is a used-up one: the pending slot reverts at once
// instead of being tried for about 2^31 boots.
TEST_F(LauncherTest, ANegativeBootCountRevertsThePendingSlot) {
  struct Case {
    std::string pending;
    std::int64_t attempts;
  };
  const Case cases[] = {{"b", -1}, {"b", -2147483648LL}, {"a", -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending + " " + std::to_string(c.attempts));
    fs::remove(db());
    fs::remove(root_ / "slots/a/ran.env");
    fs::remove(root_ / "slots/b/ran.env");
    fs::remove(root_ / "slots/current");
    fs::create_directory_symlink("b", root_ / "slots/current");
    pending_row(c.pending, c.attempts);
    const auto exit = launch({"--client", "p"});
    ASSERT_EQ(exit.status, 0) << exit.err;
    EXPECT_EQ(ran("a", "env"), "1|unset\n");
    EXPECT_FALSE(fs::exists(root_ / "slots/b/ran.env"));
    const Row after = row();
    EXPECT_EQ(after.pending_slot, std::nullopt);
    EXPECT_EQ(after.pending_version, std::nullopt);
    EXPECT_EQ(after.boot_attempts, 0);
    EXPECT_EQ(current(), "a");
  }
}

TEST(FailureReport, NumbersCausesOnlyWhenThereAreSeveral) {
  EXPECT_EQ(failure_report(zorvik::Error("plain")), "Error: plain\n");
  EXPECT_EQ(failure_report(zorvik::Error::from_errno("exec slot binary", ENOENT)),
            "Error: exec slot binary\n\nCaused by:\n    No such file or directory\n");
  EXPECT_EQ(failure_report(zorvik::Error::from_errno("open x", EACCES).context("open state.db")),
            "Error: open state.db\n\nCaused by:\n    0: open x\n    1: Permission denied\n");
}

}  // namespace
}  // namespace zorvik_launcher
