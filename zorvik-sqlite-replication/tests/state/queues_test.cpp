#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/sqlite.hpp"
#include "state/state_store.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication::state;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// (work_kind, source_table, topic, payload, reason)
using QuarantineRow = std::tuple<std::string, std::string, std::string, std::string, std::string>;

class Queues : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StateStore::open(path_);
    ASSERT_TRUE(s) << s.error().render();
    store_ = *s;
  }

  std::vector<QuarantineRow> quarantine() const {
    auto db = sqlite::Database::open(path_);
    EXPECT_TRUE(db);
    auto stmt = db->prepare(
        "SELECT work_kind, source_table, topic, payload, reason FROM quarantined_work ORDER BY quarantine_id");
    EXPECT_TRUE(stmt);
    std::vector<QuarantineRow> out;
    while (*stmt->step())
      out.emplace_back(*stmt->column<std::string>(0), *stmt->column<std::string>(1), *stmt->column<std::string>(2),
                       *sqlite::column_blob(*stmt, 3), *stmt->column<std::string>(4));
    return out;
  }

  std::int64_t count(const std::string& table) const {
    auto db = sqlite::Database::open(path_);
    auto stmt = db->prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->column<std::int64_t>(0);
  }

  static OutgoingIntent intent(const std::string& table, const std::string& kind, std::int64_t seq,
                               const std::string& payload) {
    OutgoingIntent i;
    i.source_table = table;
    i.intent_kind = kind;
    i.topic = "root/sync/rows/batch";
    i.payload = payload;
    i.last_commit_seq = seq;
    i.journal_epoch = "epoch-1";
    i.schema_hash = "hash-1";
    i.next_batch_seq = 8;
    i.cursor_ts = "2026-01-01T00:00:00.000000000Z";
    i.cursor_row_id = "17";
    i.source_row_id = 17;
    i.cursor_ts_raw = "1767225600";
    return i;
  }

  static PendingUpload upload(const std::string& batch, const std::string& table, const std::string& kind,
                              std::optional<std::int64_t> seq) {
    PendingUpload u;
    u.batch_id = batch;
    u.source_table = table;
    u.segment_kind = kind;
    u.object_data = std::string("obj\0", 4) + batch;
    u.last_commit_seq = seq;
    u.journal_epoch = "e";
    u.schema_hash = "h";
    u.source_alias = "default";
    u.config_generation = 4;
    u.config_policy_id = "p";
    u.config_policy_revision = 2;
    u.selection_json = "{}";
    return u;
  }

  TempDir dir_;
  fs::path path_ = dir_ / "state.db";
  std::shared_ptr<StateStore> store_;
};

}  // namespace

TEST_F(Queues, BufferBoundCountsEveryTable) {
  ASSERT_TRUE(store_->enqueue_buffer("a", "t/a", std::string(900, 'x'), 1000));
  auto over = store_->enqueue_buffer("a", "t/a", std::string(101, 'y'), 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().render(), "local buffer retention exceeded for table a: 900 + 101 > 1000");
  EXPECT_TRUE(*store_->has_retention_gap("a"));
  EXPECT_EQ(count("buffer"), 1);
  ASSERT_TRUE(store_->enqueue_buffer("a", "t/a", std::string(100, 'z'), 1000));  // equal to the bound is fine

  // Table a's rows fill the bound for b too.
  EXPECT_FALSE(*store_->has_retention_gap("b"));
  auto b = store_->enqueue_buffer("b", "t/b", "1", 1000);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().render(), "local buffer retention exceeded for table b: 1000 + 1 > 1000");
  EXPECT_TRUE(*store_->has_retention_gap("b"));
  for (std::int64_t unbounded : {0, -1})
    ASSERT_TRUE(store_->enqueue_buffer("b", "t/b", std::string(5000, 'b'), unbounded));
  ASSERT_TRUE(store_->clear_retention_gap("a"));
  EXPECT_FALSE(*store_->has_retention_gap("a"));
  EXPECT_TRUE(*store_->has_retention_gap("b"));
}

