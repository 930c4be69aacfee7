// The single-image update: its progress and slot records as JSON, and its
// rollbacks run through the real process runner against the firmware-tool
// stand-ins (which leave their traces in a stand-in state folder) or, for
// failures, against fake tools from the host tools table.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/self_update/legacy_state.hpp"
#include "ota/self_update/legacy_store.hpp"
#include "ota/self_update/rollback.hpp"
#include "platform/linux/host_tools.hpp"
#include "store/database.hpp"
#include "testing/env.hpp"
#include "testing/fake_tools.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::ota::self_update::install {
namespace {

namespace fs = std::filesystem;
namespace host_tools = zorvik_core::platform::host_tools;
using namespace std::chrono_literals;
using zorvik::testing::must;

const std::string kAllStates =
    "expected one of `idle`, `downloading`, `verifying`, `installing`, `waiting_for_commit`, `rolling_back`";

zorvik::SystemTime at(const char* text) {
  return must(zorvik::parse_rfc3339(text));
}

// ---- records ----------------------------------------------------------------

TEST(LegacyRecords, WriteCompactJsonInMemberOrder) {
  const auto t = at("2026-01-02T03:04:05Z");
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      // An empty local path is left out.
      {UpdateProgress{UpdateState::installing, "firmware", "1.2.0", "", t}.to_json(),
       R"({"state":"installing","kind":"firmware","version":"1.2.0","started_at":"2026-01-02T03:04:05Z"})"},
      {UpdateProgress{UpdateState::downloading, "firmware", "1.2.0", "/var/img", t}.to_json(),
       R"({"state":"downloading","kind":"firmware","version":"1.2.0","local_path":"/var/img",)"
       R"("started_at":"2026-01-02T03:04:05Z"})"},
      {SlotState::make("a", "5.0.8").to_json(),
       R"({"active_slot":"a","slot_a":{"version":"5.0.8","path":"","healthy":true,"committed":true},)"
       R"("slot_b":{"version":"","path":"","healthy":false,"committed":false}})"},
      // Slot A holds the version whichever slot is active.
      {SlotState::make("b", "5.0.8").to_json(),
       R"({"active_slot":"b","slot_a":{"version":"5.0.8","path":"","healthy":true,"committed":true},)"
       R"("slot_b":{"version":"","path":"","healthy":false,"committed":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);

  // Every state under its own name, and back.
  const std::pair<UpdateState, const char*> names[] = {
      {UpdateState::idle, "idle"},
      {UpdateState::downloading, "downloading"},
      {UpdateState::verifying, "verifying"},
      {UpdateState::installing, "installing"},
      {UpdateState::waiting_for_commit, "waiting_for_commit"},
      {UpdateState::rolling_back, "rolling_back"},
  };
  for (const auto& [state, name] : names) {
    const UpdateProgress p{state, "firmware", "2.0.0", "/var/img", at("2026-03-04T05:06:07.25Z")};
    const std::string json = p.to_json();
    EXPECT_NE(json.find(std::string(R"("state":")") + name + "\""), std::string::npos) << json;
    EXPECT_EQ(must(UpdateProgress::from_json(json)), p) << json;
  }
  const SlotState slots{"b", {"1.0.0", "/img/a", true, true}, {"1.1.0", "/img/b", false, true}};
  EXPECT_EQ(must(SlotState::from_json(slots.to_json())), slots);
}

TEST(LegacyRecords, ReadProgress) {
  const std::string stamp = R"("started_at":"2026-01-02T03:04:05Z")";
  struct Case {
    std::string json;
    std::string error;  // what the message starts with; empty: read
    UpdateState state = UpdateState::installing;
  };
  const Case cases[] = {
      {R"({"state":"installing","kind":"firmware","version":"1.2.0",)" + stamp + "}", ""},
      {R"({"started_at":"2026-01-02T03:04:05Z","extra":[1],"version":"1.2.0","kind":"firmware","state":"idle"})", "",
       UpdateState::idle},
      {R"({"state":{"rolling_back":null},"kind":"firmware","version":"1.2.0",)" + stamp + "}", "",
       UpdateState::rolling_back},
      {R"({"state":"installing","version":"1.2.0",)" + stamp + "}", "missing field `kind`"},
      {R"({"state":"installing","kind":"firmware",)" + stamp + "}", "missing field `version`"},
      {R"({"state":"installing","kind":"firmware","version":"1.2.0"})", "missing field `started_at`"},
      {R"({"kind":"firmware","version":"1.2.0",)" + stamp + "}", "missing field `state`"},
      {R"({"state":"paused","kind":"firmware","version":"1.2.0",)" + stamp + "}",
       "unknown variant `paused`, " + kAllStates},
      {R"({"state":"Idle","kind":"firmware","version":"1.2.0",)" + stamp + "}",
       "unknown variant `Idle`, " + kAllStates},
      {R"({"state":{"paused":null},"kind":"firmware","version":"1.2.0",)" + stamp + "}",
       "unknown variant `paused`, " + kAllStates},
      {R"({"state":{"idle":1},"kind":"firmware","version":"1.2.0",)" + stamp + "}", "invalid type"},
      {R"({"state":{"idle":null,"installing":null},"kind":"firmware","version":"1.2.0",)" + stamp + "}",
       "expected exactly one variant"},
      {R"({"state":3,"kind":"firmware","version":"1.2.0",)" + stamp + "}", "invalid type"},
      {R"({"state":"idle","kind":"firmware","version":"1.2.0","started_at":"yesterday"})", "invalid `started_at`"},
      {R"({"state":"idle","kind":"firmware","version":"1.2.0","local_path":null,)" + stamp + "}", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = UpdateProgress::from_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().render();
      EXPECT_EQ(read->state, c.state) << c.json;
      EXPECT_EQ(read->kind, "firmware");
      EXPECT_EQ(read->version, "1.2.0");
      EXPECT_EQ(read->local_path, "") << c.json;
      EXPECT_EQ(read->started_at, at("2026-01-02T03:04:05Z"));
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().render().rfind(c.error, 0), 0u) << c.json << ": " << read.error().render();
    }
  }
}

TEST(LegacyRecords, ReadSlotState) {
  struct Case {
    std::string json;
    std::optional<SlotState> expected;  // none: refused with `error`
    std::string error{};
  };
  const Case cases[] = {
      // Missing slot members read as empty and false.
      {R"({"active_slot":"b","slot_a":{},"slot_b":{"version":"1.2.0"}})",
       SlotState{"b", {"", "", false, false}, {"1.2.0", "", false, false}}},
      {R"({"slot_b":{"committed":true,"note":"x"},"active_slot":"a","other":1,)"
       R"("slot_a":{"version":"1.0.0","path":"/img","healthy":true}})",
       SlotState{"a", {"1.0.0", "/img", true, false}, {"", "", false, true}}},
      {R"({"active_slot":"a","slot_a":{}})", std::nullopt, "missing field `slot_b`"},
      {R"({"slot_a":{},"slot_b":{}})", std::nullopt, "missing field `active_slot`"},
      {R"({"active_slot":"a","slot_a":{"healthy":"yes"},"slot_b":{}})", std::nullopt, "invalid type"},
      {R"({"active_slot":"a","slot_a":{},"slot_b":{},"slot_b":{}})", std::nullopt, "duplicate field `slot_b`"},
      {R"("a")", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = SlotState::from_json(c.json);
    if (c.expected) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().render();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().render().rfind(c.error, 0), 0u) << c.json << ": " << read.error().render();
    }
  }
}

