// The cloud's controls on a real source and state store: written-back rows
// as one upsert transaction, what write-back refuses, the managed checks,
// pause and resume, and when an acknowledgement goes out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flush/rows.hpp"
#include "module/capture.hpp"
#include "module/control.hpp"
#include "module_fixture.hpp"
#include "source/catalog.hpp"

namespace zorvik::sqlite_replication {
namespace {

using testing::managed_config;

Json control(const std::string& id, const std::string& kind, const std::string& table, Json extra = Json::object()) {
  Json j = {{"control_id", id}, {"control_kind", kind}, {"source_table", table}};
  j.update(extra);
  return j;
}

Json row(Json pk, Json values, std::int64_t version) {
  return {{"pk", std::move(pk)}, {"values", std::move(values)}, {"cloud_version", version}};
}

class Controls : public testing::BoundSourceTest {
 protected:
  void SetUp() override {
    BoundSourceTest::SetUp();
    exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    exec("CREATE TABLE pairs (a TEXT, b INTEGER, v TEXT, PRIMARY KEY (b, a))");
    exec("CREATE TABLE ignored (id INTEGER PRIMARY KEY, v TEXT)");
    exec("CREATE TABLE readings (ts TEXT, v REAL)");
  }
  std::shared_ptr<RuntimeBindings> set_up(SqliteReplicationConfig config) {
    config.table_strategies["ignored"] = TableStrategy{"ignore", "", {}};
    config.table_strategies["readings"] = TableStrategy{"telemetry", "ts", {}};
    if (config.managed) {
      config.table_strategies["items"] = TableStrategy{"rows", "", {}};
      config.table_strategies["pairs"] = TableStrategy{"rows", "", {}};
    }
    auto b = bind(config);
    EXPECT_TRUE(bootstrap_tables(*b));
    return b;
  }
  Status send(RuntimeBindings& b, const Json& c) { return handle_control(b, c.dump()); }
  std::size_t acks() const { return link->published(testing::kAckTopic).size(); }
};

TEST_F(Controls, StateWriteStatementFollowsTheKeyOrder) {
  struct Case {
    std::vector<std::string> columns, key;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {{"id", "name"},
       {"id"},
       R"(INSERT INTO "t" ("id", "name") VALUES (?, ?) ON CONFLICT ("id") DO UPDATE SET "name" = excluded."name")"},
      {{"id"}, {"id"}, R"(INSERT INTO "t" ("id") VALUES (?) ON CONFLICT ("id") DO NOTHING)"},
      {{"a", "b", "v"},
       {"b", "a"},
       R"(INSERT INTO "t" ("a", "b", "v") VALUES (?, ?, ?) ON CONFLICT ("b", "a") DO UPDATE SET "v" = excluded."v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_write_statement("t", c.columns, c.key), c.sql);
}

TEST_F(Controls, StateWriteUpsertsAcknowledgesAndComesBackWithItsCloudVersion) {
  auto b = set_up({});
  exec("INSERT INTO pairs VALUES('x', 1, 'old')");
  ASSERT_TRUE(flush_all_tables(*b));
  const auto sent = link->published(testing::kRowsTopic).size();

  Json rows =
      Json::array({row({{"a", "x"}, {"b", 1}}, {{"v", "new"}}, 41), row({{"a", "y"}, {"b", 2}}, Json::object(), 42)});
  ASSERT_TRUE(send(*b, control("c-1", "state_write", "pairs", {{"rows", rows}})));
  EXPECT_EQ(text("SELECT group_concat(a || b || coalesce(v, '-'), ',') FROM (SELECT * FROM pairs ORDER BY b)"),
            "x1new,y2-");
  auto ack = link->published_json(testing::kAckTopic);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0], Json::parse(R"({"format_version":1,"control_id":"c-1"})"));