TEST_F(Queues, BufferIsReadOldestFirstPerTableAndIdsAreNotReused) {
  ASSERT_TRUE(store_->enqueue_buffer("t", "x/1", std::string("p\0one", 5), 0));
  ASSERT_TRUE(store_->enqueue_buffer("u", "x/u", "other", 0));
  ASSERT_TRUE(store_->enqueue_buffer("t", "x/2", "two", 0));
  ASSERT_TRUE(store_->enqueue_buffer("t", "x/3", "three", 0));

  auto oldest = *store_->peek_buffer("t", 1);
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0].second, (BufferedItem{"x/1", std::string("p\0one", 5)}));
  auto all = *store_->peek_buffer("t", -1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].second.topic, "x/2");
  EXPECT_EQ(all[2].second.topic, "x/3");
  EXPECT_LT(all[0].first, all[1].first);
  EXPECT_EQ(store_->peek_buffer("t", 0)->size(), 0u);

  const std::int64_t newest = all[2].first;
  ASSERT_TRUE(store_->remove_buffer_item(newest));
  ASSERT_TRUE(store_->remove_buffer_item(newest));  // already gone: no error
  ASSERT_TRUE(store_->enqueue_buffer("t", "x/4", "four", 0));
  auto after = *store_->peek_buffer("t", -1);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_GT(after.back().first, newest);

  ASSERT_TRUE(store_->clear_buffer("t"));
  EXPECT_TRUE(store_->peek_buffer("t", -1)->empty());
  EXPECT_EQ(store_->peek_buffer("u", -1)->size(), 1u);
  EXPECT_TRUE(quarantine().empty());
}

TEST_F(Queues, OneIntentPerTableAndWhatCompletionRecords) {
  ASSERT_TRUE(store_->save_outgoing_intent(intent("t", "rows", 5, "first")));
  ASSERT_TRUE(store_->save_outgoing_intent(intent("t", "rows", 9, "second")));
  auto kept = *store_->outgoing_intent("t");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, intent("t", "rows", 5, "first"));
  EXPECT_EQ(*store_->outgoing_intent("none"), std::nullopt);

  // Rows with no commit sequence: only the intent goes.
  ASSERT_TRUE(store_->set_journal_meta("t", "old", 2, "oldhash"));
  ASSERT_TRUE(store_->complete_outgoing_intent(intent("t", "rows", 0, "first")));
  EXPECT_EQ(*store_->outgoing_intent("t"), std::nullopt);
  EXPECT_EQ(*store_->journal_meta("t"), (JournalMeta{"old", 2, "oldhash"}));
  EXPECT_EQ(*store_->next_batch_seq("t"), 1);

  // A kind that is "telemetry" only without regard to case is not telemetry.
  ASSERT_TRUE(store_->save_outgoing_intent(intent("t", "Telemetry", 6, "p")));
  ASSERT_TRUE(store_->complete_outgoing_intent(intent("t", "Telemetry", 6, "p")));
  EXPECT_EQ(*store_->journal_meta("t"), (JournalMeta{"epoch-1", 6, "hash-1"}));
  EXPECT_EQ(*store_->telemetry_cursor("t"), std::pair(std::string(), std::string()));
  EXPECT_EQ(*store_->telemetry_source_row_id("t"), 0);

  ASSERT_TRUE(store_->save_outgoing_intent(intent("m", "telemetry", 0, "p")));
  ASSERT_TRUE(store_->complete_outgoing_intent(intent("m", "telemetry", 0, "p")));
  EXPECT_EQ(*store_->next_batch_seq("m"), 8);
  EXPECT_EQ(*store_->telemetry_cursor("m"),
            std::pair(std::string("2026-01-01T00:00:00.000000000Z"), std::string("17")));
  EXPECT_EQ(*store_->telemetry_source_row_id("m"), 17);
  EXPECT_EQ(*store_->telemetry_ts_raw("m"), "1767225600");
  EXPECT_EQ(*store_->journal_meta("m"), JournalMeta{});
  EXPECT_EQ(*store_->outgoing_intent("m"), std::nullopt);
}

