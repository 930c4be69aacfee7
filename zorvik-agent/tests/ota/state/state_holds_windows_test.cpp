#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

class HoldsWindows : public StateStoreTest {
 protected:
  HoldStateRow hold(const std::string& name, const std::string& started,
                    std::optional<std::string> ended = std::nullopt) {
    return {"dep", "c", name, "s", started, 24, "fail", ended.has_value(), std::move(ended)};
  }
  std::string text(const std::string& sql) {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    EXPECT_TRUE(*stmt.step());
    return *stmt.column<std::string>(0);
  }
};

std::chrono::system_clock::time_point at(const char* t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*zorvik::parse_rfc3339(t));
}

}  // namespace

TEST_F(HoldsWindows, HoldUpsertReplacesAndReleaseHappensOnce) {
  ASSERT_TRUE(store_->upsert_hold_state(hold("h", "2026-01-01T10:00:00Z")));
  auto changed = hold("h", "2026-01-01T11:00:00Z");
  changed.step_id = "s2";
  ASSERT_TRUE(store_->upsert_hold_state(changed));
  EXPECT_EQ(**store_->get_hold_state("dep", "h"), changed);
  EXPECT_EQ(store_->list_hold_states("dep")->size(), 1u);

  EXPECT_TRUE(*store_->apply_hold_release("dep", "h"));
  auto first_end = (*store_->get_hold_state("dep", "h"))->ended_at;
  ASSERT_TRUE(first_end);
  EXPECT_TRUE(zorvik::parse_rfc3339(*first_end));
  EXPECT_FALSE(*store_->apply_hold_release("dep", "h"));
  EXPECT_EQ((*store_->get_hold_state("dep", "h"))->ended_at, first_end);
  EXPECT_FALSE(*store_->apply_hold_release("dep", "unknown"));

  ASSERT_TRUE(store_->clear_hold_state("dep", "h"));
  ASSERT_TRUE(store_->clear_hold_state("dep", "h"));
  EXPECT_EQ(*store_->get_hold_state("dep", "h"), std::nullopt);
}

TEST_F(HoldsWindows, HeldIntervalsRunToTheirEndOrToNow) {
  ASSERT_TRUE(store_->upsert_hold_state(hold("closed", "2026-01-01T10:00:00Z", "2026-01-01T10:30:00Z")));
  ASSERT_TRUE(store_->upsert_hold_state(hold("open", "2026-01-01T12:00:00+02:00")));
  ASSERT_TRUE(store_->upsert_hold_state(hold("bad-end", "2026-01-01T11:00:00Z", "yesterday")));
  ASSERT_TRUE(store_->upsert_hold_state(hold("bad-start", "soon", "2026-01-01T10:30:00Z")));
  ASSERT_TRUE(store_->upsert_hold_state(hold("empty", "2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z")));
  ASSERT_TRUE(store_->upsert_hold_state(hold("future", "2999-01-01T10:00:00Z")));
  auto before = std::chrono::system_clock::now();
  auto ranges = *store_->list_held_exempt_ranges("dep");
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(ranges.size(), 3u);
  std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.start < b.start; });
  EXPECT_EQ(ranges[0], (HeldInterval{at("2026-01-01T10:00:00Z"), at("2026-01-01T10:30:00Z")}));
  EXPECT_EQ(ranges[1].start, at("2026-01-01T10:00:00Z"));  // 12:00+02:00
  EXPECT_EQ(ranges[2].start, at("2026-01-01T11:00:00Z"));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_GE(ranges[i].end, before - std::chrono::seconds(1));
    EXPECT_LE(ranges[i].end, after);
  }
}

TEST_F(HoldsWindows, WindowSetIsReplacedWholeWithSortedDays) {
  EXPECT_EQ(*store_->load_window_meta(), std::nullopt);
  WindowSet set{"rev-1",
                "2026-01-01T00:00:00Z",
                {{"c", "UTC", {5, 1, 3, 1}, "02:00", 60},
                 {"a", "Europe/Berlin", {}, "03:00", 30},
                 {"b", "UTC", {7}, "04:00", 15}}};
  ASSERT_TRUE(store_->replace_window_set(set));
  EXPECT_EQ(text("SELECT days_of_week_json FROM ota_windows WHERE window_id = 'c'"), "[1,1,3,5]");
  auto windows = *store_->list_windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].window_id, "a");
  EXPECT_EQ(windows[1].window_id, "b");
  EXPECT_EQ(windows[2], (MaintenanceWindowRow{"c", "UTC", {1, 1, 3, 5}, "02:00", 60}));
  EXPECT_EQ(**store_->load_window_meta(), (WindowMeta{"rev-1", "2026-01-01T00:00:00Z"}));

  ASSERT_TRUE(store_->replace_window_set({"rev-2", "later", {}}));
  EXPECT_TRUE(store_->list_windows()->empty());
  EXPECT_EQ(**store_->load_window_meta(), (WindowMeta{"rev-2", "later"}));
}

TEST_F(HoldsWindows, FailedWindowSetKeepsThePreviousSetAndRevision) {
  ASSERT_TRUE(store_->replace_window_set({"rev-1", "t1", {{"a", "UTC", {1}, "02:00", 60}}}));
  WindowSet dup{"rev-2", "t2", {{"x", "UTC", {1}, "02:00", 60}, {"x", "UTC", {2}, "03:00", 60}}};
  EXPECT_FALSE(store_->replace_window_set(dup));
  auto windows = *store_->list_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].window_id, "a");
  EXPECT_EQ((*store_->load_window_meta())->windows_rev, "rev-1");
}

TEST_F(HoldsWindows, UnreadableDaysReadAsNone) {
  ASSERT_TRUE(store_->replace_window_set({"r", "t", {{"a", "UTC", {1}, "02:00", 60}}}));
  for (const char* bad : {"'not json'", "'[1,\"2\"]'", "'[1, 99999999999]'", "'{}'"}) {
    ASSERT_TRUE(store_->with_tx([&](zorvik::sqlite::Database& db) {
      return db.exec(std::string("UPDATE ota_windows SET days_of_week_json = ") + bad);
    }));
    EXPECT_TRUE((*store_->list_windows())[0].days_of_week.empty()) << bad;
  }
}

TEST_F(HoldsWindows, RetentionSettingsRoundTrip) {
  EXPECT_EQ(*store_->load_retention_meta(), std::nullopt);
  ASSERT_TRUE(store_->replace_retention_set({"r1", "t1", 3}));
  ASSERT_TRUE(store_->replace_retention_set({"r2", "t2", 5}));
  EXPECT_EQ(**store_->load_retention_meta(), (RetentionSetMeta{"r2", "t2", 5}));
  ASSERT_TRUE(store_->with_tx(
      [](zorvik::sqlite::Database& db) { return db.exec("UPDATE ota_retention_meta SET keep_per_provides = NULL"); }));
  auto r = store_->load_retention_meta();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load ota retention meta");
}
