// The agent program replicating an application's database: the capture
// tests' writer commits throughout, a real mosquitto carries the batches to
// a watching cloud, and the test plays the cloud's side of the controls,
// signed with the profile's key, with uploads granted to a loopback HTTPS
// server.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../signed_control.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "managed_config/cache.hpp"
#include "managed_config/envelope.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "state/state_store.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "replication-control-key";
constexpr const char* kRoot = "/zorvik/dev-1";
constexpr const char* kWaiting = R"("error":"waiting for pending SQLite upload grant")";
constexpr const char* kApplied = R"("state":"applied")";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A managed configuration as the cloud sends it.
zorvik_core::managed_config::DesiredConfig envelope(std::uint64_t generation, const std::string& profile_json,
                                                    bool disabled = false,
                                                    const std::optional<std::string>& secrets_json = std::nullopt) {
  zorvik_core::managed_config::DesiredConfig c;
  c.format_version = 1;
  c.generation = generation;
  if (!disabled) {
    c.policy_id = "policy-1";
    c.policy_revision = 1;
    c.assignment_id = "assignment-1";
  }
  c.content_hash = zorvik::sha256_hex(profile_json);
  c.profile_json = profile_json;
  c.disabled = disabled;
  if (secrets_json) {
    c.secrets_json = *secrets_json;
    c.secrets_hash = zorvik::sha256_hex(*secrets_json);
  }
  return c;
}

class ReplicationAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = must(MosquittoBroker::start({.persistence = true}));
    cloud = std::make_unique<MqttObserver>(broker->port(), "cloud", std::string(kRoot) + "/sync/#", tmp.path(), true);
    ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to cloud", 30s));
    // The application's database, made by the application before it writes.
    must(zorvik::sqlite::Database::open(source_db));
  }
  void TearDown() override {
    if (writer && writer->running()) {
      std::ofstream(tmp / "stop") << "stop";
      (void)writer->wait_exit(60s);
    }
    agent.reset();
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZORVIK_ROOT", (tmp / "root").string()},
            {"ZORVIK_STANDIN_STATE_DIR", (tmp / "standin").string()},
            {"NO_COLOR", "1"},
            {"ZORVIK_LOG_FILE", std::nullopt},
            {"SSL_CERT_FILE", ca_file.empty() ? std::nullopt : std::optional<std::string>(ca_file)}};
  }

  fs::path profile(const std::string& security) {
    return profile(security, "  source_db_path: " + source_db.string() + "\n  state_db_path: " + state_db.string() +
                                 "\n  flush_interval: 200ms\n");
  }
  fs::path profile(const std::string& security, const std::string& section) {
    return tmp.write("profile.yaml",
                     "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker->url() +
                         "\n  device_id: dev-1\n  root_topic: " + kRoot +
                         "\n  mqtt:\n    tls:\n      client_cert_path: " + broker->client_cert_path().string() +
                         "\n      client_key_path: " + broker->client_key_path().string() + "\nsecurity:\n" + security +
                         "sqlite-replication:\n" + section);
  }

  void launch(const fs::path& profile_path) {
    agent = std::make_unique<BackgroundProcess>(
        BackgroundProcess::Options{{bin_path("zorvik-agent").string(), "--client", profile_path.string()},
                                   env(),
                                   tmp.path(),
                                   tmp / "agent.out",
                                   tmp / "agent.err"});
  }
  void start_agent(const std::string& security) {
    const auto path = profile(security);
    agent.reset();
    launch(path);
    ASSERT_TRUE(eventually([&] { return !received("sync/schema/observe").empty() || !agent->running(); }, 60s))
        << agent->err();
    ASSERT_TRUE(agent->running()) << agent->err();
  }

  void start_writer() {
    writer = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
        .args = {bin_path("zorvik-source-writer").string(), source_db.string(), (tmp / "stop").string(), "1"},
        .out = tmp / "writer.out",
        .err = tmp / "writer.err"});
    wait_commits(5);
  }
  void wait_commits(std::size_t more) {
    const auto target = occurrences(writer->out(), "committed ") + more;
    ASSERT_TRUE(
        eventually([&] { return occurrences(writer->out(), "committed ") >= target || !writer->running(); }, 60s))
        << writer->err();
    ASSERT_TRUE(writer->running()) << writer->err();
  }
  // The writer ends cleanly: none of its own writes failed beside the capture.
  void stop_writer() {
    std::ofstream(tmp / "stop") << "stop";
    ASSERT_EQ(writer->wait_exit(60s), std::optional<int>(0)) << writer->err();
  }

  // Payloads the cloud received on <root>/<suffix>, in order.
  std::vector<zorvik::Json> received(const std::string& suffix) const {
    const std::string prefix = std::string(kRoot) + "/" + suffix + " ";
    std::vector<zorvik::Json> out;
    for (auto& line : cloud->lines())
      if (line.starts_with(prefix)) out.push_back(must(zorvik::parse_json_strict(line.substr(prefix.size()))));
    return out;
  }
  std::int64_t source_count(const std::string& sql) {
    auto db = must(zorvik::sqlite::Database::open(source_db, {.busy_timeout = 5s}));
    auto stmt = must(db.prepare(sql));
    EXPECT_TRUE(stmt.step().value_or(false)) << sql;
    return stmt.column<std::int64_t>(0).value_or(-1);
  }

  std::string sign(const zorvik::Json& data, const std::string& nonce) const {
    return zorvik::sqlite_replication::testing::signed_control(data, nonce, kKey);
  }
  void send(const std::string& payload) {
    ASSERT_TRUE(broker->publish(std::string(kRoot) + "/sync/ingest/control", payload));
  }
  std::vector<std::string> acks() const {
    std::vector<std::string> out;
    for (auto& a : received("sync/ingest/ack")) out.push_back(a["control_id"]);
    return out;
  }
  bool wait_ack(const std::string& id) const {
    return eventually(
        [&] {
          auto a = acks();
          return std::find(a.begin(), a.end(), id) != a.end();
        },
        60s);
  }

  // Runs SQL as the application does, through the sqlite3 tool in a process of its own.
  void app(const std::string& sql) const {
    auto r = run_process({.args = {"/usr/bin/sqlite3", "-bail", "-cmd", ".timeout 5000", source_db.string(), sql}});
    ASSERT_EQ(r.status, 0) << sql << "\n" << r.err;
  }
  // The row operations of `table` the cloud received, in order.
  std::vector<zorvik::Json> received_rows(const std::string& table) const {
    std::vector<zorvik::Json> out;
    for (auto& batch : received("sync/rows/batch"))
      if (batch["source_table"] == table)
        for (auto& op : batch["rows"]) out.push_back(op);
    return out;
  }
  // Waits until the cloud holds an operation of `table` whose row has `id`, and returns that row.
  zorvik::Json wait_row(const std::string& table, std::int64_t id) const {
    zorvik::Json found;
    EXPECT_TRUE(eventually(
        [&] {
          for (auto& op : received_rows(table))
            if (op["op"] != "delete" && op["row"]["id"] == id) found = op["row"];
          return !found.is_null();
        },
        60s))
        << table << " row " << id << " never arrived\n"
        << agent->err();
    return found;
  }
  std::string trigger_names(const std::string& table) {
    auto db = must(zorvik::sqlite::Database::open(source_db, {.busy_timeout = 5s}));
    auto stmt = must(db.prepare(
        "SELECT COALESCE(group_concat(name, '|'), '') FROM (SELECT name FROM sqlite_schema WHERE type = 'trigger' "
        "AND tbl_name = ?1 ORDER BY name)"));
    EXPECT_TRUE(stmt.bind(1, table));
    EXPECT_TRUE(stmt.step().value_or(false));
    return stmt.column<std::string>(0).value_or("<error>");
  }

  TempDir tmp;
  fs::path source_db = tmp / "app.db";
  fs::path state_db = tmp / "root" / "replication" / "state.db";
  std::string ca_file;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MqttObserver> cloud;
  std::unique_ptr<BackgroundProcess> agent;
  std::unique_ptr<BackgroundProcess> writer;
};

