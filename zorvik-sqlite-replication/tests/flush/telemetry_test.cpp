// Telemetry capture over a real broker: the unmanaged reader's position by
// (raw timestamp, rowid), its first run (skip or snapshot), the batches per
// call and the freeze ceiling; the managed reader through the journal; rows
// that can never be sent quarantined while the rows around them arrive.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../replication_fixture.hpp"
#include "flush/rows.hpp"
#include "flush/telemetry.hpp"
#include "source/catalog.hpp"
#include "source/seeding.hpp"
#include "sqlite_replication_engine/db.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::BrokerSourceTest;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::testing::must;

namespace {

class Telemetry : public BrokerSourceTest {
 protected:
  void SetUp() override {
    BrokerSourceTest::SetUp();
    if (HasFatalFailure()) return;
    exec("CREATE TABLE readings(id INTEGER PRIMARY KEY, ts TEXT, temp REAL, humidity REAL)");
  }

  void add(int id, const std::string& ts, const std::string& temp = "20.5") {
    exec("INSERT INTO readings VALUES(" + std::to_string(id) + ", '" + ts + "', " + temp + ", 40)");
  }
  // Rows 1..n, one second apart.
  void add_rows(int from, int to) {
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) +
         ") INSERT INTO readings SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + i, 'unixepoch'), i * 0.5, 40 "
         "FROM n");
  }

  Status flush(RuntimeBindings& b, const std::vector<std::string>& include = {}) {
    return flush::flush_telemetry(b, reader, "readings", " ", include);
  }

  // The ids of every row the cloud received, batch after batch.
  std::vector<std::int64_t> received_ids() {
    std::vector<std::int64_t> out;
    for (auto& batch : received_json("sync/telemetry/batch"))
      for (auto& r : batch["rows"]) out.push_back(r["fields"]["id"].get<std::int64_t>());
    return out;
  }
  std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
};

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST_F(Telemetry, ExistingRowsAreSkippedOnTheFirstRunAndNewOnesSent) {
  add_rows(1, 10);
  auto b = connected({});
  const auto before = device_publishes();
  ASSERT_TRUE(flush(*b));
  EXPECT_EQ(device_publishes(), before);
  auto [cursor_ts, cursor_row_id] = must(b->state->telemetry_cursor("readings"));
  EXPECT_EQ(cursor_ts, "2026-01-01T00:00:10Z");
  EXPECT_TRUE(std::regex_match(cursor_row_id, kUuid)) << cursor_row_id;
  EXPECT_EQ(must(b->state->telemetry_source_row_id("readings")), 10);
  EXPECT_EQ(must(b->state->telemetry_ts_raw("readings")), "2026-01-01T00:00:10Z");
  EXPECT_TRUE(must(b->state->is_telemetry_snapshot_done("readings")));

  ASSERT_TRUE(flush(*b));  // nothing after the position
  EXPECT_EQ(device_publishes(), before);
  add_rows(11, 11);
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 1));
  auto batch = received_json("sync/telemetry/batch").at(0);
  EXPECT_EQ(received_ids(), std::vector<std::int64_t>{11});
  EXPECT_EQ(batch["batch_seq"], 1);
  EXPECT_TRUE(batch.contains("schema_columns"));
  EXPECT_EQ(batch["rows"][0]["ts"], "2026-01-01T00:00:11Z");
  EXPECT_EQ(batch["rows"][0]["fields"].dump(), R"({"humidity":40.0,"id":11,"temp":5.5})");
  EXPECT_EQ(must(b->state->telemetry_source_row_id("readings")), 11);
  EXPECT_EQ(must(b->state->next_batch_seq("readings")), 2);
}

TEST_F(Telemetry, EmptyTableIsMarkedAndNothingElseChanges) {
  auto b = connected({});
  ASSERT_TRUE(flush(*b));
  EXPECT_TRUE(must(b->state->is_telemetry_snapshot_done("readings")));
  EXPECT_EQ(must(b->state->telemetry_cursor("readings")).first, "");
  EXPECT_EQ(must(b->state->telemetry_source_row_id("readings")), 0);
}

TEST_F(Telemetry, SnapshotOnFirstRunSendsTheExistingRowsInOneBatch) {
  add_rows(1, 10);
  SqliteReplicationConfig config;
  config.snapshot_on_first_run = true;
  auto b = connected(config);
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 1));
  EXPECT_EQ(received_ids(), range(1, 10));
  EXPECT_EQ(received_json("sync/telemetry/batch").at(0)["row_count"], 10);
  EXPECT_TRUE(must(b->state->is_telemetry_snapshot_done("readings")));
  EXPECT_EQ(must(b->state->telemetry_cursor("readings")).first, "2026-01-01T00:00:10Z");
}

