#pragma once
// The replication module as the runtime drives it, over the in-memory
// transport: the test plays the cloud, delivering controls to the module's
// subscription and reading what the module published. Acknowledgements can
// be held back, so that a worker stays inside one control while the test
// sends more.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../source/source_fixture.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "config/profile.hpp"
#include "module/module.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"
#include "transport/memory_transport.hpp"

namespace zorvik::sqlite_replication::testing {

// The in-memory transport, with the module's subscriptions reachable by the
// test and acknowledgements that can be held at the publish.
class CloudLink : public zorvik_core::transport::Transport {
 public:
  Status connect() override { return inner_.connect(); }
  Status close() override { return inner_.close(); }
  Status unsubscribe(std::string_view topic) override {
    std::lock_guard guard(mu_);
    handlers_.erase(std::string(topic));
    return inner_.unsubscribe(topic);
  }
  void on_connect(zorvik_core::transport::ConnectHandler h) override { inner_.on_connect(std::move(h)); }
  void on_disconnect(zorvik_core::transport::DisconnectHandler h) override { inner_.on_disconnect(std::move(h)); }
  bool is_connected() const override { return inner_.is_connected(); }
  Status publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds t) override {
    return inner_.publish_confirmed(topic, payload, t);
  }
  Status publish(std::string_view topic, std::string_view payload) override {
    std::unique_lock guard(mu_);
    ++plain_publishes_;
    cv_.notify_all();
    cv_.wait(guard, [&] { return !hold_; });
    guard.unlock();
    return inner_.publish(topic, payload);
  }
  Status subscribe(std::string_view topic, zorvik_core::transport::MessageHandler h) override {
    std::lock_guard guard(mu_);
    handlers_[std::string(topic)] = h;
    return inner_.subscribe(topic, std::move(h));
  }

  // Runs the handler subscribed to exactly `topic`, as the transport's
  // delivery thread would; false when none is.
  bool deliver(std::string_view topic, std::string_view payload) {
    zorvik_core::transport::MessageHandler h;
    {
      std::lock_guard guard(mu_);
      auto it = handlers_.find(std::string(topic));
      if (it == handlers_.end()) return false;
      h = it->second;
    }
    (*h)(topic, payload);
    return true;
  }
  bool subscribed(std::string_view topic) {
    std::lock_guard guard(mu_);
    return handlers_.contains(std::string(topic));
  }

  // Plain publishes wait while held; `held_publishes` counts those begun.
  void hold() {
    std::lock_guard guard(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard guard(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool wait_for_plain_publishes(int n) {
    std::unique_lock guard(mu_);
    return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return plain_publishes_ >= n; });
  }

  // Payloads published on `topic`, in order.
  std::vector<std::string> published(std::string_view topic) const {
    std::vector<std::string> out;
    for (auto& m : inner_.history())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  std::vector<Json> published_json(std::string_view topic) const {
    std::vector<Json> out;
    for (auto& p : published(topic)) out.push_back(zorvik::testing::must(parse_json_strict(p)));
    return out;
  }

 private:
  zorvik_core::transport::MemoryTransport inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int plain_publishes_ = 0;
  std::map<std::string, zorvik_core::transport::MessageHandler> handlers_;
};

inline constexpr std::string_view kControlTopic = "root/sync/ingest/control";
inline constexpr std::string_view kAckTopic = "root/sync/ingest/ack";
inline constexpr std::string_view kRowsTopic = "root/sync/rows/batch";
inline constexpr std::string_view kSchemaTopic = "root/sync/schema/observe";
inline constexpr std::string_view kRequestTopic = "root/sync/ingest/request";

// A source file with bindings over the in-memory link.
class BoundSourceTest : public SourceFileTest {
 protected:
  std::shared_ptr<RuntimeBindings> bind(SqliteReplicationConfig config) {
    auto store = zorvik::testing::must(state::StateStore::open(dir / "state.db"));
    config.source_db_path = (dir / "source.db").string();
    return std::make_shared<RuntimeBindings>(config.source_db_path, store, "root", config, link, events, 131072);
  }
  std::int64_t count(const std::string& sql) {
    auto stmt = zorvik::testing::must(conn.prepare(sql));
    EXPECT_TRUE(stmt.step().value_or(false)) << sql;
    return stmt.column<std::int64_t>(0).value_or(-1);
  }
  sqlite::Database& reader() {
    reader_ = zorvik::testing::must(sqlite_replication_engine::open_source_ro(dir / "source.db"));
    return reader_;
  }
  std::int64_t triggers(const std::string& table) {
    return count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = '" + table + "'");
  }
  std::int64_t journal(const std::string& table) {
    return count("SELECT COUNT(*) FROM __zorvik_journal WHERE table_name = '" + table + "'");
  }
  std::int64_t quarantined(const std::string& table) {
    auto db = zorvik::testing::must(sqlite::Database::open(dir / "state.db"));
    auto stmt = zorvik::testing::must(db.prepare("SELECT COUNT(*) FROM quarantined_work WHERE source_table = ?1"));
    EXPECT_TRUE(stmt.bind(1, table));
    EXPECT_TRUE(stmt.step().value_or(false));
    return stmt.column<std::int64_t>(0).value_or(-1);
  }
  std::shared_ptr<CloudLink> link = std::make_shared<CloudLink>();
  zorvik_core::runtime::EventBus events;
  sqlite::Database reader_;
};

// What the runtime hands the module, with the module built from a profile.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rc.data_dir = dir / "data";
    rc.root_topic = "root";
    rc.transport = link;
    policy.normalize();
  }
  void TearDown() override {
    if (module) {
      link->release();
      (void)stop();
    }
  }

