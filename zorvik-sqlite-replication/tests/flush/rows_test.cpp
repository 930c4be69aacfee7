// Row batches over a real broker: one batch per table in flight, runs of one
// configuration, the selection of the configuration that journalled a row,
// last known cloud versions, the message limit, and the config events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../replication_fixture.hpp"
#include "flush/rows.hpp"
#include "source/catalog.hpp"
#include "sqlite_replication_engine/db.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::BrokerSourceTest;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::testing::must;

namespace {

class RowBatches : public BrokerSourceTest {
 protected:
  void SetUp() override {
    BrokerSourceTest::SetUp();
    if (HasFatalFailure()) return;
    exec("CREATE TABLE items(id INTEGER PRIMARY KEY, a TEXT, b TEXT)");
  }

  std::shared_ptr<RuntimeBindings> capturing(SqliteReplicationConfig config, std::uint64_t max_payload = 131072) {
    auto b = connected(std::move(config), max_payload);
    EXPECT_TRUE(install_rows_for_runtime(*b, conn, "items"));
    EXPECT_TRUE(remember_capture_selection(*b, "items"));
    return b;
  }

  Status flush(RuntimeBindings& b, const std::string& table = "items") {
    return flush::flush_rows(b, conn, reader, table);
  }

  std::vector<std::int64_t> seqs(const Json& batch) {
    std::vector<std::int64_t> out;
    for (auto& r : batch["rows"]) out.push_back(r["commit_seq"].get<std::int64_t>());
    return out;
  }
};

SqliteReplicationConfig generation(std::uint64_t g) {
  auto c = managed_config();
  c.config_generation = g;
  c.table_strategies["items"] = TableStrategy{"rows", "", {}};
  return c;
}

}  // namespace