TEST_F(ReplicationAgent, WriterCommitsReachTheCloudWholeAcrossABrokerRestart) {
  start_writer();
  start_agent("  max_payload_bytes: 16777216\n");
  ASSERT_TRUE(eventually([&] { return !received("sync/rows/batch").empty(); }, 60s)) << agent->err();
  // The layout is announced before any batch of the table.
  {
    const auto lines = cloud->lines();
    auto first = [&](const std::string& suffix) {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(std::string(kRoot) + "/" + suffix + " ")) return i;
      return lines.size();
    };
    EXPECT_LT(first("sync/schema/observe"), first("sync/rows/batch"));
  }

  ASSERT_TRUE(broker->stop());
  wait_commits(50);
  ASSERT_TRUE(broker->start_again());
  wait_commits(50);
  stop_writer();

  const std::int64_t total = source_count("SELECT seq FROM sqlite_sequence WHERE name = '__zorvik_journal_seq'");
  ASSERT_GT(total, 100);
  // commit sequence -> the batches that carried it
  std::map<std::int64_t, std::set<std::string>> carried;
  ASSERT_TRUE(eventually(
      [&] {
        carried.clear();
        for (auto& batch : received("sync/rows/batch"))
          for (auto& op : batch["rows"]) carried[op["commit_seq"].get<std::int64_t>()].insert(batch["batch_id"]);
        return carried.size() >= static_cast<std::size_t>(total);
      },
      120s))
      << carried.size() << " of " << total << "\n"
      << agent->err();
  std::int64_t seq = 0;
  for (auto& [s, batches] : carried) {
    EXPECT_EQ(s, ++seq) << "commit " << seq << " was lost";
    EXPECT_EQ(batches.size(), 1u) << "commit " << s << " went out in " << batches.size() << " batches";
  }
  ASSERT_TRUE(eventually([&] { return source_count("SELECT COUNT(*) FROM __zorvik_journal") == 0; }, 60s));
}

TEST_F(ReplicationAgent, SignedControlsWriteBackAndResumeAfterARetentionGap) {
  auto server = must(HttpsServer::start());
  ca_file = server->ca_cert_path().string();
  server->handle("PUT", "/obj", [](const HttpRequest&) { return HttpResponse{200, "stored"}; });
  {
    auto db = must(zorvik::sqlite::Database::open(source_db));
    ASSERT_TRUE(db.exec("CREATE TABLE settings (scope TEXT, k INTEGER, v TEXT, PRIMARY KEY (k, scope))"));
  }
  start_writer();
  const std::string security = std::string("  signed_control:\n    key: ") + kKey + "\n";
  start_agent(security);

  const zorvik::Json write = {
      {"control_id", "w-1"},
      {"control_kind", "state_write"},
      {"source_table", "settings"},
      {"rows",
       zorvik::Json::array(
           {{{"pk", {{"scope", "fleet"}, {"k", 1}}}, {"values", {{"v", "from-cloud"}}}, {"cloud_version", 77}}})}};
  const std::string signed_write = sign(write, "n-1");
  std::string tampered = sign(write, "n-2");
  tampered.replace(tampered.find("from-cloud"), 10, "from-evil!");
  zorvik::Json unsigned_write = write;
  unsigned_write["control_id"] = "w-unsigned";
  send(unsigned_write.dump());
  send(tampered);
  send(signed_write);
  ASSERT_TRUE(wait_ack("w-1")) << agent->err();
  EXPECT_EQ(source_count("SELECT COUNT(*) FROM settings WHERE v = 'from-cloud'"), 1);

  // Signed but aimed at the capture's own table: refused, logged, not acknowledged.
  zorvik::Json journal_write = write;
  journal_write["control_id"] = "w-journal";
  journal_write["source_table"] = "__zorvik_journal";
  send(sign(journal_write, "n-journal"));
  ASSERT_TRUE(agent->wait_for_err("state_write refused: table \"__zorvik_journal\" is not captured as rows", 1, 60s))
      << agent->err();
  EXPECT_EQ(agent->err_count("sqlite replication control failed"), 1u) << agent->err();

  // The write goes round the capture and returns with the cloud's version.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& batch : received("sync/rows/batch")) {
          if (batch["source_table"] != "settings") continue;
          for (auto& op : batch["rows"])
            if (op.value("lkcv", 0) == 77 && op["row"]["v"] == "from-cloud") return true;
        }
        return false;
      },
      60s));

  // A replay, even after the agent was restarted, changes nothing.
  ASSERT_TRUE(source_count("SELECT COUNT(*) FROM settings") == 1);
  {
    auto db = must(zorvik::sqlite::Database::open(source_db, {.busy_timeout = 5s}));
    ASSERT_TRUE(db.exec("UPDATE settings SET v = 'local'"));
  }
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait_exit(60s), std::optional<int>(0)) << agent->err();

  // Meanwhile the table was paused and its buffer overflowed.
  {
    auto store = must(zorvik::sqlite_replication::state::StateStore::open(state_db));
    ASSERT_TRUE(store->set_paused("settings", 0));
    ASSERT_FALSE(store->enqueue_buffer("settings", std::string(kRoot) + "/sync/rows/batch", "too large", 1));
    ASSERT_TRUE(store->has_retention_gap("settings").value_or(false));
  }
  const auto schema_before = received("sync/schema/observe").size();
  start_agent(security);
  ASSERT_TRUE(eventually([&] { return received("sync/schema/observe").size() > schema_before; }, 60s));
  send(signed_write);
  send(sign({{"control_id", "resume"}, {"control_kind", "resume_lineage"}, {"source_table", "settings"}}, "n-3"));
  ASSERT_TRUE(wait_ack("resume")) << agent->err();
  EXPECT_EQ(source_count("SELECT COUNT(*) FROM settings WHERE v = 'local'"), 1);
  EXPECT_EQ(acks(), (std::vector<std::string>{"w-1", "resume"}));

  // The resume asks for an upload of the whole table; the cloud grants it.
  zorvik::Json request;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& r : received("sync/ingest/request"))
          if (r["request_kind"] == "url_request" && r["source_table"] == "settings") request = r;
        return !request.is_null();
      },
      60s));
  EXPECT_EQ(request["segment_kind"], "bootstrap_snapshot");
  send(sign({{"control_id", "grant"},
             {"control_kind", "url_grant"},
             {"source_table", "settings"},
             {"batch_id", request["batch_id"]},
             {"segment_kind", "bootstrap_snapshot"},
             {"presigned_url", server->url("/obj?sig=secret")}},
            "n-4"));
  ASSERT_TRUE(wait_ack("grant")) << agent->err();
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(eventually([&] {
    for (auto& r : received("sync/ingest/request"))
      if (r["request_kind"] == "finalize" && r["batch_id"] == request["batch_id"]) return true;
    return false;
  }));
  stop_writer();
}

