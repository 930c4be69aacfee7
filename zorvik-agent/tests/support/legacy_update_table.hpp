#pragma once
// state.db as the one build that kept the single-image update's records in
// the file itself left it: the current layout, the table
// `ota_legacy_update` beside it and user_version 35.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "store/database.hpp"
#include "store/legacy_update_file.hpp"
#include "store/migrations.hpp"

namespace zorvik_agent::testing {

// Makes `state_db` (migrated first when it is new) such a file; its row
// holds `records`, and there is no row when they are all empty.
inline void write_legacy_update_table(const std::filesystem::path& state_db,
                                      const zorvik_agent::store::LegacyUpdateRecords& records) {
  {
    auto current = zorvik_agent::store::Database::open(state_db);
    ASSERT_TRUE(current) << current.error().render();
  }
  auto db = zorvik::sqlite::Database::open(state_db, {.busy_timeout = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(db) << db.error().render();
  ASSERT_TRUE(db->exec(R"(CREATE TABLE IF NOT EXISTS ota_legacy_update (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  progress_json TEXT,
  slot_state_json TEXT,
  previous_image_json TEXT,
  updated_at TEXT NOT NULL
))"));
  if (records != zorvik_agent::store::LegacyUpdateRecords{}) {
    auto insert = db->prepare(
        "INSERT INTO ota_legacy_update (id, progress_json, slot_state_json, previous_image_json, updated_at) "
        "VALUES (1, ?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(
        insert->bind_all(records.progress, records.slot_state, records.previous_image, zorvik::rfc3339(zorvik::now())));
    ASSERT_TRUE(insert->step());
  }
  ASSERT_TRUE(db->set_user_version(zorvik_agent::store::kLegacyUpdateTableVersion));
}

}  // namespace zorvik_agent::testing
