// The running module over the in-memory transport: starting and stopping
// its workers, what reaches the cloud, control routing and its bounded
// channels, signed controls, and the health a worker reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../signed_control.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "managed_config/envelope.hpp"
#include "module_fixture.hpp"

namespace zorvik::sqlite_replication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::eventually;

Json noop(const std::string& id, const std::string& alias = "") {
  Json j = {{"control_id", id}, {"control_kind", "noop"}, {"source_table", "items"}};
  if (!alias.empty()) j["source_alias"] = alias;
  return j;
}

std::vector<std::string> ack_ids(const testing::CloudLink& link) {
  std::vector<std::string> out;
  for (auto& a : link.published_json(testing::kAckTopic)) out.push_back(a["control_id"]);
  return out;
}

class Module : public testing::ModuleTest {};

TEST(ReplicationCadence, IdentityIsCheckedAboutEveryThirtySeconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::uint64_t>> cases = {{5s, 6},  {10s, 3},    {7s, 4},
                                                                                 {45s, 1}, {500ms, 30}, {30s, 1}};
  for (auto [turn, period] : cases) EXPECT_EQ(identity_period(turn), period) << turn.count();
}

TEST(ReplicationChannel, HoldsSixtyFourAndNeverBlocksTheSender) {
  ControlChannel channel;
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += channel.try_send(std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(channel.try_receive(), "0");
  channel.close();
  EXPECT_FALSE(channel.try_send("late"));
  // Closed: what is queued is still taken, then the wait ends at once.
  int left = 0;
  while (channel.receive_for(1h)) ++left;
  EXPECT_EQ(left, 63);
}

TEST_F(Module, AValidCandidateIsTakenWithoutRestartAndABadOneIsRefused) {
  struct Case {
    std::string running, candidate;
    std::optional<bool> restart;  // none: the candidate is refused
  };
  const std::vector<Case> cases = {
      {"  flush_interval: 5s\n", "  flush_interval: 9s\n", false},
      {"  flush_interval: 5s\n", "  source_db_path: /x/a.db\n", false},
      {"  source_db_path: /x/a.db\n", "  source_db_path: /x/a.db\n", false},
      {"  flush_interval: 5s\n", "  flush_interval: soon\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(build(c.running));
    auto candidate = zorvik::testing::must(zorvik_core::Profile::from_yaml_text(
        "name: t\nconnection:\n  transport: memory\n  device_id: d\n  root_topic: root\nsqlite-replication:\n" +
        c.candidate));
    auto r = module->validate_managed_profile(candidate, {});
    EXPECT_EQ(r ? std::optional<bool>(*r) : std::nullopt, c.restart) << c.running << " -> " << c.candidate;
  }
}

TEST_F(Module, StartWithoutSourceIdlesAndAMissingUnmanagedSourceFails) {
  ASSERT_TRUE(build("  flush_interval: 1h\n"));
  ASSERT_TRUE(start());
  EXPECT_FALSE(link->subscribed(testing::kControlTopic));
  ASSERT_TRUE(stop());

  const std::string missing = (dir / "missing.db").string();
  ASSERT_TRUE(build("  source_db_path: " + missing + "\n"));
  auto st = start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "sqlite source does not exist: " + missing);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Module, CommitsReachTheCloudAfterTheirSchemaAndTheJournalEmpties) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 50ms\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(link->subscribed(testing::kControlTopic));
  for (int i = 1; i <= 20; ++i) exec(db, "INSERT INTO items VALUES(" + std::to_string(i) + ", 'n')");

  std::set<std::int64_t> ids;
  ASSERT_TRUE(eventually([&] {
    ids.clear();
    for (auto& batch : link->published_json(testing::kRowsTopic))
      for (auto& op : batch["rows"]) ids.insert(op["pk"]["id"].get<std::int64_t>());
    return ids.size() == 20;
  }));
  ASSERT_TRUE(eventually([&] { return count(db, "SELECT COUNT(*) FROM __zorvik_journal") == 0; }));
  auto schema = link->published_json(testing::kSchemaTopic);
  ASSERT_FALSE(schema.empty());
  EXPECT_EQ(schema[0]["source_table"], "items");
  ASSERT_TRUE(stop());
  EXPECT_FALSE(link->subscribed(testing::kControlTopic));
}

TEST_F(Module, ABacklogIsSentWithoutWaitingForLaterTurns) {
  // Each 4,096-row batch fits one message.
  policy.max_payload_bytes = 4194304;
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 24h\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));
  exec(db,
       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 10000) "
       "INSERT INTO items SELECT i, 'n' FROM s");
  // A control ends the day-long wait; the three batches then follow at once.
  ASSERT_TRUE(deliver(noop("wake")));
  ASSERT_TRUE(eventually([&] { return link->published(testing::kRowsTopic).size() == 3; }));
  std::size_t rows = 0;
  for (auto& batch : link->published_json(testing::kRowsTopic)) rows += batch["rows"].size();
  EXPECT_EQ(rows, 10000u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM __zorvik_journal"), 0);
}