TEST_F(RowBatches, ABatchNeverMixesConfigurations) {
  auto g3 = capturing(generation(3));
  for (int i = 1; i <= 5; ++i) exec("INSERT INTO items VALUES(" + std::to_string(i) + ", 'a', 'b')");
  auto g4 = capturing(generation(4));
  for (int i = 6; i <= 9; ++i) exec("INSERT INTO items VALUES(" + std::to_string(i) + ", 'a', 'b')");

  ASSERT_TRUE(flush(*g4));
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  ASSERT_TRUE(flush(*g4));
  ASSERT_TRUE(wait_received("sync/rows/batch", 2));
  auto batches = received_json("sync/rows/batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(seqs(batches[0]), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(batches[0]["config_generation"], 3);
  EXPECT_EQ(batches[0]["first_commit_seq"], 1);
  EXPECT_EQ(batches[0]["last_commit_seq"], 5);
  // Only a batch of the active configuration announces the layout.
  EXPECT_FALSE(batches[0].contains("schema_columns"));
  EXPECT_EQ(seqs(batches[1]), (std::vector<std::int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(batches[1]["config_generation"], 4);
  EXPECT_TRUE(batches[1].contains("schema_columns"));
  EXPECT_EQ(received("sync/schema/observe").size(), 1u);
  EXPECT_EQ(batches[0]["journal_epoch"], batches[1]["journal_epoch"]);
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 0);
  EXPECT_EQ(must(g4->state->journal_meta("items")).last_published_commit_seq, 9);

  ASSERT_TRUE(flush(*g4));  // nothing left
  EXPECT_EQ(received("sync/rows/batch").size(), 2u);
}

TEST_F(RowBatches, EntriesOfAnUnknownSelectionAreQuarantinedNotSent) {
  auto old_config = connected(generation(2));
  ASSERT_TRUE(install_rows_for_runtime(*old_config, conn, "items"));  // its selection is never remembered
  exec("INSERT INTO items VALUES(1, 'a', 'b')");
  auto active = capturing(generation(4));
  const auto before = device_publishes();
  ASSERT_TRUE(flush(*active));
  EXPECT_EQ(device_publishes(), before);
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'journal'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 0);
}

TEST_F(RowBatches, SelectedColumnsTrimTheRowButNotTheKeyAndCloudVersionsRide) {
  SqliteReplicationConfig config;
  config.table_strategies["items"] = TableStrategy{"rows", "", {"a"}};
  auto b = capturing(config);
  exec("INSERT INTO items VALUES(1, 'a1', 'b1'), (2, 'a2', 'b2')");
  exec("UPDATE items SET a = 'A1', b = 'B1' WHERE id = 1");
  exec("DELETE FROM items WHERE id = 2");
  ASSERT_TRUE(b->state->set_cloud_version("items", "id=1", 17, "2026-01-01T00:00:00Z"));

  ASSERT_TRUE(flush(*b));
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  auto rows = received_json("sync/rows/batch").at(0)["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].dump(), R"({"commit_seq":3,"lkcv":17,"op":"update","pk":{"id":1},"row":{"a":"A1"}})");
  EXPECT_EQ(rows[3].dump(), R"({"commit_seq":4,"op":"delete","pk":{"id":2},"row":{}})");
  EXPECT_EQ(rows[1]["row"].dump(), R"({"a":"a2"})");
}

TEST(RowOps, CanonicalKeySignatureAndEmptyKeysLookNothingUp) {
  struct Case {
    const char* pk;
    const char* signature;
  };
  for (const auto& c : std::vector<Case>{{R"({"id":5})", "id=5"},
                                         {R"({"b":2,"a":"x"})", R"(a="x"|b=2)"},
                                         {R"({"k":{"$blob":"00ff"},"n":null})", R"(k={"$blob":"00ff"}|n=null)"},
                                         {"{}", ""}}) {
    EXPECT_EQ(must(flush::canonical_pk_signature(must(parse_json_strict(c.pk)))), c.signature) << c.pk;
  }
  zorvik::testing::TempDir dir;
  auto store = must(state::StateStore::open(dir.path() / "state.db"));
  ASSERT_TRUE(store->set_cloud_version("t", "", 9, "x"));
  std::vector<wire::RowOp> ops(1);
  ASSERT_TRUE(flush::load_cloud_versions(*store, "t", ops));
  EXPECT_FALSE(ops[0].lkcv);
}

// The message limit is the payload's length: exactly it goes as a message,
// one byte over becomes an upload with no intent saved.
TEST_F(RowBatches, PayloadOfExactlyTheLimitIsAMessageOneByteMoreSpills) {
  {
    auto probe = capturing({});
    exec("INSERT INTO items VALUES(1, 'a', 'b'), (2, 'a', 'b')");
  }
  // A refused publish leaves the batch as the intent: its length is the
  // batch's length, since every run announces the layout once more.
  transport->refuse = [](std::string_view topic, int) { return topic.ends_with("rows/batch"); };
  {
    auto probe = connected({}, 0);
    ASSERT_FALSE(flush(*probe));
  }
  const auto length = must(must(state::StateStore::open(dir / "state.db"))->outgoing_intent("items"))->payload.size();
  transport->refuse = nullptr;
  {
    auto store = must(state::StateStore::open(dir / "state.db"));
    ASSERT_TRUE(store->quarantine_outgoing_intent("items", "probe"));
  }

  auto over = connected({}, length - 1);
  ASSERT_TRUE(flush(*over));
  EXPECT_FALSE(must(over->state->outgoing_intent("items")));
  auto upload = must(over->state->pending_upload_for_table("items"));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->segment_kind, "payload_spill");
  EXPECT_EQ(upload->last_commit_seq, std::optional<std::int64_t>(2));
  ASSERT_TRUE(wait_received("sync/ingest/request", 1));
  EXPECT_TRUE(received("sync/rows/batch").empty());
  ASSERT_TRUE(over->state->quarantine_pending_upload(upload->batch_id, "probe"));

  auto exact = connected({}, length);
  ASSERT_TRUE(flush(*exact));
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  EXPECT_EQ(received("sync/rows/batch").at(0).size(), length);
  EXPECT_FALSE(must(exact->state->pending_upload_for_table("items")));
}

TEST_F(RowBatches, FlagsRaiseOneEventPerDeliveredOperationAndNoneOnRedelivery) {
  exec("CREATE TABLE flags(id INTEGER PRIMARY KEY, v TEXT)");
  auto b = connected({});
  ASSERT_TRUE(install_rows_for_runtime(*b, conn, "flags"));
  std::vector<std::string> seen;
  events.subscribe("ocpp.config.updated", std::make_shared<const std::function<void(std::string, nlohmann::json)>>(
                                              [&](std::string, nlohmann::json v) { seen.push_back(v.dump()); }));
  exec("INSERT INTO flags VALUES(1, 'on')");
  exec("UPDATE flags SET v = 'off' WHERE id = 1");
  exec("DELETE FROM flags WHERE id = 1");

  transport->refuse = [](std::string_view topic, int) { return topic.ends_with("rows/batch"); };
  ASSERT_FALSE(flush(*b, "flags"));
  EXPECT_TRUE(seen.empty());
  transport->refuse = nullptr;
  ASSERT_TRUE(flush(*b, "flags"));  // the saved batch, delivered late
  ASSERT_TRUE(wait_received("sync/rows/batch", 1));
  EXPECT_TRUE(seen.empty());

  exec("INSERT INTO flags VALUES(2, 'a')");
  exec("UPDATE flags SET v = 'b' WHERE id = 2");
  exec("DELETE FROM flags WHERE id = 2");
  ASSERT_TRUE(flush(*b, "flags"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], R"({"commit_seq":4,"op":"insert","pk":{"id":2},"row":{"id":2,"v":"a"}})");
  EXPECT_EQ(seen[2], R"({"commit_seq":6,"op":"delete","pk":{"id":2},"row":{}})");
}

TEST_F(RowBatches, PausedTableIsNotRead) {
  auto b = capturing({});
  exec("INSERT INTO items VALUES(1, 'a', 'b')");
  ASSERT_TRUE(b->state->set_paused("items", 1));
  ASSERT_TRUE(flush(*b));
  EXPECT_FALSE(must(b->state->outgoing_intent("items")));
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 1);
  EXPECT_EQ(must(b->state->journal_meta("items")).journal_epoch, "");
}

// A batch of an earlier configuration whose columns the selection now in
// force leaves out is quarantined, not delivered, and announces nothing.
TEST_F(RowBatches, AQuarantinedFlagsBatchRaisesNoEvents) {
  exec("CREATE TABLE flags(id INTEGER PRIMARY KEY, v TEXT)");
  auto old_config = managed_config();
  old_config.config_generation = 3;
  old_config.table_strategies["flags"] = TableStrategy{"rows", "", {}};
  auto g3 = connected(old_config);
  ASSERT_TRUE(install_rows_for_runtime(*g3, conn, "flags"));
  ASSERT_TRUE(remember_capture_selection(*g3, "flags"));
  exec("INSERT INTO flags VALUES(1, 'on')");

  auto narrowed = old_config;
  narrowed.config_generation = 4;
  narrowed.table_strategies["flags"] = TableStrategy{"rows", "", {"id"}};
  auto g4 = connected(narrowed);
  std::vector<std::string> seen;
  events.subscribe("ocpp.config.updated", std::make_shared<const std::function<void(std::string, nlohmann::json)>>(
                                              [&](std::string, nlohmann::json v) { seen.push_back(v.dump()); }));
  const auto before = device_publishes();
  ASSERT_TRUE(flush(*g4, "flags"));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(device_publishes(), before);
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'outgoing_intent'"), 1);
}