TEST_F(Telemetry, ReadingAfterAPositionAndTheFieldsItCarries) {
  add(7, "2026-01-01T00:00:00Z");
  add(9, "2026-01-01T00:00:00Z");
  add(8, "2025-12-31 23:59:59");  // before the position: its text sorts lower
  auto rows = must(flush::read_telemetry_rows(conn, "readings", "ts", false, "2026-01-01T00:00:00Z", 7, {"temp"}, {}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rowid, 9);
  EXPECT_EQ(rows[0].ts, "2026-01-01T00:00:00Z");
  EXPECT_EQ(rows[0].fields.dump(), R"({"id":9,"temp":20.5})");
  EXPECT_TRUE(
      must(flush::read_telemetry_rows(conn, "readings", "ts", false, "2026-01-01T00:00:00Z", 9, {}, {})).empty());
  // A snapshot read ignores the position; a ceiling bounds the rowids.
  auto snapshot = must(flush::read_telemetry_rows(conn, "readings", "ts", true, "2026-01-01T00:00:00Z", 9, {}, 8));
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].rowid, 8);
  EXPECT_EQ(snapshot[0].ts_raw, "2025-12-31 23:59:59");
  EXPECT_EQ(snapshot[0].ts, "2025-12-31T23:59:59Z");
  EXPECT_EQ(snapshot[1].rowid, 7);
  auto missing = flush::read_telemetry_rows(conn, "readings", "when", false, "", 0, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(table "readings" has no ts column "when")");
}

// 12,000 rows at about 1,300 a batch: a call hands 8 batches to delivery,
// reading further pages as it goes; the next call goes on after the last one.
TEST_F(Telemetry, ABacklogGoesEightBatchesACall) {
  add_rows(1, 12000);
  SqliteReplicationConfig config;
  config.snapshot_on_first_run = true;
  auto b = connected(config);
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 8));
  const auto first_call = received_ids();
  EXPECT_EQ(received("sync/telemetry/batch").size(), 8u);
  ASSERT_GT(first_call.size(), 4096u);
  ASSERT_LT(first_call.size(), 12000u);
  EXPECT_EQ(first_call, range(1, static_cast<std::int64_t>(first_call.size())));
  EXPECT_EQ(must(b->state->telemetry_source_row_id("readings")), static_cast<std::int64_t>(first_call.size()));
  EXPECT_EQ(must(b->state->next_batch_seq("readings")), 9);

  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(zorvik::testing::eventually([&] { return received_ids().size() >= 12000; }, std::chrono::seconds(30)));
  EXPECT_EQ(received_ids(), range(1, 12000));
  auto batches = received_json("sync/telemetry/batch");
  for (std::size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i]["batch_seq"], static_cast<int>(i) + 1);
}

TEST_F(Telemetry, AFreezeCeilingStopsReadingAtItsRowid) {
  add_rows(1, 10);
  SqliteReplicationConfig config;
  config.snapshot_on_first_run = true;
  auto b = connected(config);
  b->set_freeze_bounds({{"readings", 5}});
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 1));
  ASSERT_TRUE(flush(*b));
  EXPECT_EQ(received_ids(), range(1, 5));
  b->clear_freeze_bounds();
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 2));
  EXPECT_EQ(received_ids(), range(1, 10));
}

// A blank timestamp, one that is no time ("n/a", whose text sorts after
// every date) and a row that alone passes the payload limit are kept in the
// quarantine with their reasons, once each; the rows around them arrive, and
// so do rows written later.
TEST_F(Telemetry, RowsThatCanNeverBeSentAreQuarantinedAndReadingGoesOn) {
  add(1, "2026-01-01T00:00:01Z");
  add(2, "");
  add(3, "2026-01-01T00:00:02Z");
  exec("INSERT INTO readings VALUES(4, '2026-01-01T00:00:03Z', 1, zeroblob(4000))");
  add(5, "2026-01-01T00:00:04Z");
  add(6, "n/a");
  SqliteReplicationConfig config;
  config.snapshot_on_first_run = true;
  auto b = connected(config, 3000);
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(zorvik::testing::eventually([&] { return received_ids().size() >= 3; }));
  EXPECT_EQ(received_ids(), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'telemetry'"), 3);
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'telemetry' AND reason = "
                        "'normalize ts for rowid 2: empty timestamp' AND json_extract(CAST(payload AS TEXT), "
                        "'$.rowid') = 2"),
            1);
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'telemetry' AND reason = "
                        "'normalize ts for rowid 6: unsupported timestamp \"n/a\"'"),
            1);
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'telemetry' AND reason LIKE "
                        "'single telemetry row for readings exceeds max payload bytes (% > 3000)%'"),
            1);
  EXPECT_EQ(must(b->state->telemetry_source_row_id("readings")), 5);

  add(7, "2026-01-01T00:00:05Z");
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(zorvik::testing::eventually([&] { return received_ids().size() >= 4; }));
  ASSERT_TRUE(flush(*b));
  EXPECT_EQ(received_ids(), (std::vector<std::int64_t>{1, 3, 5, 7}));
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work"), 3);
}