TEST_F(Queues, PendingUploadsInInsertionOrderAndCompletionByKind) {
  ASSERT_TRUE(store_->save_pending_upload(upload("A", "t", "payload_spill", 11)));
  ASSERT_TRUE(store_->save_pending_upload(upload("B", "u", "bootstrap_snapshot", std::nullopt)));
  ASSERT_TRUE(store_->save_pending_upload(upload("A", "t", "payload_spill", 12)));  // replaced, moves back
  EXPECT_EQ(store_->oldest_pending_upload()->value().batch_id, "B");
  EXPECT_EQ(*store_->pending_upload_by_batch("A"), upload("A", "t", "payload_spill", 12));
  EXPECT_EQ(store_->pending_upload_for_table("u")->value().batch_id, "B");
  EXPECT_EQ(*store_->pending_upload_for_table("none"), std::nullopt);

  ASSERT_TRUE(store_->complete_pending_upload(upload("B", "u", "bootstrap_snapshot", std::nullopt)));
  EXPECT_TRUE(*store_->is_initial_snapshot_done("u"));
  EXPECT_EQ(store_->oldest_pending_upload()->value().batch_id, "A");

  struct Bad {
    PendingUpload u;
    std::string message;
  };
  ASSERT_TRUE(store_->save_pending_upload(upload("C", "t", "sideways", 3)));
  for (const Bad& b : std::vector<Bad>{
           {upload("A", "t", "payload_spill", std::nullopt), "payload_spill pending upload missing last_commit_seq"},
           {upload("C", "t", "sideways", 3), "unknown segment_kind sideways"}}) {
    auto st = store_->complete_pending_upload(b.u);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), b.message);
    EXPECT_TRUE(*store_->pending_upload_by_batch(b.u.batch_id));
  }
  EXPECT_EQ(*store_->journal_meta("t"), JournalMeta{});
  ASSERT_TRUE(store_->complete_pending_upload(upload("A", "t", "payload_spill", 12)));
  EXPECT_EQ(*store_->journal_meta("t"), (JournalMeta{"e", 12, "h"}));
  EXPECT_EQ(*store_->pending_upload_by_batch("A"), std::nullopt);
}

TEST_F(Queues, QuarantineMovesEachKindWhole) {
  ASSERT_TRUE(store_->enqueue_buffer("t", "top/1", "b1", 0));
  ASSERT_TRUE(store_->enqueue_buffer("t", "top/2", "b2", 0));
  ASSERT_TRUE(store_->enqueue_buffer("u", "top/u", "bu", 0));
  ASSERT_TRUE(store_->save_pending_upload(upload("P", "t", "payload_spill", 1)));
  ASSERT_TRUE(store_->save_outgoing_intent(intent("t", "rows", 3, "oi")));
  ASSERT_TRUE(store_->save_outgoing_intent(intent("u", "rows", 3, "ou")));
  EXPECT_EQ(*store_->pending_tables(), (std::vector<std::string>{"t", "u"}));

  ASSERT_TRUE(store_->quarantine_table_work("t", "dropped from selection"));
  EXPECT_EQ(quarantine(), (std::vector<QuarantineRow>{
                              {"buffer", "t", "top/1", "b1", "dropped from selection"},
                              {"buffer", "t", "top/2", "b2", "dropped from selection"},
                              {"secondary", "t", "", std::string("obj\0P", 5), "dropped from selection"},
                              {"outgoing_intent", "t", "root/sync/rows/batch", "oi", "dropped from selection"},
                          }));
  EXPECT_EQ(*store_->pending_tables(), (std::vector<std::string>{"u"}));

  const auto id = store_->peek_buffer("u", 1)->at(0).first;
  ASSERT_TRUE(store_->quarantine_buffer_item(id, "r1"));
  ASSERT_TRUE(store_->quarantine_outgoing_intent("u", "r2"));
  ASSERT_TRUE(store_->save_pending_upload(upload("Q", "v", "bootstrap_snapshot", std::nullopt)));
  ASSERT_TRUE(store_->quarantine_pending_upload("Q", "r3"));
  ASSERT_TRUE(store_->quarantine_bytes("journal", "w", "raw", "r4"));
  // Entries that are not there: nothing happens.
  ASSERT_TRUE(store_->quarantine_buffer_item(id, "again"));
  ASSERT_TRUE(store_->quarantine_outgoing_intent("u", "again"));
  ASSERT_TRUE(store_->quarantine_pending_upload("Q", "again"));
  auto rows = quarantine();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[4], (QuarantineRow{"buffer", "u", "top/u", "bu", "r1"}));
  EXPECT_EQ(rows[5], (QuarantineRow{"outgoing_intent", "u", "root/sync/rows/batch", "ou", "r2"}));
  EXPECT_EQ(rows[6], (QuarantineRow{"secondary", "v", "", std::string("obj\0Q", 5), "r3"}));
  EXPECT_EQ(rows[7], (QuarantineRow{"journal", "w", "", "raw", "r4"}));
  EXPECT_TRUE(store_->pending_tables()->empty());
}