TEST_F(ReplicationAgent, BadSectionsAndMissingSourcesAreRefusedByName) {
  struct Case {
    std::string section;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  source_db_path: a.db\n  extra_sources:\n    - state_db_path: b.db\n",
       "sqlite-replication.extra_sources[0].source_db_path is required"},
      {"  source_db_path: a.db\n  table_strategies:\n    t:\n      strategy: rowz\n",
       "unknown replication strategy \"rowz\""},
      {"  source_db_path: a.db\n  flush_interval: soon\n", "flush_interval"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {bin_path("zorvik-agent").string(), "--validate", "--client",
              profile("  max_payload_bytes: 131072\n", c.section).string()};
    o.env = env();
    auto r = run_process(o);
    EXPECT_NE(r.status, 0) << c.section;
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << c.section << r.out << r.err;
  }

  const std::string missing = (tmp / "missing.db").string();
  const auto path = profile("  max_payload_bytes: 131072\n", "  source_db_path: " + missing + "\n");
  launch(path);
  ASSERT_TRUE(agent->wait_for_err("sqlite source does not exist: " + missing, 1, 60s)) << agent->err();
  EXPECT_FALSE(fs::exists(missing));
}

// Every journal row the cloud did not receive is in a quarantine with its
// reason: the commit sequences of all state stores under the root.
std::set<std::int64_t> quarantined_commits(const fs::path& root) {
  std::set<std::int64_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".db" || entry.path().filename() == "managed-config.db") continue;
    auto db = zorvik::sqlite::Database::open(entry.path(), {.read_only = true});
    if (!db) continue;
    auto stmt = db->prepare("SELECT CAST(payload AS TEXT), reason FROM quarantined_work WHERE work_kind = 'journal'");
    if (!stmt) continue;
    while (stmt->step().value_or(false)) {
      auto payload = zorvik::parse_json_strict(stmt->column<std::string>(0).value_or(""));
      if (payload && !stmt->column<std::string>(1).value_or("").empty())
        out.insert((*payload)["commit_seq"].get<std::int64_t>());
    }
  }
  return out;
}

// Whether some report line of `generation` holds `text`.
bool reported(const MqttObserver& reports, std::uint64_t generation, const std::string& text) {
  for (auto& l : reports.lines())
    if (l.find("\"generation\":" + std::to_string(generation) + ",") != std::string::npos &&
        l.find(text) != std::string::npos)
      return true;
  return false;
}