// ---- running the firmware tools ------------------------------------------------

// The firmware tools as the host tools table finds them: the build's
// stand-ins, keeping their state in a fresh folder.
class FirmwareTools : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZORVIK_STANDIN_STATE_DIR", state_.path().string());
    host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("switch-boot-slot").parent_path());
  }
  void TearDown() override { host_tools::set_stand_in_dir_for_test(std::nullopt); }

  // The slot the switch stand-in last recorded; none when it never ran.
  std::optional<std::string> boot_slot() const {
    auto text = zorvik::read_file(state_ / "boot-slot");
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  std::optional<std::string> installed_image() const {
    auto text = zorvik::read_file(state_ / "firmware/image");
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  // The records in a fresh state.db, holding `previous_image` when given.
  LegacyUpdateStore records_holding(const std::optional<std::string>& previous_image) {
    dbs_.emplace_back();
    LegacyUpdateStore records(must(zorvik_agent::store::Database::open(dbs_.back() / "state.db")));
    if (previous_image) {
      EXPECT_TRUE(records.save(LegacyRecord::previous_image, *previous_image));
    }
    return records;
  }

  process::CommandProcessRunner runner_;
  zorvik::testing::TempDir state_;
  zorvik::testing::ScopedEnv env_;
  std::list<zorvik::testing::TempDir> dbs_;
};

TEST(FirmwareToolTable, AbsolutePathsAndAnHourEach) {
  for (const char* name : {"switch-boot-slot", "install-firmware"}) {
    const auto tool = host_tools::tool(name);
    EXPECT_TRUE(tool.path.is_absolute()) << name;
    EXPECT_EQ(tool.path.filename(), name);
    EXPECT_EQ(tool.limit, 3600s) << name;
  }
}

TEST_F(FirmwareTools, ExecCheckedMapsTheOutcome) {
  zorvik::testing::FakeTools fakes;
  fakes.add("tool", R"(printf 'out text'; [ -n "$ERR" ] && printf "$ERR" >&2; exit "$CODE")");
  struct Case {
    const char* code;
    const char* err;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"0", "warned", ""},
      {"3", "bad slot", "flash: bad slot"},           // standard error first
      {"3", "bad\\nslot\\r\\n", "flash: bad\nslot"},  // without its last line break
      {"3", "", "flash: out text"},                   // else standard output
      {"255", "", "flash: out text"},
  };
  const std::string tool = (fakes.path() / "tool").string();
  for (const auto& c : cases) {
    env_.set("CODE", c.code).set("ERR", c.err);
    auto done = exec_checked(runner_, tool, {}, "flash");
    EXPECT_EQ(done ? std::string() : done.error().render(), c.expected) << c.code << " " << c.err;
  }

  fakes.add("slow", "exec sleep 30");
  auto slow = exec_checked(runner_, (fakes.path() / "slow").string(), {}, "flash", 100ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().render(), "flash: timed out");

  // A program that cannot start: the runner's error under the context.
  auto missing = exec_checked(runner_, (fakes.path() / "absent").string(), {}, "flash");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "flash");
  EXPECT_EQ(missing.error().render().rfind("flash: spawn " + (fakes.path() / "absent").string(), 0), 0u)
      << missing.error().render();
}