TEST_F(Queues, PendingTablesAreTheUnionInByteOrder) {
  ASSERT_TRUE(store_->enqueue_buffer("b", "x", "1", 0));
  ASSERT_TRUE(store_->save_outgoing_intent(intent("a", "rows", 1, "p")));
  ASSERT_TRUE(store_->save_pending_upload(upload("1", "b", "payload_spill", 1)));
  ASSERT_TRUE(store_->save_pending_upload(upload("2", "B", "payload_spill", 1)));
  EXPECT_EQ(*store_->pending_tables(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(Queues, QuarantineOverItsBoundDropsTheOldestAndSaysHowMany) {
  store_->set_quarantine_bound(100);
  ASSERT_TRUE(store_->enqueue_buffer("t", "x", std::string(500, 'k'), 0));
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(40, '1'), "one"));
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(40, '2'), "two"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_->save_outgoing_intent(intent("t", "rows", 1, std::string(70, '3'))));
  ASSERT_TRUE(store_->quarantine_outgoing_intent("t", "three"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("quarantine over its bound of 100 bytes: removed the 2 oldest rows"));
  auto rows = quarantine();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<4>(rows[0]), "three");
  EXPECT_EQ(count("buffer"), 1);  // nothing but the quarantine is trimmed

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(30, '4'), "four"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(::testing::HasSubstr("removed")));
  EXPECT_EQ(quarantine().size(), 2u);  // 70 + 30 fits exactly
}

// The store counts the quarantine's bytes as rows are added instead of
// rescanning it at every write; rows written or removed through another
// connection must still be counted right.
TEST_F(Queues, TheQuarantineBoundHoldsForRowsWrittenAndRemovedElsewhere) {
  store_->set_quarantine_bound(100);
  const auto elsewhere = [&](const std::string& sql) {
    auto db = sqlite::Database::open(path_);
    ASSERT_TRUE(db && db->exec(sql)) << sql;
  };
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(40, '1'), "one"));
  elsewhere("INSERT INTO quarantined_work(work_kind, source_table, payload, reason) "
            "VALUES('journal', 't', zeroblob(50), 'other')");
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(30, '2'), "two"));
  auto rows = quarantine();
  ASSERT_EQ(rows.size(), 2u);  // 40 + 50 + 30: the oldest went
  EXPECT_EQ(std::get<4>(rows[0]), "other");

  elsewhere("DELETE FROM quarantined_work");
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(60, '3'), "three"));
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", std::string(40, '4'), "four"));
  rows = quarantine();
  ASSERT_EQ(rows.size(), 2u);  // 60 + 40 fits exactly
  EXPECT_EQ(std::get<4>(rows[0]), "three");
}