  zorvik_core::ModuleContext context() {
    return zorvik_core::ModuleContext(rc, profile, policy, events, nullptr, nullptr);
  }

  // Builds and initialises the module from the YAML of its profile section.
  Status build(const std::string& section_yaml) {
    auto st = build_module(section_yaml);
    if (!st) ADD_FAILURE() << section_yaml << ": " << st.error().render();
    return st;
  }
  Status build_module(const std::string& section_yaml) {
    profile = ZV_TRY(zorvik_core::Profile::from_yaml_text(
        "name: t\nconnection:\n  transport: memory\n  device_id: d\n  root_topic: root\nsqlite-replication:\n" +
        section_yaml));
    auto built = ZV_TRY(SqliteReplicationModuleFactory().build(profile));
    module.reset(static_cast<SqliteReplicationModule*>(built.release()));
    auto ctx = context();
    return module->init(ctx);
  }
  Status start() {
    auto ctx = context();
    return module->start(ctx);
  }
  Status stop() {
    auto ctx = context();
    return module->stop(ctx);
  }
  Status health() {
    auto ctx = context();
    return module->managed_health(ctx);
  }

  // A source file at `name` under the test folder with `schema` run in it.
  std::string source(const std::string& name, const std::string& schema) {
    auto path = dir / name;
    auto db = zorvik::testing::must(sqlite::Database::open(path));
    EXPECT_TRUE(db.exec(schema)) << schema;
    return path.string();
  }
  // As the application reads, beside the module's writes: with a busy timeout.
  std::int64_t count(const std::string& path, const std::string& sql) {
    auto db = zorvik::testing::must(sqlite::Database::open(path, {.busy_timeout = std::chrono::seconds(5)}));
    auto stmt = zorvik::testing::must(db.prepare(sql));
    EXPECT_TRUE(stmt.step().value_or(false)) << sql;
    return stmt.column<std::int64_t>(0).value_or(-1);
  }
  void exec(const std::string& path, const std::string& sql) {
    auto db = zorvik::testing::must(sqlite::Database::open(path, {.busy_timeout = std::chrono::seconds(5)}));
    auto st = db.exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().render();
  }
  // SQL run by the sqlite3 tool: the application, a second process.
  void app(const std::string& path, const std::string& sql) {
    auto r = zorvik::testing::run_process({.args = {"/usr/bin/sqlite3", "-bail", "-cmd", ".timeout 5000", path, sql}});
    ASSERT_EQ(r.status, 0) << sql << "\n" << r.err;
  }
  bool deliver(const Json& control) { return link->deliver(kControlTopic, control.dump()); }
  std::size_t acks() const { return link->published(kAckTopic).size(); }
  bool wait_acks(std::size_t n) const {
    return zorvik::testing::eventually([&] { return acks() >= n; }, std::chrono::seconds(30));
  }

  zorvik::testing::TempDir dir;
  std::shared_ptr<CloudLink> link = std::make_shared<CloudLink>();
  zorvik_core::RuntimeConfig rc;
  zorvik_core::Profile profile;
  zorvik_core::security::SecurityPolicy policy;
  zorvik_core::runtime::EventBus events;
  std::unique_ptr<SqliteReplicationModule> module;
};

}  // namespace zorvik::sqlite_replication::testing