// The managed configuration of generation 1 keeping "kinds" of `db` as rows,
// with the local signing key (by reference) and `max_payload_bytes`.
zorvik_core::managed_config::DesiredConfig kinds_only(const fs::path& db, std::uint64_t max_payload_bytes) {
  const std::string profile_json =
      zorvik::Json{
          {"name", "managed-1"},
          {"security",
           {{"max_payload_bytes", max_payload_bytes}, {"signed_control", {{"key", {{"secret_ref", "control-key"}}}}}}},
          {"sqlite-replication",
           {{"source_db_path", db.string()},
            {"flush_interval", "200ms"},
            {"table_strategies", {{"kinds", {{"strategy", "rows"}}}}}}}}
          .dump();
  return envelope(1, profile_json, false, zorvik::Json{{"control-key", kKey}}.dump());
}

TEST_F(ReplicationAgent, ACutoverKilledWhileDrainingLosesNoJournalRowAndCompletesAfterTheRestart) {
  start_writer();
  // Batches fit one message: no upload waits for a grant.
  const std::string security = std::string("  max_payload_bytes: 16777216\n  signed_control:\n    key: ") + kKey + "\n";
  start_agent(security);
  MqttObserver reports(broker->port(), "reports", std::string(kRoot) + "/config/reported", tmp.path());
  ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to reports", 30s));

  // The cloud pauses "kinds": its journal cannot drain, so the cutover waits.
  send(sign({{"control_id", "pause"}, {"control_kind", "pause_lineage"}, {"source_table", "kinds"}}, "n-1"));
  ASSERT_TRUE(wait_ack("pause")) << agent->err();
  const auto config = kinds_only(source_db, 16777216);
  ASSERT_TRUE(broker->publish(std::string(kRoot) + "/config/desired", config.to_json()));
  ASSERT_TRUE(eventually([&] { return reported(reports, 1, kWaiting); }, 60s))
      << ::testing::PrintToString(reports.lines()) << agent->err();
  ASSERT_TRUE(agent->wait_for_err("sqlite replication drain ended with work still pending", 1, 60s)) << agent->err();
  EXPECT_NE(agent->err().find("tables=kinds"), std::string::npos) << agent->err();
  wait_commits(20);
  agent->signal(SIGKILL);
  (void)agent->wait_exit(30s);
  // The kill met the writer mid-stream; from here on the backlog is finite,
  // so the cutover's drain ends however slowly this machine runs it.
  stop_writer();

  // The same agent again: the candidate is tried once more; the cloud resumes the table.
  const auto schema_before = received("sync/schema/observe").size();
  start_agent(security);
  ASSERT_TRUE(eventually([&] { return received("sync/schema/observe").size() > schema_before; }, 60s));
  send(sign({{"control_id", "resume"}, {"control_kind", "resume_lineage"}, {"source_table", "kinds"}}, "n-2"));
  ASSERT_TRUE(wait_ack("resume")) << agent->err();
  ASSERT_TRUE(eventually([&] { return reported(reports, 1, kApplied); }, 120s))
      << ::testing::PrintToString(reports.lines()) << agent->err();
  // The managed configuration replicates "kinds" under its own generation:
  // the application writes once more.
  {
    auto app = must(zorvik::sqlite::Database::open(source_db, {.busy_timeout = 5s}));
    ASSERT_TRUE(app.exec("INSERT INTO kinds(id, v) VALUES(-1, 'after the cutover')"));
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& batch : received("sync/rows/batch"))
          if (batch["source_table"] == "kinds" && batch.value("config_generation", 0) == 1) return true;
        return false;
      },
      60s))
      << agent->err();

  const std::int64_t total = source_count("SELECT seq FROM sqlite_sequence WHERE name = '__zorvik_journal_seq'");
  std::set<std::int64_t> delivered, set_aside;
  ASSERT_TRUE(eventually(
      [&] {
        delivered.clear();
        for (auto& batch : received("sync/rows/batch"))
          for (auto& op : batch["rows"]) delivered.insert(op["commit_seq"].get<std::int64_t>());
        set_aside = quarantined_commits(tmp.path());
        for (std::int64_t seq = 1; seq <= total; ++seq)
          if (!delivered.contains(seq) && !set_aside.contains(seq)) return false;
        return true;
      },
      120s))
      << delivered.size() << " delivered, " << set_aside.size() << " quarantined of " << total << "\n"
      << agent->err();
  // "pairs" left the selection: its rows were set aside, and it journals no more.
  EXPECT_FALSE(set_aside.empty());
  EXPECT_EQ(source_count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'pairs'"), 0);
}

