// Capture set-up of a real source file: which tables get which triggers,
// seeding one page per pass, the timestamp index, leaving row capture, and
// a pass over an unchanged source that writes nothing to it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module/capture.hpp"
#include "module_fixture.hpp"
#include "source/catalog.hpp"
#include "sqlite_replication_engine/watcher.hpp"

namespace zorvik::sqlite_replication {
namespace {

using testing::managed_config;

class CaptureSetUp : public testing::BoundSourceTest {
 protected:
  void rows(const std::string& table, int n) {
    exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v TEXT)");
    exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(n) +
         ") INSERT INTO " + table + " SELECT i, 'v' || i FROM s");
  }
};

TEST_F(CaptureSetUp, UnmanagedCapturesEveryUserTableAndStampsTheSourceOnce) {
  rows("a", 2);
  rows("b", 2);
  auto b = bind({});
  ASSERT_TRUE(bootstrap_tables(*b));
  EXPECT_EQ(triggers("a"), 3);
  EXPECT_EQ(triggers("b"), 3);
  const std::string id = text("SELECT instance_id FROM __zorvik_db_instance");
  EXPECT_EQ(count("SELECT COUNT(*) FROM __zorvik_db_instance"), 1);
  // Without a snapshot on first run existing rows stay where they are.
  EXPECT_EQ(journal("a"), 0);

  ASSERT_TRUE(b->state->set_paused("a", 5));
  ASSERT_TRUE(bootstrap_tables(*b));
  EXPECT_EQ(text("SELECT instance_id FROM __zorvik_db_instance"), id);
  // The same incarnation: the store was not reset.
  EXPECT_EQ(b->state->is_paused("a").value_or(std::nullopt), 5);
  exec("INSERT INTO a VALUES(10, 'x')");
  EXPECT_EQ(journal("a"), 1);
}

TEST_F(CaptureSetUp, AnUnchangedSourceIsNotWrittenByLaterPasses) {
  rows("a", 3);
  exec("CREATE TABLE readings (ts TEXT, v REAL)");
  SqliteReplicationConfig c;
  c.table_strategies["readings"] = TableStrategy{"telemetry", "ts", {}};
  auto b = bind(c);
  ASSERT_TRUE(bootstrap_tables(*b));
  ASSERT_TRUE(flush_all_tables(*b));
  auto watcher = zorvik::testing::must(sqlite_replication_engine::SourceChangeWatcher::create(conn));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bootstrap_tables(*b));
    ASSERT_TRUE(flush_all_tables(*b));
  }
  EXPECT_FALSE(watcher.has_changed(conn).value_or(true));
  // A trigger dropped behind the module's back is put back by the next pass.
  exec("DROP TRIGGER \"__zorvik_a_ai\"");
  ASSERT_TRUE(flush_all_tables(*b));
  EXPECT_EQ(triggers("a"), 3);
}

TEST_F(CaptureSetUp, SeedingWritesOnePageOfOneTablePerPass) {
  rows("a", 1000);
  rows("b", 1000);
  SqliteReplicationConfig c;
  c.snapshot_on_first_run = true;
  auto b = bind(c);
  ASSERT_TRUE(bootstrap_tables(*b));
  EXPECT_EQ(journal("a"), 256);
  EXPECT_EQ(journal("b"), 0);
  // Flush passes never seed; the next bootstrap goes on with the same table.
  ASSERT_TRUE(reconcile_tables(*b, conn, reader(), false));
  EXPECT_EQ(journal("a"), 256);
  ASSERT_TRUE(bootstrap_tables(*b));
  EXPECT_EQ(journal("a"), 512);
  EXPECT_EQ(journal("b"), 0);
}