// A first run without a snapshot skips the existing rows up to the newest
// one whose timestamp reads, even when rows above it cannot be read.
TEST_F(Telemetry, FastForwardPassesOverUnreadableNewestRows) {
  add(1, "2026-01-01T00:00:01Z");
  add(2, "n/a");
  auto b = connected({});
  ASSERT_TRUE(flush(*b));
  EXPECT_EQ(must(b->state->telemetry_cursor("readings")).first, "2026-01-01T00:00:01Z");
  EXPECT_EQ(must(b->state->telemetry_source_row_id("readings")), 1);
  add(3, "2026-01-01T00:00:02Z");
  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 1));
  EXPECT_EQ(received_ids(), std::vector<std::int64_t>{3});
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work"), 1);  // the "n/a" row, read after the position
}

class ManagedTelemetry : public Telemetry {
 protected:
  std::shared_ptr<RuntimeBindings> generation(std::uint64_t g, const std::string& ts_column = "ts") {
    auto c = managed_config();
    c.config_generation = g;
    c.table_strategies["readings"] = TableStrategy{"telemetry", ts_column, {}};
    auto b = connected(c);
    EXPECT_TRUE(flush::install_managed_telemetry_trigger(*b, conn, "readings"));
    EXPECT_TRUE(remember_capture_selection(*b, "readings"));
    return b;
  }
  Status flush_managed(RuntimeBindings& b) { return flush::flush_managed_telemetry(b, conn, reader, "readings", "ts"); }
};

TEST_F(ManagedTelemetry, JournalRunsOfOneIdentityBecomeBatchesWithJournalRowIds) {
  auto g3 = generation(3);
  add(1, "2026-01-01T00:00:01Z");
  add(2, "2026-01-01T00:00:02Z");
  auto g4 = generation(4);
  add(3, "2026-01-01T00:00:03Z");

  ASSERT_TRUE(flush_managed(*g4));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 1));
  const std::string epoch = must(journal_epoch_for_table(*g4->state, "readings"));
  auto first = received_json("sync/telemetry/batch").at(0);
  EXPECT_EQ(first["config_generation"], 3);
  EXPECT_FALSE(first.contains("schema_columns"));
  ASSERT_EQ(first["rows"].size(), 2u);
  EXPECT_EQ(first["rows"][0]["row_id"], epoch + ":1");
  EXPECT_EQ(first["rows"][1]["row_id"], epoch + ":2");
  EXPECT_EQ(first["rows"][1]["fields"].dump(), R"({"humidity":40.0,"id":2,"temp":20.5})");
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 1);
  EXPECT_EQ(must(g4->state->journal_meta("readings")).last_published_commit_seq, 2);

  ASSERT_TRUE(flush_managed(*g4));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 2));
  auto second = received_json("sync/telemetry/batch").at(1);
  EXPECT_EQ(second["config_generation"], 4);
  EXPECT_TRUE(second.contains("schema_columns"));
  EXPECT_EQ(second["rows"][0]["row_id"], epoch + ":3");
  EXPECT_EQ(second["batch_seq"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 0);
}

TEST_F(ManagedTelemetry, AnEntryWithoutAReadableTimestampIsQuarantinedAfterTheOnesBeforeIt) {
  auto b = generation(3);
  add(1, "2026-01-01T00:00:01Z");
  add(2, " ");
  add(3, "2026-01-01T00:00:03Z");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flush_managed(*b));
  ASSERT_TRUE(wait_received("sync/telemetry/batch", 2));
  EXPECT_EQ(received_ids(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'telemetry' AND reason = 'empty "
                        "timestamp' AND json_extract(CAST(payload AS TEXT), '$.commit_seq') = 2"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 0);

  auto other = generation(5, "taken_at");
  add(4, "2026-01-01T00:00:04Z");
  ASSERT_TRUE(flush_managed(*other));
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE reason = 'telemetry row missing timestamp "
                        "column \"taken_at\"'"),
            1);
}

TEST_F(ManagedTelemetry, ActivationSkipsExistingRowsUnlessASnapshotIsWanted) {
  ASSERT_TRUE(ensure_capture_state_schema(conn));
  auto c = managed_config();
  auto b = connected(c);
  ASSERT_TRUE(flush::activate_managed_telemetry(*b, conn, "readings", "k1"));
  EXPECT_EQ(must(capture_state_snapshot_done(conn, "k1")), std::optional<bool>(true));
  c.snapshot_on_first_run = true;
  auto snap = connected(c);
  ASSERT_TRUE(flush::activate_managed_telemetry(*snap, conn, "readings", "k2"));
  EXPECT_EQ(must(capture_state_snapshot_done(conn, "k2")), std::optional<bool>(false));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'readings'"), 1);
}