TEST_F(ReplicationAgent, ACutoverWaitsForAPendingUploadOfAKeptTableUntilItsGrantArrives) {
  auto server = must(HttpsServer::start());
  ca_file = server->ca_cert_path().string();
  server->handle("PUT", "/obj", [](const HttpRequest&) { return HttpResponse{200, "stored"}; });
  start_writer();
  // Batches of "kinds" are larger than one message: they go out as uploads.
  const std::string security = std::string("  max_payload_bytes: 131072\n  signed_control:\n    key: ") + kKey + "\n";
  start_agent(security);
  MqttObserver reports(broker->port(), "reports", std::string(kRoot) + "/config/reported", tmp.path());
  ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to reports", 30s));
  auto url_requests = [&](const std::string& table) {
    std::vector<zorvik::Json> out;
    for (auto& r : received("sync/ingest/request"))
      if (r["request_kind"] == "url_request" && r["source_table"] == table) out.push_back(r);
    return out;
  };
  // Rows of 1 MiB, each past the payload limit, so that "kinds" goes out as
  // uploads however far the writer got (its own large rows come first)
  // before the agent set capture up; one more is written each turn until
  // capture has taken one.
  auto app = must(zorvik::sqlite::Database::open(source_db, {.busy_timeout = 5s}));
  bool requested = false;
  for (int i = 1; i <= 12 && !requested; ++i) {
    auto insert = must(app.prepare("INSERT INTO kinds(id, v) VALUES(?1, randomblob(1048576))"));
    ASSERT_TRUE(insert.bind(1, -i));
    ASSERT_TRUE(insert.run());
    requested = eventually([&] { return !url_requests("kinds").empty(); }, 5s);
  }
  ASSERT_TRUE(requested) << agent->err();
  app.close();
  stop_writer();

  ASSERT_TRUE(broker->publish(std::string(kRoot) + "/config/desired", kinds_only(source_db, 131072).to_json()));
  ASSERT_TRUE(eventually([&] { return reported(reports, 1, kWaiting); }, 60s))
      << ::testing::PrintToString(reports.lines()) << agent->err();
  EXPECT_FALSE(reported(reports, 1, kApplied));

  // The cloud grants every upload it is asked for; the cutover follows.
  std::set<std::string> granted;
  int nonce = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& r : url_requests("kinds")) {
          const std::string id = r["batch_id"];
          if (!granted.insert(id).second) continue;
          send(sign({{"control_id", "grant-" + id},
                     {"control_kind", "url_grant"},
                     {"source_table", "kinds"},
                     {"batch_id", id},
                     {"segment_kind", r["segment_kind"]},
                     {"presigned_url", server->url("/obj?sig=secret")}},
                    "g-" + std::to_string(++nonce)));
        }
        return reported(reports, 1, kApplied);
      },
      120s))
      << granted.size() << " granted\n"
      << ::testing::PrintToString(reports.lines()) << agent->err();
  EXPECT_GE(server->requests().size(), 1u);
  // Every row of "kinds" journalled before the cutover went up in an object.
  EXPECT_EQ(source_count("SELECT COUNT(*) FROM __zorvik_journal WHERE table_name = 'kinds' AND source_alias = ''"), 0);
}

TEST_F(ReplicationAgent, BootWithManagedConfigurationOffStripsTheLastManagedSource) {
  namespace mc = zorvik_core::managed_config;
  {
    auto db = must(zorvik::sqlite_replication_engine::open_source_rw(source_db));
    ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)"));
    ASSERT_TRUE(zorvik::sqlite_replication_engine::ensure_journal_schema(db));
    ASSERT_TRUE(zorvik::sqlite_replication_engine::install_row_triggers(db, "items"));
  }
  struct Case {
    std::string profile_json;
    std::string log;
    std::int64_t triggers_left;
  };
  const std::string section =
      zorvik::Json{{"source_db_path", source_db.string()}, {"table_strategies", {{"items", {{"strategy", "rows"}}}}}}
          .dump();
  const std::vector<Case> cases = {
      // A healthy configuration that no longer resolves is skipped.
      {R"({"name":5,"sqlite-replication":)" + section + "}",
       "boot-time managed sqlite capture reconciliation: could not resolve the last healthy profile, skipping: "
       "managed profile field \"name\" must be a string",
       3},
      {R"({"name":"managed-1","sqlite-replication":)" + section + "}", "", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "root");
    {
      auto cache = must(mc::ConfigCache::open(tmp / "root" / "config", mc::ConfigurationMode::legacy));
      ASSERT_TRUE(cache.receive(envelope(1, c.profile_json)));
      ASSERT_TRUE(cache.promote_healthy());
      ASSERT_TRUE(cache.receive(envelope(2, "{}", true)));
      ASSERT_EQ(cache.mode(), mc::ConfigurationMode::managed);
    }
    launch(profile("  max_payload_bytes: 131072\n"));
    ASSERT_TRUE(agent->wait_for_err("zorvik-agent 5.0.8 started profile=local", 1, 60s)) << agent->err();
    if (!c.log.empty()) {
      EXPECT_EQ(agent->err_count(c.log), 1u) << agent->err();
    }
    EXPECT_EQ(source_count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'items'"),
              c.triggers_left)
        << agent->err();
    if (c.triggers_left == 0) {
      auto store = must(zorvik::sqlite::Database::open(tmp / "root" / "sqlite-replication" / "state.db"));
      auto stmt = must(store.prepare("SELECT COUNT(*) FROM meta WHERE key LIKE 'capture_gap:%items'"));
      ASSERT_TRUE(stmt.step().value_or(false));
      EXPECT_EQ(stmt.column<std::int64_t>(0).value_or(0), 1);
    }
    agent->signal(SIGINT);
    ASSERT_EQ(agent->wait_exit(60s), std::optional<int>(0)) << agent->err();
    agent.reset();
  }
}