TEST_F(CaptureSetUp, LeavingRowCaptureTakesItDownAndQuarantinesWhatIsQueued) {
  struct Case {
    const char* name;
    bool managed;
    TableStrategy next;
  };
  const std::vector<Case> cases = {
      {"unmanaged ignore", false, TableStrategy{"ignore", "", {}}},
      {"unmanaged telemetry", false, TableStrategy{"telemetry", "ts", {}}},
      {"managed ignore", true, TableStrategy{"ignore", "", {}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = "t" + std::to_string(n++);
    exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, ts TEXT, v TEXT)");
    SqliteReplicationConfig before = c.managed ? managed_config() : SqliteReplicationConfig{};
    before.table_strategies[t] = TableStrategy{"rows", "", {}};
    {
      auto b = bind(before);
      ASSERT_TRUE(bootstrap_tables(*b));
      ASSERT_EQ(triggers(t), 3);
      exec("INSERT INTO " + t + " VALUES(1, '2026-01-01T00:00:00Z', 'x')");
      ASSERT_TRUE(b->state->enqueue_buffer(t, "root/sync/rows/batch", "{}", 0));
    }
    const std::string key = capture_scope_key(before, t);
    SqliteReplicationConfig after = before;
    after.table_strategies[t] = c.next;
    auto b = bind(after);
    ASSERT_TRUE(flush_all_tables(*b));

    EXPECT_EQ(triggers(t), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM __zorvik_capture_state WHERE table_name = '" + key + "'"), 0);
    EXPECT_TRUE(b->state->has_capture_gap(key).value_or(false));
    EXPECT_FALSE(b->state->is_initial_snapshot_done(key).value_or(true));
    EXPECT_TRUE(
        b->state->peek_buffer(t, -1).value_or(std::vector<std::pair<std::int64_t, state::BufferedItem>>{{}}).empty());
    EXPECT_GE(quarantined(t), 1);
    EXPECT_EQ(journal(t), 0) << "journal rows nobody reads are quarantined, not left behind";
    exec("INSERT INTO " + t + " VALUES(2, '2026-01-01T00:00:01Z', 'y')");
    EXPECT_EQ(journal(t), 0);
  }
}

TEST_F(CaptureSetUp, TelemetryTimestampIndexIsMadeOnlyWithoutAUsableOne) {
  struct Case {
    const char* index;  // made before the pass, or empty
    bool made;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"CREATE INDEX i_{0} ON {0}(ts, v)", false},
      {"CREATE INDEX i_{0} ON {0}(ts) WHERE v > 0", true},
      {"CREATE INDEX i_{0} ON {0}(v, ts)", true},
  };
  SqliteReplicationConfig c;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string t = "r" + std::to_string(i);
    exec("CREATE TABLE " + t + " (ts TEXT, v REAL)");
    if (*cases[i].index) exec(fmt::format(fmt::runtime(cases[i].index), t));
    c.table_strategies[t] = TableStrategy{"telemetry", "ts", {}};
  }
  auto b = bind(c);
  ASSERT_TRUE(bootstrap_tables(*b));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string t = "r" + std::to_string(i);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = '__zorvik_ts_" + t + "'"),
              cases[i].made ? 1 : 0)
        << cases[i].index;
  }
}

TEST_F(CaptureSetUp, TelemetryWithoutTimestampColumnNamesTheTable) {
  exec("CREATE TABLE readings (ts TEXT, v REAL)");
  exec("INSERT INTO readings VALUES('2026-01-01T00:00:00Z', 1)");
  struct Case {
    bool managed;
    bool snapshot;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SqliteReplicationConfig config = c.managed ? managed_config() : SqliteReplicationConfig{};
    config.snapshot_on_first_run = c.snapshot;
    config.table_strategies["readings"] = TableStrategy{"telemetry", " ", {}};
    auto st = bootstrap_tables(*bind(config));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), "telemetry table \"readings\" requires ts_column");
  }
}

TEST_F(CaptureSetUp, AnnounceObservesRowTablesAndPassesRotate) {
  rows("a", 1);
  rows("c", 1);
  exec("CREATE TABLE b (ts TEXT, v REAL)");
  SqliteReplicationConfig c;
  c.table_strategies["b"] = TableStrategy{"telemetry", "ts", {}};
  ASSERT_TRUE(bootstrap_announce(*bind(c)));
  std::vector<std::string> observed;
  for (auto& m : link->published_json(testing::kSchemaTopic)) observed.push_back(m["source_table"]);
  EXPECT_EQ(observed, (std::vector<std::string>{"a", "c"}));

  EXPECT_EQ(rotate_tables({"a", "b", "c"}, 4), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(rotate_tables({"a", "b", "c"}, 3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rotate_tables({}, 7).empty());
}

}  // namespace
}  // namespace zorvik::sqlite_replication