  // The write went through the capture like any other: it returns to the
  // cloud carrying the version the cloud gave it.
  ASSERT_TRUE(flush_all_tables(*b));
  auto batches = link->published_json(testing::kRowsTopic);
  ASSERT_EQ(batches.size(), sent + 1);
  std::vector<std::int64_t> versions;
  for (auto& op : batches.back()["rows"]) versions.push_back(op.value("lkcv", -1));
  EXPECT_EQ(versions, (std::vector<std::int64_t>{41, 42}));
}

TEST_F(Controls, AFailingRowRollsBackTheWholeWriteAndSendsNoAck) {
  auto b = set_up({});
  struct Case {
    Json second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {row({{"id", 2}}, {{"nope", 1}}, 2), "unknown state_write column \"nope\""},
      {row({{"name", "x"}}, Json::object(), 2), "state_write row missing pk column id"},
  };
  for (const auto& c : cases) {
    Json rows = Json::array({row({{"id", 1}}, {{"name", "a"}}, 1), c.second, row({{"id", 3}}, Json::object(), 3)});
    auto st = send(*b, control("c", "state_write", "items", {{"rows", rows}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), c.error);
    EXPECT_EQ(text("SELECT COUNT(*) || '' FROM items"), "0");
    EXPECT_FALSE(b->state->get_cloud_version("items", "id=1").value_or(0));
  }
  EXPECT_EQ(acks(), 0u);
}

TEST_F(Controls, WriteBackOnlyReachesTablesCapturedAsRows) {
  exec("CREATE TABLE counters (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  exec("INSERT INTO counters(v) VALUES('x')");
  auto b = set_up({});
  for (const std::string table :
       {"__zorvik_capture_state", "__ZORVIK_JOURNAL", "sqlite_sequence", "ignored", "readings", "ITEMS", "absent"}) {
    Json rows = Json::array({row({{"table_name", "x"}, {"name", "x"}, {"seq", 1}, {"id", 1}}, Json::object(), 1)});
    auto st = send(*b, control("c", "state_write", table, {{"rows", rows}}));
    ASSERT_FALSE(st) << table;
    EXPECT_EQ(st.error().render(), "state_write refused: table \"" + table + "\" is not captured as rows");
  }
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM __zorvik_capture_state WHERE table_name = 'x'"), "0");
  EXPECT_EQ(text("SELECT seq || '' FROM sqlite_sequence WHERE name = 'counters'"), "1");
  EXPECT_EQ(acks(), 0u);
}

TEST_F(Controls, ManagedControlsMustMatchTheActiveConfiguration) {
  auto b = set_up(managed_config());
  const auto c = managed_config();
  const Json identity = {{"source_alias", c.source_alias},
                         {"config_generation", c.config_generation},
                         {"config_policy_id", c.config_policy_id},
                         {"config_policy_revision", c.config_policy_revision}};
  struct Case {
    const char* name;
    Json control;
    std::string error;  // empty: accepted
  };
  Json newer = identity;
  newer["config_policy_revision"] = c.config_policy_revision + 1;
  const std::vector<Case> cases = {
      {"newer revision", control("1", "state_write", "items", newer),
       "control configuration identity does not match active source"},
      {"no table", control("2", "pause_lineage", "", identity), "control targets an inactive managed table"},
      {"ignored table", control("3", "pause_lineage", "ignored", identity),
       "control targets an inactive managed table"},
      {"active table", control("4", "pause_lineage", "items", identity), ""},
  };
  for (const auto& k : cases) {
    auto st = send(*b, k.control);
    EXPECT_EQ(st ? std::string() : st.error().render(), k.error) << k.name;
  }
  auto ack = link->published_json(testing::kAckTopic);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]["control_id"], "4");
  EXPECT_EQ(ack[0]["config_generation"], c.config_generation);
}

TEST_F(Controls, PauseResumeAndUnknownKinds) {
  auto b = set_up({});
  ASSERT_TRUE(send(*b, control("p", "pause_lineage", "items")));
  EXPECT_EQ(b->state->is_paused("items").value_or(std::nullopt), 0);
  ASSERT_TRUE(send(*b, control("p2", "pause_lineage", "items", {{"server_watermark", 9}})));
  EXPECT_EQ(b->state->is_paused("items").value_or(std::nullopt), 9);

  // Paused, nothing is sent; after the resume the next pass sends it, and
  // the buffer's batch goes out with the resume itself.
  exec("INSERT INTO items VALUES(1, 'a')");
  ASSERT_TRUE(flush_all_tables(*b));
  EXPECT_TRUE(link->published(testing::kRowsTopic).empty());
  ASSERT_TRUE(b->state->enqueue_buffer("items", std::string(testing::kRowsTopic), "buffered", 0));
  ASSERT_TRUE(send(*b, control("r", "resume_lineage", "items")));
  EXPECT_FALSE(b->state->is_paused("items").value_or(1));
  EXPECT_EQ(link->published(testing::kRowsTopic), std::vector<std::string>{"buffered"});
  ASSERT_TRUE(flush_all_tables(*b));
  EXPECT_EQ(link->published(testing::kRowsTopic).size(), 2u);

  ASSERT_TRUE(send(*b, control("u", "something_else", "items", {{"source_alias", "z"}, {"config_generation", 3}})));
  auto ack = link->published_json(testing::kAckTopic);
  ASSERT_EQ(ack.size(), 4u);
  EXPECT_EQ(ack[3], Json::parse(R"({"format_version":1,"control_id":"u","source_alias":"z","config_generation":3})"));
}

TEST_F(Controls, ResumeAfterARetentionGapStartsASnapshotUpload) {
  auto b = set_up({});
  exec("INSERT INTO items VALUES(1, 'a'), (2, 'b')");
  ASSERT_TRUE(send(*b, control("p", "pause_lineage", "items")));
  ASSERT_TRUE(b->state->enqueue_buffer("items", std::string(testing::kRowsTopic), "first", 0));
  // Past the buffer's bound: refused, and the table has a retention gap.
  ASSERT_FALSE(b->state->enqueue_buffer("items", std::string(testing::kRowsTopic), "second", 6));
  ASSERT_TRUE(b->state->has_retention_gap("items").value_or(false));

  ASSERT_TRUE(send(*b, control("r", "resume_lineage", "items")));
  EXPECT_FALSE(b->state->has_retention_gap("items").value_or(true));
  EXPECT_FALSE(b->state->is_paused("items").value_or(1));
  EXPECT_TRUE(link->published(testing::kRowsTopic).empty()) << "the buffer is dropped, not sent";
  auto upload = b->state->pending_upload_for_table("items").value_or(std::nullopt);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->segment_kind, "bootstrap_snapshot");
  auto requests = link->published_json(testing::kRequestTopic);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request_kind"], "url_request");
  EXPECT_EQ(requests[0]["segment_kind"], "bootstrap_snapshot");
}

TEST_F(Controls, UndecodableControlsAreErrorsWithoutAck) {
  auto b = set_up({});
  for (const std::string payload : {"not json", "{}", R"({"control_id":"x","control_kind":7})"})
    EXPECT_FALSE(handle_control(*b, payload)) << payload;
  EXPECT_EQ(acks(), 0u);
}

}  // namespace
}  // namespace zorvik::sqlite_replication