TEST_F(FirmwareTools, RollbackAbBootsTheOtherSlot) {
  struct Case {
    std::string active;
    std::string target;
  };
  for (const Case& c : {Case{"a", "b"}, Case{"b", "a"}, Case{"x", "a"}, Case{"", "a"}}) {
    fs::remove(state_ / "boot-slot");
    SlotState slots{c.active, {"1.1.0", "/img/a", true, true}, {"1.2.0", "/img/b", true, false}};
    const std::string restored = c.target == "a" ? "1.1.0" : "1.2.0";
    std::string current = "2.0.0";
    auto done = rollback_ab(runner_, current, slots);
    ASSERT_TRUE(done) << c.active << ": " << done.error().render();
    EXPECT_EQ(*done, restored);
    EXPECT_EQ(boot_slot(), c.target + "\n") << c.active;  // the stand-in accepts only "--slot a|b"
    EXPECT_EQ(slots.active_slot, c.target);
    EXPECT_EQ(current, restored);
    // Nothing else of the record moves.
    EXPECT_EQ(slots.slot_a, (SlotInfo{"1.1.0", "/img/a", true, true}));
    EXPECT_EQ(slots.slot_b, (SlotInfo{"1.2.0", "/img/b", true, false}));
  }
}

TEST_F(FirmwareTools, RollbackAbFailureChangesNothing) {
  const SlotState before{"a", {"1.1.0", "", true, true}, {"1.2.0", "", true, true}};

  // The target slot has nothing to return to: no tool runs.
  SlotState empty_b{"a", {"1.1.0", "", true, true}, {}};
  std::string current = "1.1.0";
  auto nothing = rollback_ab(runner_, current, empty_b);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().render(), "no previous version available");
  EXPECT_EQ(boot_slot(), std::nullopt);
  EXPECT_EQ(empty_b, (SlotState{"a", {"1.1.0", "", true, true}, {}}));
  EXPECT_EQ(current, "1.1.0");

  // The table's switch fails; one on the search path that would succeed is
  // never the one started.
  zorvik::testing::TempDir on_path;
  ASSERT_TRUE(zorvik::write_file_atomic(on_path / "switch-boot-slot", "#!/bin/sh\nexit 0\n", 0755));
  env_.set("PATH", on_path.path().string() + ":/usr/bin:/bin");
  zorvik::testing::FakeTools fakes;
  struct Case {
    std::string body;  // of the table's switch-boot-slot; empty: no such program
    std::string error;
  };
  const Case cases[] = {
      {R"(echo "refused $*" >&2; exit 1)", "rollback boot switch from slot a: refused --slot b"},
      {R"(printf 'slot b unbootable'; exit 4)", "rollback boot switch from slot a: slot b unbootable"},
      {"", "rollback boot switch from slot a: spawn " + (fakes.path() / "switch-boot-slot").string()},
  };
  for (const auto& c : cases) {
    if (c.body.empty())
      fs::remove(fakes.path() / "switch-boot-slot");
    else
      fakes.add("switch-boot-slot", c.body);
    SlotState slots = before;
    current = "1.1.0";
    auto failed = rollback_ab(runner_, current, slots);
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error().render().rfind(c.error, 0), 0u) << failed.error().render();
    EXPECT_EQ(slots, before) << c.body;
    EXPECT_EQ(current, "1.1.0") << c.body;
  }
}

