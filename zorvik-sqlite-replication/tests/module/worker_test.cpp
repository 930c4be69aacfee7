// A source worker's turns against a source that the sqlite3 tool writes as
// a second process: commits and resumed tables that no later commit
// announces still leave by the next flush, a worker whose label another
// source took keeps its cadence, and an upload to a sink that never answers
// holds up neither the source's other tables, its controls nor its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "module_fixture.hpp"
#include "testing/https_server.hpp"

namespace zorvik::sqlite_replication {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::eventually;

// Turns each worker ended, by source path.
class TurnCount {
 public:
  void ended(const std::string& source) {
    std::lock_guard guard(mu_);
    ++turns_[source];
  }
  int of(const std::string& source) {
    std::lock_guard guard(mu_);
    return turns_[source];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> turns_;
};

class Worker : public testing::ModuleTest {
 protected:
  // The ids of `table`'s rows the cloud received.
  std::set<std::int64_t> sent_ids(const std::string& table) {
    std::set<std::int64_t> ids;
    for (auto& batch : link->published_json(testing::kRowsTopic))
      if (batch["source_table"] == table)
        for (auto& op : batch["rows"]) ids.insert(op["pk"]["id"].get<std::int64_t>());
    return ids;
  }
  bool wait_turns(const std::string& source, int more) {
    const int target = turns.of(source) + more;
    return eventually([&] { return turns.of(source) >= target; }, 30s);
  }
  WorkerHooks counting() {
    WorkerHooks hooks;
    hooks.turn_ended = [this](const std::string& source) { turns.ended(source); };
    return hooks;
  }
  Json control(const std::string& id, const std::string& kind, const std::string& table = "items") {
    return {{"control_id", id}, {"control_kind", kind}, {"source_table", table}};
  }

  TurnCount turns;
};

// Each turn waits its whole length, so no worker can have ended more turns
// than the time since its start holds, even when its channel lost its sender.
TEST_F(Worker, AWorkerWhoseLabelAnotherSourceTookKeepsItsCadence) {
  const std::string a = source("a.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  const std::string b = source("b.db", "CREATE TABLE items (id INTEGER PRIMARY KEY)");
  SqliteReplicationConfig c;
  c.source_alias = "same";
  c.source_db_path = a;
  c.state_db_path = (dir / "state-a.db").string();
  c.flush_interval = 100ms;
  SqliteReplicationConfig extra = c;
  extra.source_db_path = b;
  extra.state_db_path = (dir / "state-b.db").string();
  c.extra_sources.push_back(extra);
  // Validation refuses such a configuration; a worker started with one anyway
  // must still not spin.
  EXPECT_EQ(zorvik::testing::outcome(validate_source_configs(c)), "duplicate sqlite source_alias \"same\"");
  module = std::make_unique<SqliteReplicationModule>(c);
  module->set_worker_hooks(counting());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_turns(b, 5));
  const int replaced = turns.of(a);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_GE(replaced, 1);
  EXPECT_LE(replaced, elapsed / 100ms + 1) << "turns of the worker whose channel was replaced";
  // Controls reach the source that holds the label now.
  ASSERT_TRUE(deliver({{"control_id", "to-same"}, {"control_kind", "noop"}, {"source_alias", "same"}}));
  ASSERT_TRUE(wait_acks(1));
}

TEST_F(Worker, RowsHeldByAPauseLeaveAfterTheResumeWithoutAnotherCommit) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 50ms\n"));
  module->set_worker_hooks(counting());
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));
  ASSERT_TRUE(deliver(control("pause", "pause_lineage")));
  ASSERT_TRUE(wait_acks(1));
  app(db, "INSERT INTO items VALUES(1, 'a'), (2, 'b'), (3, 'c')");
  // The worker has seen the commit, flushed nothing of the paused table and
  // settled again: only the resume can send the rows now.
  ASSERT_TRUE(wait_turns(db, 40));
  EXPECT_TRUE(sent_ids("items").empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM __zorvik_journal"), 3);

  ASSERT_TRUE(deliver(control("resume", "resume_lineage")));
  ASSERT_TRUE(wait_acks(2));
  EXPECT_TRUE(eventually(
      [&] {
        return sent_ids("items") == std::set<std::int64_t>{1, 2, 3};
      },
      30s))
      << "rows journalled while paused were not sent after the resume";
  EXPECT_TRUE(eventually([&] { return count(db, "SELECT COUNT(*) FROM __zorvik_journal") == 0; }));
}