TEST_F(Module, ControlsAreRoutedByAlias) {
  const std::string a = source("a.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  const std::string b = source("b.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  source_db_path: " + a + "\n  source_alias: a\n  flush_interval: 1h\n  extra_sources:\n" +
                    "    - source_db_path: " + b + "\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(deliver(noop("to-a", "a")));
  ASSERT_TRUE(deliver(noop("to-nobody", "zz")));
  ASSERT_TRUE(deliver(noop("to-all")));
  ASSERT_TRUE(deliver(noop("to-legacy", "__legacy_1")));
  ASSERT_TRUE(wait_acks(4));
  ASSERT_TRUE(deliver(noop("last", "a")));
  ASSERT_TRUE(wait_acks(5));
  std::multiset<std::string> ids;
  for (auto& id : ack_ids(*link)) ids.insert(id);
  EXPECT_EQ(ids, (std::multiset<std::string>{"to-a", "to-all", "to-all", "to-legacy", "last"}));
}

TEST_F(Module, ManagedControlsAreRoutedToTheSourceOfTheirAlias) {
  const std::string a = source("a.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  const std::string b = source("b.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  SqliteReplicationConfig c = testing::managed_config();
  c.source_db_path = a;
  c.flush_interval = 1h;
  c.table_strategies["items"] = TableStrategy{"rows", "", {}};
  SqliteReplicationConfig extra = c;
  extra.source_alias = "other";
  extra.source_db_path = b;
  c.extra_sources.push_back(extra);
  module = std::make_unique<SqliteReplicationModule>(c);
  auto ctx = context();
  ASSERT_TRUE(module->init(ctx));
  ASSERT_TRUE(start());
  auto pause = [](const std::string& id, const std::string& alias) {
    Json j = {{"control_id", id},       {"control_kind", "pause_lineage"}, {"source_table", "items"},
              {"config_generation", 7}, {"config_policy_id", "p"},         {"config_policy_revision", 2}};
    if (!alias.empty()) j["source_alias"] = alias;
    return j;
  };
  // Unaddressed, a control is the default source's, whose identity names
  // its alias: refused there, and seen by no other source.
  ASSERT_TRUE(deliver(pause("unaddressed", "")));
  ASSERT_TRUE(deliver(pause("to-other", "other")));
  ASSERT_TRUE(deliver(pause("to-default", "default")));
  ASSERT_TRUE(wait_acks(2));
  std::multiset<std::string> ids;
  for (auto& id : ack_ids(*link)) ids.insert(id);
  EXPECT_EQ(ids, (std::multiset<std::string>{"to-other", "to-default"}));
  EXPECT_TRUE(module->bindings()[1]->state->is_paused("items").value_or(std::nullopt));
}

TEST_F(Module, ABurstForOneSourceKeepsTheFirstSixtyFour) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 1h\n"));
  ASSERT_TRUE(start());
  // The worker stays inside its first control until the acknowledgement is let go.
  link->hold();
  ASSERT_TRUE(deliver(noop("first")));
  ASSERT_TRUE(link->wait_for_plain_publishes(1));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(deliver(noop("b" + std::to_string(i))));
  link->release();
  ASSERT_TRUE(wait_acks(65));
  ASSERT_TRUE(deliver(noop("after")));
  ASSERT_TRUE(wait_acks(66));
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 64; ++i) expected.push_back("b" + std::to_string(i));
  expected.push_back("after");
  EXPECT_EQ(ack_ids(*link), expected);
}

TEST_F(Module, BadControlsAreDroppedAndTheNextIsTaken) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 1h\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(link->deliver(testing::kControlTopic, "not a control"));
  ASSERT_TRUE(deliver(noop("unknown source", "nobody")));
  // Decodes, fails inside the worker: logged, not acknowledged.
  ASSERT_TRUE(
      deliver({{"control_id", "fails"},
               {"control_kind", "state_write"},
               {"source_table", "absent"},
               {"rows", Json::array({{{"pk", {{"id", 1}}}, {"values", Json::object()}, {"cloud_version", 1}}})}}));
  ASSERT_TRUE(deliver(noop("good")));
  ASSERT_TRUE(wait_acks(1));
  EXPECT_EQ(ack_ids(*link), std::vector<std::string>{"good"});
}

