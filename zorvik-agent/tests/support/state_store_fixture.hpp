#pragma once
// A fresh state.db in a temporary folder, opened as the agent opens it, for
// the tests of the state store.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/sqlite.hpp"
#include "inventory/store/inventory_store.hpp"
#include "ota/state/state_store.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::ota::state::testing {

// Opens (creating and migrating) the store at `path`; null after a failure,
// which the test has already been told about.
inline std::shared_ptr<OtaStateStore> open_store(const std::filesystem::path& path) {
  auto s = OtaStateStore::open(path);
  EXPECT_TRUE(s) << s.error().render();
  return s ? *s : nullptr;
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OtaStateStore::open(db_path());
    ASSERT_TRUE(s) << s.error().render();
    store_ = *s;
    inventory_ = std::make_shared<zorvik_agent::inventory::store::InventoryStore>(store_->outbox());
  }

  std::filesystem::path db_path() const { return dir_ / "state.db"; }
  // A second connection to the file, as another process would have.
  zorvik::sqlite::Database connect() const { return *zorvik::sqlite::Database::open(db_path()); }
  // The integer in the first column of the first row `sql` returns.
  std::int64_t number(const std::string& sql) const {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    EXPECT_TRUE(*stmt.step());
    return *stmt.column<std::int64_t>(0);
  }

 private:
  zorvik::testing::TempDir dir_;  // outlives the store

 protected:
  std::shared_ptr<OtaStateStore> store_;
  // The inventory's tables in the same file, over the same outbox.
  std::shared_ptr<zorvik_agent::inventory::store::InventoryStore> inventory_;
};

}  // namespace zorvik_agent::ota::state::testing
