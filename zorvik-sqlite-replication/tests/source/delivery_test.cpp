// Delivery of saved batches through a real broker: published, or buffered
// while the table is paused; completed and pruned only after that; drained
// in arrival order; and, managed, checked against the selection in force.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../replication_fixture.hpp"
#include "source/delivery.hpp"
#include "sqlite_replication_engine/db.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::BrokerSourceTest;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::testing::must;

namespace {

class Delivery : public BrokerSourceTest {
 protected:
  void SetUp() override {
    BrokerSourceTest::SetUp();
    if (HasFatalFailure()) return;
    exec("CREATE TABLE items(id INTEGER PRIMARY KEY, a TEXT, b TEXT)");
    ASSERT_TRUE(sqlite_replication_engine::install_row_triggers(conn, "items"));
    exec("INSERT INTO items VALUES(1, 'x', 'y'), (2, 'x', 'y'), (3, 'x', 'y')");
  }

  state::OutgoingIntent intent(std::string payload) {
    state::OutgoingIntent i;
    i.source_table = "items";
    i.intent_kind = "rows";
    i.topic = "root/sync/rows/batch";
    i.payload = std::move(payload);
    i.last_commit_seq = 3;
    i.journal_epoch = "e1";
    return i;
  }

  std::int64_t journal_rows() { return count("SELECT count(*) FROM __zorvik_journal"); }
};

// A rows payload whose single operation carries `row`.
std::string rows_payload(const std::string& alias, const std::string& row) {
  return R"({"capture_strategy":"sqlite_row_batch_v1","source_alias":")" + alias +
         R"(","source_table":"items","rows":[{"commit_seq":1,"op":"update","pk":{"id":1},"row":)" + row + "}]}";
}

}  // namespace

TEST_F(Delivery, PausedTableBuffersCompletesAndPrunesWithoutPublishing) {
  auto b = connected({});
  ASSERT_TRUE(b->state->set_paused("items", 10));
  const auto i = intent(rows_payload("", R"({"a":"x"})"));
  ASSERT_TRUE(b->state->save_outgoing_intent(i));
  const auto before = device_publishes();

  ASSERT_TRUE(deliver_outgoing_intent(*b, &conn, i));
  EXPECT_EQ(device_publishes(), before);
  auto buffered = must(b->state->peek_buffer("items", -1));
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].second.payload, i.payload);
  EXPECT_EQ(buffered[0].second.topic, i.topic);
  EXPECT_FALSE(must(b->state->outgoing_intent("items")));
  EXPECT_EQ(must(b->state->journal_meta("items")).last_published_commit_seq, 3);
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Delivery, PublishedIntentArrivesThenIsCompletedAndPruned) {
  auto b = connected({});
  const auto i = intent(rows_payload("", R"({"a":"x"})"));
  ASSERT_TRUE(b->state->save_outgoing_intent(i));
  ASSERT_TRUE(deliver_outgoing_intent(*b, &conn, i));
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  EXPECT_EQ(received("sync/rows/batch"), std::vector<std::string>{i.payload});
  EXPECT_FALSE(must(b->state->outgoing_intent("items")));
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Delivery, StoppedBrokerLeavesIntentAndJournalUntouched) {
  auto b = connected({});
  const auto i = intent(rows_payload("", R"({"a":"x"})"));
  ASSERT_TRUE(b->state->save_outgoing_intent(i));
  stop_broker();
  auto st = deliver_outgoing_intent(*b, &conn, i);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transport not connected");
  EXPECT_EQ(must(b->state->outgoing_intent("items")), std::optional(i));
  EXPECT_EQ(must(b->state->journal_meta("items")).last_published_commit_seq, 0);
  EXPECT_EQ(journal_rows(), 3);
}

TEST_F(Delivery, JournalIntentWithoutWritableConnectionIsCompletedButNotPruned) {
  auto b = connected({});
  const auto i = intent(rows_payload("", R"({"a":"x"})"));
  ASSERT_TRUE(b->state->save_outgoing_intent(i));
  auto st = deliver_outgoing_intent(*b, nullptr, i);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journal intent missing writable source connection");
  EXPECT_EQ(must(b->state->journal_meta("items")).last_published_commit_seq, 3);
  EXPECT_EQ(journal_rows(), 3);
}

// 600 buffered batches go out in arrival order; a refusal at the 300th
// stops the drain and leaves it and every later one buffered.
TEST_F(Delivery, DrainPublishesInOrderAndStopsAtARefusal) {
  auto b = connected({});
  for (int n = 1; n <= 600; ++n)
    ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", "batch " + std::to_string(n), 0));
  const int base = transport->confirmed;
  transport->refuse = [&](std::string_view, int n) { return n - base == 300; };

  auto st = drain_buffer(*b, "items");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "publish refused");
  auto left = must(b->state->peek_buffer("items", -1));
  ASSERT_EQ(left.size(), 301u);
  EXPECT_EQ(left.front().second.payload, "batch 300");
  EXPECT_EQ(left.back().second.payload, "batch 600");

  transport->refuse = nullptr;
  ASSERT_TRUE(drain_buffer(*b, "items"));
  EXPECT_TRUE(must(b->state->peek_buffer("items", -1)).empty());
  ASSERT_TRUE(wait_received("sync/rows/batch", 600));
  auto got = received("sync/rows/batch");
  ASSERT_EQ(got.size(), 600u);
  for (int n = 1; n <= 600; ++n) EXPECT_EQ(got[n - 1], "batch " + std::to_string(n));
}