TEST_F(Queues, ResetQuarantinesEverythingAndKeepsOnlyTheIdentityKeys) {
  ASSERT_TRUE(store_->enqueue_buffer("t", "x", "b", 0));
  ASSERT_TRUE(store_->save_pending_upload(upload("P", "t", "payload_spill", 1)));
  ASSERT_TRUE(store_->save_outgoing_intent(intent("u", "rows", 3, "i")));
  ASSERT_TRUE(store_->bind_source_owner("default", "/data/src.db"));
  ASSERT_TRUE(store_->set_meta_value(kSourceDbIdentity, "db-id"));
  ASSERT_TRUE(store_->set_meta_value(kSourceFileIdentity, "1:2"));
  ASSERT_TRUE(store_->mark_capture_gap("t"));
  ASSERT_TRUE(store_->set_telemetry_ts_raw("t", "x"));
  ASSERT_TRUE(store_->set_journal_meta("t", "e", 3, "h"));
  ASSERT_TRUE(store_->advance_batch_seq("t", 4, "a", "b"));
  ASSERT_TRUE(store_->set_known_schema_hash("t", "h"));
  ASSERT_TRUE(store_->set_paused("t", 1));
  ASSERT_TRUE(store_->set_cloud_version("t", "pk", 1, "now"));
  ASSERT_TRUE(store_->save_capture_selection({"default", 1, "p", 1, "t"}, "{}"));
  ASSERT_TRUE(store_->quarantine_bytes("journal", "t", "earlier", "kept"));

  ASSERT_TRUE(store_->reset_source_state());
  const std::string why(kIncarnationChanged);
  EXPECT_EQ(quarantine(), (std::vector<QuarantineRow>{{"journal", "t", "", "earlier", "kept"},
                                                      {"buffer", "t", "x", "b", why},
                                                      {"secondary", "t", "", std::string("obj\0P", 5), why},
                                                      {"outgoing_intent", "u", "root/sync/rows/batch", "i", why}}));
  for (const char* table : {"telemetry_seq", "journal_meta", "known_schemas", "lineage_pause", "buffer",
                            "cloud_versions", "pending_upload", "outgoing_intent", "capture_selection"})
    EXPECT_EQ(count(table), 0) << table;
  auto db = sqlite::Database::open(path_);
  auto stmt = db->prepare("SELECT key, value FROM meta ORDER BY key");
  std::vector<std::pair<std::string, std::string>> meta;
  while (*stmt->step()) meta.emplace_back(*stmt->column<std::string>(0), *stmt->column<std::string>(1));
  EXPECT_EQ(meta, (std::vector<std::pair<std::string, std::string>>{{"source_db_identity", "db-id"},
                                                                    {"source_file_identity", "1:2"},
                                                                    {"source_intended_path", "/data/src.db"},
                                                                    {"source_owner_alias", "default"}}));
}

TEST_F(Queues, NothingCommitsToAStoreFileRenamedAway) {
  ASSERT_TRUE(store_->save_outgoing_intent(intent("t", "rows", 7, "p")));
  ASSERT_TRUE(store_->enqueue_buffer("t", "x", "b", 0));
  const fs::path moved = dir_ / "moved.db";
  fs::rename(path_, moved);

  auto owned = store_->ensure_owned();
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().render(), "replication state database was replaced while open");
  const std::string detached = "replication state database handle detached before commit";
  for (const Status& st : {store_->complete_outgoing_intent(intent("t", "rows", 7, "p")),
                           store_->quarantine_table_work("t", "why"), store_->reset_source_state()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), detached);
  }
  // The connection is usable and out of any transaction afterwards.
  EXPECT_TRUE(store_->outgoing_intent("t")->has_value());

  auto check = StateStore::open(moved);
  ASSERT_TRUE(check) << check.error().render();
  EXPECT_TRUE((*check)->outgoing_intent("t")->has_value());
  EXPECT_EQ(*(*check)->journal_meta("t"), JournalMeta{});
  EXPECT_EQ((*check)->peek_buffer("t", -1)->size(), 1u);
  path_ = moved;
  EXPECT_TRUE(quarantine().empty());
}