// The application commits exactly while the worker replaces its read
// connection, at a turn when nothing else is waiting: the commit still
// leaves, with no later commit to announce it.
TEST_F(Worker, ACommitWhileTheReadConnectionIsReplacedIsSent) {
  const std::string db = source("app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 20ms\n"));
  std::atomic<int> armed{-1};
  std::atomic<bool> committed{false};
  WorkerHooks hooks = counting();
  hooks.between_connections = [&](const std::string& path) {
    // The second replacement after arming: a whole identity period after
    // the last delivery, so the worker has settled.
    if (armed.load() < 0 || ++armed != 2) return;
    app(path, "INSERT INTO items VALUES(2, 'between')");
    committed = true;
  };
  module->set_worker_hooks(hooks);
  ASSERT_TRUE(start());
  app(db, "INSERT INTO items VALUES(1, 'first')");
  ASSERT_TRUE(eventually([&] { return sent_ids("items") == std::set<std::int64_t>{1}; }, 30s));
  ASSERT_TRUE(eventually([&] { return count(db, "SELECT COUNT(*) FROM __zorvik_journal") == 0; }));
  armed = 0;
  ASSERT_TRUE(eventually([&] { return committed.load(); }, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        return sent_ids("items") == std::set<std::int64_t>{1, 2};
      },
      30s))
      << "the commit made between the two connections was not sent";
}

// A sink that takes the object and never answers.
class HangingSink : public Worker {
 protected:
  void SetUp() override {
    Worker::SetUp();
    server = zorvik::testing::must(zorvik::testing::HttpsServer::start());
    env.set("SSL_CERT_FILE", server->ca_cert_path().string());
    server->handle("PUT", "/hang", [](const zorvik::testing::HttpRequest&) {
      zorvik::testing::HttpResponse r{200, "stored"};
      r.hold = std::chrono::hours(1);
      return r;
    });
  }
  void TearDown() override {
    // Ends a PUT still held, however the test ended.
    server->stop();
    Worker::TearDown();
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server;
  zorvik::testing::ScopedEnv env;
};

TEST_F(HangingSink, AnUploadInProgressHoldsUpNeitherOtherTablesNorControlsNorTheStop) {
  policy.max_payload_bytes = 131072;
  const std::string db = source("app.db",
                                "CREATE TABLE big (id INTEGER PRIMARY KEY, v BLOB);"
                                "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(build("  source_db_path: " + db + "\n  flush_interval: 50ms\n"));
  ASSERT_TRUE(start());
  // One row past the payload limit: its batch becomes an upload.
  app(db, "INSERT INTO big VALUES(1, randomblob(200000))");
  Json request;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : link->published_json(testing::kRequestTopic))
      if (r["request_kind"] == "url_request") request = r;
    return !request.is_null();
  }));
  Json grant = control("grant", "url_grant", "big");
  grant["batch_id"] = request["batch_id"];
  grant["segment_kind"] = request["segment_kind"];
  grant["presigned_url"] = server->url("/hang?sig=s3cr3t");
  ASSERT_TRUE(deliver(grant));
  ASSERT_TRUE(server->wait_for_requests(1, 30s));
  // Flushes before the grant was taken may have asked again.
  const auto asked = link->published(testing::kRequestTopic).size();

  // While the sink holds the PUT: the other table flows, controls are
  // carried out, the upload's URL is not asked for again.
  app(db, "INSERT INTO items VALUES(7, 'meanwhile')");
  EXPECT_TRUE(eventually([&] { return sent_ids("items") == std::set<std::int64_t>{7}; }, 30s));
  ASSERT_TRUE(deliver(control("noop", "noop")));
  EXPECT_TRUE(wait_acks(1));
  EXPECT_EQ(link->published(testing::kRequestTopic).size(), asked);

  // The stop ends the PUT; the upload waits for a grant after the restart.
  ASSERT_TRUE(stop());
  auto store = zorvik::testing::must(state::StateStore::open(dir / "data" / "sqlite-replication" / "state.db"));
  auto pending = zorvik::testing::must(store->pending_upload_by_batch(request["batch_id"].get<std::string>()));
  EXPECT_TRUE(pending);
  for (auto& r : link->published_json(testing::kRequestTopic)) EXPECT_NE(r["request_kind"], "finalize");
  std::vector<std::string> acked;
  for (auto& a : link->published_json(testing::kAckTopic)) acked.push_back(a["control_id"]);
  EXPECT_EQ(acked, std::vector<std::string>{"noop"});
}

}  // namespace
}  // namespace zorvik::sqlite_replication