TEST_F(Module, StopReturnsWhileWorkersWait) {
  const std::string a = source("a.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  const std::string b = source("b.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  source_db_path: " + a + "\n  flush_interval: 24h\n  extra_sources:\n    - source_db_path: " + b +
                    "\n      flush_interval: 24h\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));
  // A turn lasts a day: only the stop itself can end the waits.
  ASSERT_TRUE(stop());
  EXPECT_FALSE(link->subscribed(testing::kControlTopic));
  ASSERT_TRUE(start());
  EXPECT_TRUE(health());
}

TEST_F(Module, AManagedSourceIsPickedUpOnceItsFileAppears) {
  const fs::path db = dir / "later.db";
  SqliteReplicationConfig c = testing::managed_config();
  c.source_db_path = db.string();
  c.flush_interval = 50ms;
  c.table_strategies["items"] = TableStrategy{"rows", "", {}};
  module = std::make_unique<SqliteReplicationModule>(c);
  auto ctx = context();
  ASSERT_TRUE(module->init(ctx));
  ASSERT_TRUE(start());
  EXPECT_FALSE(fs::exists(db)) << "a managed source is never created";

  // Made elsewhere and moved into place whole, as an application would.
  source("staging.db", "CREATE TABLE items (id INTEGER PRIMARY KEY); INSERT INTO items VALUES(1)");
  fs::rename(dir / "staging.db", db);
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));
  exec(db.string(), "INSERT INTO items VALUES(2)");
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kRowsTopic).empty(); }));
  auto batch = link->published_json(testing::kRowsTopic).front();
  EXPECT_EQ(batch["rows"][0]["pk"], Json::parse(R"({"id":2})"));
  EXPECT_EQ(batch["config_generation"], 7);
}

TEST_F(Module, AReplacedSourceIsAnnouncedAgain) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 50ms\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return link->published(testing::kSchemaTopic).size() == 1; }));
  const std::string before = module->bindings()[0]->state->meta_value("source_db_identity").value_or("");

  source("new.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, extra TEXT)");
  fs::rename(dir / "new.db", db);
  ASSERT_TRUE(eventually([&] { return link->published(testing::kSchemaTopic).size() >= 2; }));
  auto observed = link->published_json(testing::kSchemaTopic).back();
  EXPECT_EQ(observed["schema_columns"]["columns"].size(), 2u);
  const std::string after = module->bindings()[0]->state->meta_value("source_db_identity").value_or("");
  EXPECT_NE(after, before);
  exec(db, "INSERT INTO items VALUES(1, 'x')");
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kRowsTopic).empty(); }));
}

TEST_F(Module, AReplacedStateFileMakesTheWorkerUnhealthy) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  source_db_path: " + db +
                    "\n  flush_interval: 50ms\n  state_db_path: " + (dir / "state.db").string() + "\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(health());
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));

  fs::copy_file(dir / "state.db", dir / "copy.db");
  fs::rename(dir / "copy.db", dir / "state.db");
  exec(db, "INSERT INTO items VALUES(1)");
  Status h;
  ASSERT_TRUE(eventually([&] { return !(h = health()); }));
  EXPECT_TRUE(h.error().render().starts_with("sqlite replication worker failed: ")) << h.error().render();
  EXPECT_NE(h.error().render().find("state database was replaced"), std::string::npos) << h.error().render();
}

// Signed control on: only a signed message's data is an ingest control.
class SignedModule : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    policy = {};
    policy.signed_control.key = "replication-key";
    policy.nonce_dir = dir / "nonces";
    policy.normalize();
  }
  std::string signed_control(const Json& data, const std::string& nonce, const std::string& key = "replication-key") {
    return testing::signed_control(data, nonce, key);
  }
};

TEST_F(SignedModule, OnlySignedFreshControlsAreCarriedOut) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 1h\n"));
  ASSERT_TRUE(start());
  auto write = [](const std::string& id, const std::string& name) {
    return Json{{"control_id", id},
                {"control_kind", "state_write"},
                {"source_table", "items"},
                {"rows", Json::array({{{"pk", {{"id", 1}}}, {"values", {{"name", name}}}, {"cloud_version", 3}}})}};
  };
  const std::string good = signed_control(write("ok", "signed"), "n-1");
  std::string tampered = good;
  tampered.replace(tampered.find("signed"), 6, "forged");
  const std::vector<std::string> refused = {
      write("plain", "unsigned").dump(),
      tampered,
      signed_control(write("wrong key", "other key"), "n-2", "another-key"),
  };
  for (const auto& p : refused) ASSERT_TRUE(link->deliver(testing::kControlTopic, p));
  ASSERT_TRUE(link->deliver(testing::kControlTopic, good));
  ASSERT_TRUE(wait_acks(1));
  // Replayed: refused, and the marker after it shows it had its turn.
  exec(db, "UPDATE items SET name = 'local' WHERE id = 1");
  ASSERT_TRUE(link->deliver(testing::kControlTopic, good));
  ASSERT_TRUE(link->deliver(testing::kControlTopic, signed_control(noop("marker"), "n-3")));
  ASSERT_TRUE(wait_acks(2));
  EXPECT_EQ(ack_ids(*link), (std::vector<std::string>{"ok", "marker"}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM items WHERE name = 'local'"), 1);
}

}  // namespace
}  // namespace zorvik::sqlite_replication
