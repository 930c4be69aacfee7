// The slot row of state.db through the one API every program uses, on the
// seed image the helper ships (the table as the agent's schema version 3
// makes it).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "platform/agent_slots_row.hpp"
#include "testing/env.hpp"

namespace zorvik_core::platform::agent_slots {
namespace {

namespace sql = zorvik::sqlite;
using zorvik::testing::TempDir;

class SlotRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_seed_image(path_));
    auto db = sql::Database::open(path_, {.create = false});
    ASSERT_TRUE(db) << db.error().render();
    db_ = std::move(*db);
  }

  std::string updated_at() {
    auto q = db_.prepare("SELECT updated_at FROM agent_slots WHERE id = 1");
    EXPECT_TRUE(q && *q->step());
    return *q->column<std::string>(0);
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "state.db";
  sql::Database db_;
};

TEST_F(SlotRowTest, TheSeedHoldsSlotAWithNothingPending) {
  const AgentSlotsState state{"a", "0.0.0", std::nullopt, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(**load_slots_state(db_), state);
  AgentSlotsRow row;
  row.active_slot = "a";
  row.active_version = "0.0.0";
  row.device_id = "pending";
  row.updated_at = "2026-08-23T00:00:00Z";
  EXPECT_EQ(**load_agent_slots(db_), row);
  EXPECT_EQ(*db_.user_version(), 0);

  // A second image is never made over a file.
  auto again = write_seed_image(path_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "seed image " + path_.string() + " exists already");

  ASSERT_TRUE(db_.exec("DELETE FROM agent_slots"));
  EXPECT_EQ(*load_slots_state(db_), std::nullopt);
  EXPECT_EQ(*load_agent_slots(db_), std::nullopt);
}

TEST_F(SlotRowTest, UpsertWritesTheWholeRowAndTheTrialWriteOnlyItsColumns) {
  AgentSlotsRow row{"b", "2.0.0", "a", "3.0.0", "2026-09-01T00:00:00Z", 2, "dev-1", "proj", std::nullopt, "t0"};
  ASSERT_TRUE(upsert_agent_slots(db_, row));
  EXPECT_EQ(**load_agent_slots(db_), row);

  // The launcher's write leaves the active columns and the tenant as they are.
  const AgentSlotsState trial{"ignored", "ignored", std::nullopt, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE(persist_agent_slots(db_, trial, *zorvik::parse_rfc3339("2026-09-01T12:00:00Z")));
  AgentSlotsRow after{"b", "2.0.0", std::nullopt, std::nullopt, std::nullopt,
                      0,   "dev-1", "proj",       std::nullopt, "2026-09-01T12:00:00Z"};
  EXPECT_EQ(**load_agent_slots(db_), after);
}

TEST_F(SlotRowTest, UpdatedAtCarriesAFractionOnlyWhenThereIsOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-09-01T12:00:00Z", "2026-09-01T12:00:00Z"},
      {"2026-09-01T12:00:00.500Z", "2026-09-01T12:00:00.5Z"},
      {"2026-09-01T12:00:00.123456789Z", "2026-09-01T12:00:00.123456789Z"},
  };
  for (const auto& [now, stored] : cases) {
    ASSERT_TRUE(persist_agent_slots(db_, {"a", "1.0.0", "b", "2.0.0", std::nullopt, 1}, *zorvik::parse_rfc3339(now)));
    EXPECT_EQ(updated_at(), stored);
  }
}

// Both reads name a bad column by its index among the slot record's columns.
TEST_F(SlotRowTest, AColumnOfTheWrongKindFailsBothReadsAlike) {
  struct Case {
    const char* name;
    const char* set;
    std::string cause;
  };
  const Case cases[] = {
      {"count as text", "boot_attempts = 'many'", "Invalid column type Text at index: 5, name: boot_attempts"},
      {"slot as blob", "active_slot = X'61'", "Invalid column type Blob at index: 0, name: active_slot"},
      {"count beyond 32 bits", "boot_attempts = 4294967296", "Integer 4294967296 out of range at index 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.exec("UPDATE agent_slots SET active_slot = 'a', boot_attempts = 0"));
    ASSERT_TRUE(db_.exec(std::string("UPDATE agent_slots SET ") + c.set));
    auto state = load_slots_state(db_);
    auto row = load_agent_slots(db_);
    ASSERT_FALSE(state);
    ASSERT_FALSE(row);
    for (const auto& e : {state.error(), row.error()}) {
      EXPECT_EQ(e.message(), "load agent_slots");
      EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
    }
  }
}

}  // namespace
}  // namespace zorvik_core::platform::agent_slots
