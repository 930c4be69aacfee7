#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

class ModuleCache : public StateStoreTest {
 protected:
  void stamp(const std::string& name, int version, const std::string& at) {
    ASSERT_TRUE(store_->with_tx([&](zorvik::sqlite::Database& db) {
      return db.exec("UPDATE ota_module_cache SET last_used_at = '" + at + "' WHERE name = '" + name +
                     "' AND version = " + std::to_string(version));
    }));
  }
};

}  // namespace

TEST_F(ModuleCache, EntriesUpsertAndTotal) {
  EXPECT_EQ(*store_->module_cache_total_bytes(), 0);
  ASSERT_TRUE(store_->upsert_module_cache_entry("m", 1, "/c/m1", "aa", 100));
  ASSERT_TRUE(store_->upsert_module_cache_entry("m", 1, "/c/m1b", "bb", 150));
  ASSERT_TRUE(store_->upsert_module_cache_entry("n", 2, "/c/n2", "cc", 50));
  EXPECT_EQ(**store_->get_module_cache_entry("m", 1), (ModuleCacheEntry{"/c/m1b", "bb", 150}));
  EXPECT_EQ(*store_->get_module_cache_entry("m", 9), std::nullopt);
  EXPECT_EQ(*store_->module_cache_total_bytes(), 200);
  EXPECT_EQ(*store_->list_module_cache_entries(), (std::vector<ModuleKey>{{"m", 1}, {"n", 2}}));

  ASSERT_TRUE(store_->delete_module_cache_entry("m", 1));
  EXPECT_EQ(*store_->module_cache_total_bytes(), 50);
}

TEST_F(ModuleCache, LruOrderFollowsTheStoredTimeText) {
  ASSERT_TRUE(store_->upsert_module_cache_entry("whole", 1, "/p", "s", 1));
  ASSERT_TRUE(store_->upsert_module_cache_entry("fraction", 1, "/p", "s", 2));
  ASSERT_TRUE(store_->upsert_module_cache_entry("older", 1, "/p", "s", 3));
  stamp("whole", 1, "2026-01-01T10:00:00Z");
  stamp("fraction", 1, "2026-01-01T10:00:00.5Z");
  stamp("older", 1, "2026-01-01T09:00:00Z");
  auto lru = *store_->list_module_cache_lru();
  ASSERT_EQ(lru.size(), 3u);
  EXPECT_EQ(lru[0], (ModuleLruRow{"older", 1, 3}));
  EXPECT_EQ(lru[1].name, "fraction");
  EXPECT_EQ(lru[2].name, "whole");

  // Touching the oldest makes it the most recently used; an unknown version is no error.
  ASSERT_TRUE(store_->touch_module_cache_entry("older", 1));
  ASSERT_TRUE(store_->touch_module_cache_entry("older", 42));
  EXPECT_EQ(store_->list_module_cache_lru()->back().name, "older");
}

TEST_F(ModuleCache, PinsAreIndependentOfTheCache) {
  EXPECT_FALSE(*store_->is_module_version_pinned("m", 1));
  ASSERT_TRUE(store_->pin_module_version("dep-1", "m", 1));
  ASSERT_TRUE(store_->pin_module_version("dep-1", "m", 1));
  ASSERT_TRUE(store_->pin_module_version("dep-2", "m", 1));
  EXPECT_TRUE(*store_->is_module_version_pinned("m", 1));
  EXPECT_FALSE(*store_->is_module_version_pinned("m", 2));
  auto db = connect();
  auto stmt = *db.prepare("SELECT COUNT(*) FROM ota_module_pins");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column<std::int64_t>(0), 2);
}