// The buffer is read 256 items at a time: items taken away while the first
// page goes out are gone from the second page but not from the first.
TEST_F(Delivery, DrainReadsPagesOf256) {
  auto b = connected({});
  for (int n = 1; n <= 600; ++n)
    ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", "batch " + std::to_string(n), 0));
  const int base = transport->confirmed;
  transport->refuse = [&](std::string_view, int n) {
    if (n - base == 10) {
      auto db = must(sqlite::Database::open(dir / "state.db"));
      EXPECT_TRUE(db.exec("DELETE FROM buffer WHERE CAST(payload AS TEXT) IN ('batch 256', 'batch 257', 'batch 600')"));
    }
    return false;
  };
  ASSERT_TRUE(drain_buffer(*b, "items"));
  ASSERT_TRUE(wait_received("sync/rows/batch", 598));
  auto got = received("sync/rows/batch");
  EXPECT_EQ(got.size(), 598u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "batch 256"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "batch 257"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "batch 600"), 0);
}

// Unmanaged, payloads are not read: bytes that are no JSON go out as they are.
TEST_F(Delivery, UnmanagedDrainDoesNotReadPayloads) {
  auto b = connected({});
  ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", "not json", 0));
  ASSERT_TRUE(drain_buffer(*b, "items"));
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  EXPECT_EQ(received("sync/rows/batch"), std::vector<std::string>{"not json"});
}

TEST_F(Delivery, ManagedNarrowedSelectionQuarantinesBatchesCarryingOtherColumns) {
  auto config = managed_config();
  config.table_strategies["items"] = TableStrategy{"rows", "", {"a"}};
  auto b = connected(config);
  const std::string wide = rows_payload("default", R"({"id":1,"a":"x","b":"y"})");
  const std::string narrow = rows_payload("default", R"({"id":1,"a":"x"})");
  ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", wide, 0));
  ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", narrow, 0));

  ASSERT_TRUE(drain_buffer(*b, "items"));
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  EXPECT_EQ(received("sync/rows/batch"), std::vector<std::string>{narrow});
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'buffer' AND reason = "
                        "'managed selection or source identity changed' AND CAST(payload AS TEXT) = '" +
                        wide + "'"),
            1);
}

TEST_F(Delivery, ManagedIgnoredTableQuarantinesItsIntentWithoutPublishing) {
  auto config = managed_config();
  config.table_strategies["items"] = TableStrategy{"ignore", "", {}};
  auto b = connected(config);
  const auto i = intent(rows_payload("default", R"({"a":"x"})"));
  ASSERT_TRUE(b->state->save_outgoing_intent(i));
  const auto before = device_publishes();
  ASSERT_TRUE(deliver_outgoing_intent(*b, &conn, i));
  EXPECT_EQ(device_publishes(), before);
  EXPECT_FALSE(must(b->state->outgoing_intent("items")));
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'outgoing_intent'"), 1);
  EXPECT_EQ(journal_rows(), 3);
}

TEST_F(Delivery, CompatibilityReadsTheRowMemberOfItsKind) {
  auto config = managed_config();
  config.table_strategies["items"] = TableStrategy{"rows", "", {"a"}};
  auto b = connected(config);
  struct Case {
    std::string kind;
    std::string payload;
    bool fits;
  };
  const std::vector<Case> cases{
      {"rows", rows_payload("default", R"({"id":1,"a":"x"})"), true},
      {"rows", rows_payload("default", R"({"a":"x","b":"y"})"), false},
      {"rows", rows_payload("other", R"({"a":"x"})"), false},
      // a delete carries no row object
      {"rows", R"({"source_alias":"default","source_table":"items","rows":[{"op":"delete","pk":{"id":1}}]})", true},
      // telemetry is checked on fields, and primary-key columns are not added
      {"telemetry", R"({"source_alias":"default","source_table":"items","rows":[{"fields":{"a":1},"row":{"b":2}}]})",
       true},
      {"telemetry", R"({"source_alias":"default","source_table":"items","rows":[{"fields":{"id":1,"a":1}}]})", false},
      {"rows", R"({"source_alias":"default","source_table":"other","rows":[]})", false},
  };
  for (const auto& c : cases) {
    auto fits = payload_is_compatible(*b, "items", c.kind, c.payload);
    ASSERT_TRUE(fits) << c.payload << ": " << fits.error().render();
    EXPECT_EQ(*fits, c.fits) << c.kind << " " << c.payload;
  }
  auto missing = payload_is_compatible(*b, "items", "rows", R"({"source_alias":"default","source_table":"items"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "outgoing replication intent missing rows");
}