TEST_F(FirmwareTools, RollbackSingleReinstallsThePreviousImage) {
  const fs::path image = state_.write("images/1.1.0.img", "firmware 1.1.0");
  struct Case {
    std::optional<std::string> record;  // the previous-image record
    std::string error;                  // empty: restored 1.1.0 with `path`
    std::string path{};
  };
  const Case cases[] = {
      {std::nullopt, "no previous version available"},
      {"not json", "no previous version available"},
      {R"(["1.1.0","/img"])", "no previous version available"},
      {R"({"version":110,"path":"/img"})", "no previous version available"},
      {R"({"version":"","path":"/img"})", "no previous version available"},
      {R"({"path":"/img"})", "no previous version available"},
      // No path: nothing to install, the records still move.
      {R"({"version":"1.1.0"})", "", ""},
      {R"({"version":"1.1.0","path":null})", "", ""},
      {R"({"version":"1.1.0","path":")" + image.string() + R"(","size":14})", "", image.string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(state_ / "firmware");
    auto records = records_holding(c.record);
    SlotState slots{"a", {"2.0.0", "/img/2.0.0", true, false}, {}};
    std::string current = "2.0.0";
    auto done = rollback_single(runner_, records, current, slots);
    const std::string label = c.record.value_or("(none)");
    if (!c.error.empty()) {
      ASSERT_FALSE(done) << label;
      EXPECT_EQ(done.error().render(), c.error) << label;
      EXPECT_EQ(current, "2.0.0");
      EXPECT_EQ(slots.slot_a.version, "2.0.0");
      continue;
    }
    ASSERT_TRUE(done) << label << ": " << done.error().render();
    EXPECT_EQ(*done, "1.1.0");
    EXPECT_EQ(current, "1.1.0");
    EXPECT_EQ(slots, (SlotState{"a", {"1.1.0", c.path, true, false}, {}})) << label;
    EXPECT_EQ(installed_image(), c.path.empty() ? std::nullopt : std::optional<std::string>("firmware 1.1.0")) << label;
  }
}

TEST_F(FirmwareTools, RollbackSingleFailureChangesNothing) {
  zorvik::testing::FakeTools fakes;
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"printf 'bad image'; exit 3", "rollback install: /opt/img: bad image"},
      {"echo partial; printf 'flash write failed' >&2; exit 1", "rollback install: /opt/img: flash write failed"},
      {R"(printf "no such image: $1"; exit 2)", "rollback install: /opt/img: no such image: /opt/img"},
  };
  for (const auto& c : cases) {
    fakes.add("install-firmware", c.body);
    auto records = records_holding(R"({"version":"1.1.0","path":"/opt/img"})");
    const SlotState before{"a", {"2.0.0", "/img/2.0.0", true, true}, {}};
    SlotState slots = before;
    std::string current = "2.0.0";
    auto failed = rollback_single(runner_, records, current, slots);
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error().render(), c.error);
    EXPECT_EQ(slots, before);
    EXPECT_EQ(current, "2.0.0");
  }
}

}  // namespace
}  // namespace zorvik_agent::ota::self_update::install
