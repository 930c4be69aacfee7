// The inventory's rows in a state.db from an older agent, read back through
// the inventory's store once the file is migrated.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/sqlite.hpp"
#include "inventory/store/inventory_store.hpp"
#include "outbox/outbox.hpp"
#include "store/migrations.hpp"
#include "support/state_db_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::inventory::store;
using zorvik::testing::TempDir;
using zorvik_agent::store::migrate_state_db;

TEST(StateMigration, SoftwareRowsSurviveTheKeyRebuilds) {
  TempDir dir;
  auto path = dir / "state.db";
  {
    auto db = zorvik::sqlite::Database::open(path, {.busy_timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(db) << db.error().render();
    ASSERT_TRUE(migrate_state_db(*db, 6));
    ASSERT_TRUE(
        db->exec("INSERT INTO sw_inventory (kind, source, name, version, arch, collected_at, device_id) VALUES "
                 "('application', 'apps', 'Editor', '1.0', 'arm64', 't', 'dev'), ('os_package', 'pkg', 'lib', '', '', "
                 "'t', 'dev')"));
  }
  auto database = zorvik_agent::testing::open_state_db(path);
  ASSERT_TRUE(database);
  auto rows = *InventoryStore(std::make_shared<zorvik_agent::outbox::Outbox>(database))
                   .list_rows<zorvik_agent::inventory::store::InventoryRow>();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Editor");
  EXPECT_EQ(rows[0].version, "1.0");
  EXPECT_EQ(rows[0].scope, "machine");
  EXPECT_EQ(rows[0].scope_id, "");
  EXPECT_FALSE(rows[0].superseded);
  EXPECT_EQ(rows[1].name, "lib");
}