// A table without an explicit primary key, a virtual table with its shadow
// tables and a table of SQLite's greatest width sit beside the application's
// other tables when the agent starts: the agent starts, the ones that cannot
// be captured are left out and named once, and every other table replicates.
TEST_F(ReplicationAgent, TablesThatCannotBeCapturedAreLeftOutAndEveryOtherTableReplicates) {
  std::string wide = "CREATE TABLE wide(id INTEGER PRIMARY KEY";
  for (int i = 1; i < 2000; ++i) wide += ", c" + std::to_string(i);
  app("CREATE TABLE applog(at TEXT, line TEXT); CREATE VIRTUAL TABLE notes USING fts5(body);"
      "CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT); " +
      wide + ");");
  start_agent("  max_payload_bytes: 16777216\n");
  app("INSERT INTO applog VALUES('now', 'started'); INSERT INTO notes(body) VALUES('hello');"
      "INSERT INTO items VALUES(1, 'a'); INSERT INTO wide(id, c1, c1999) VALUES(1, 'first', 'last');");
  EXPECT_EQ(wait_row("items", 1)["v"], "a");
  const auto row = wait_row("wide", 1);
  EXPECT_EQ(row.size(), 2000u);
  EXPECT_EQ(row["c1999"], "last");
  app("INSERT INTO items VALUES(2, 'b'); INSERT INTO applog VALUES('later', 'more');");
  EXPECT_EQ(wait_row("items", 2)["v"], "b");
  ASSERT_TRUE(agent->running()) << agent->err();

  const std::string log = agent->err();
  EXPECT_EQ(occurrences(log, "sqlite replication tables left out of capture"), 1u) << log;
  for (const char* reason : {R"(table "applog" has no explicit primary key)", R"(table "notes" is a virtual table)",
                             R"(table "notes_data" is a shadow table of a virtual table)"})
    EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
  EXPECT_EQ(log.find("bootstrap page failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("flush_all_tables failed"), std::string::npos) << log;
  EXPECT_EQ(trigger_names("applog") + trigger_names("notes") + trigger_names("notes_data"), "");
  EXPECT_TRUE(received_rows("applog").empty());
  EXPECT_TRUE(received_rows("notes").empty());
}

// What an application does to its own tables while they are captured: text
// that is not UTF-8, values written through json(), a table renamed, and a
// column dropped with the capture triggers taken off around the migration.
class ApplicationChanges : public ReplicationAgent {
 protected:
  void start_with(const std::string& schema) {
    app(schema);
    start_agent("  max_payload_bytes: 16777216\n");
  }
};

// Invalid UTF-8 arrives with U+FFFD and holds nothing up.
TEST_F(ApplicationChanges, TextThatIsNotUtf8ArrivesWithReplacementCharactersAndHoldsNothingUp) {
  start_with("CREATE TABLE b(id INTEGER PRIMARY KEY, v TEXT);");
  app("INSERT INTO b VALUES(1, 'a'); INSERT INTO b VALUES(2, CAST(x'c328' AS TEXT)); INSERT INTO b VALUES(3, 'c');");
  EXPECT_EQ(wait_row("b", 3)["v"], "c");
  EXPECT_EQ(wait_row("b", 2)["v"], "\xEF\xBF\xBD(");
  ASSERT_TRUE(eventually([&] { return source_count("SELECT COUNT(*) FROM __zorvik_journal") == 0; }, 60s));
}

// A json() value is text: a JSON string, whichever column an update changes.
TEST_F(ApplicationChanges, AValueWrittenThroughJsonStaysText) {
  start_with("CREATE TABLE js(id INTEGER PRIMARY KEY, j, n INTEGER);");
  app("INSERT INTO js VALUES(1, json('[1,2]'), 0);");
  EXPECT_EQ(wait_row("js", 1)["j"], "[1,2]");
  app("UPDATE js SET n = 1 WHERE id = 1;");
  ASSERT_TRUE(eventually([&] { return received_rows("js").size() == 2; }, 60s)) << agent->err();
  EXPECT_EQ(received_rows("js")[1]["row"]["j"], "[1,2]");
}

// A renamed table is captured under its new name, its first write after the
// rename included, and nothing is left journalled under the old name.
TEST_F(ApplicationChanges, ARenamedTableIsCapturedUnderItsNewNameFromItsFirstWrite) {
  start_with("CREATE TABLE sc(id INTEGER PRIMARY KEY, v TEXT);");
  app("INSERT INTO sc VALUES(1, 'before');");
  EXPECT_EQ(wait_row("sc", 1)["v"], "before");
  ASSERT_TRUE(eventually([&] { return source_count("SELECT COUNT(*) FROM __zorvik_journal") == 0; }, 60s));
  app("BEGIN IMMEDIATE; ALTER TABLE sc RENAME TO sc2; INSERT INTO sc2 VALUES(2, 'first after'); COMMIT;");
  EXPECT_EQ(wait_row("sc2", 2)["v"], "first after");
  app("INSERT INTO sc2 VALUES(3, 'later');");
  EXPECT_EQ(wait_row("sc2", 3)["v"], "later");
  EXPECT_EQ(trigger_names("sc2"), "__zorvik_sc2_ad|__zorvik_sc2_ai|__zorvik_sc2_au");
  ASSERT_TRUE(eventually(
      [&] { return source_count("SELECT COUNT(*) FROM __zorvik_journal WHERE table_name = 'sc'") == 0; }, 60s));
  // The old triggers' copy of that write waits in the quarantine, with its reason.
  auto store = must(zorvik::sqlite::Database::open(state_db, {.busy_timeout = 5s}));
  auto stmt = must(store.prepare("SELECT COUNT(*), MIN(reason) FROM quarantined_work WHERE source_table = 'sc'"));
  ASSERT_TRUE(stmt.step().value_or(false));
  EXPECT_EQ(stmt.column<std::int64_t>(0).value_or(0), 1);
  EXPECT_EQ(stmt.column<std::string>(1).value_or(""), "table no longer exists in the source");
}

// SQLite refuses to drop a column that the capture triggers name; taken off
// in the migration's transaction, they come back and what was written
// meanwhile still arrives.
TEST_F(ApplicationChanges, AColumnDroppedWithTheTriggersTakenOffLosesNoWrite) {
  start_with("CREATE TABLE dc(id INTEGER PRIMARY KEY, old TEXT, v TEXT);");
  app("INSERT INTO dc VALUES(1, 'x', 'one');");
  EXPECT_EQ(wait_row("dc", 1)["v"], "one");
  {
    auto r = run_process({.args = {"/usr/bin/sqlite3", "-bail", source_db.string(), "ALTER TABLE dc DROP COLUMN old"}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no such column: NEW.old"), std::string::npos) << r.err;
  }
  app("BEGIN IMMEDIATE; DROP TRIGGER \"__zorvik_dc_ai\"; DROP TRIGGER \"__zorvik_dc_au\"; DROP TRIGGER "
      "\"__zorvik_dc_ad\"; ALTER TABLE dc DROP COLUMN old; INSERT INTO dc VALUES(2, 'during'); COMMIT;");
  EXPECT_EQ(wait_row("dc", 2)["v"], "during");
  ASSERT_TRUE(eventually([&] { return trigger_names("dc") == "__zorvik_dc_ad|__zorvik_dc_ai|__zorvik_dc_au"; }, 60s));
  app("INSERT INTO dc VALUES(3, 'after');");
  const auto after = wait_row("dc", 3);
  EXPECT_EQ(after["v"], "after");
  EXPECT_FALSE(after.contains("old"));
  ASSERT_TRUE(agent->running()) << agent->err();
}

}  // namespace
