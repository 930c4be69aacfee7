#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "source/catalog.hpp"
#include "source_fixture.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::sqlite_replication::testing::SourceFileTest;

namespace {

// A source file with its journal, opened as the replication opens it.
class CatalogTest : public SourceFileTest {};

}  // namespace

TEST(CaptureScopeKey, ManagedKeyNamesTheIdentityAndUnmanagedIsTheTable) {
  EXPECT_EQ(capture_scope_key(managed_config(), "t"), std::string("default\x01"
                                                                  "7\x01p\x01"
                                                                  "2\x01t"));
  EXPECT_EQ(capture_scope_key(SqliteReplicationConfig{}, "t"), "t");
}

TEST_F(CatalogTest, ListsUserTablesOnlyAndFindsTables) {
  ASSERT_TRUE(ensure_capture_state_schema(conn));
  exec(
      "CREATE TABLE b(id INTEGER PRIMARY KEY); CREATE TABLE sqlitex(id INTEGER PRIMARY KEY);"
      "CREATE TABLE mezorvik_x(id INTEGER PRIMARY KEY); CREATE TABLE a(x);"
      "CREATE TABLE __zorvik_other(x); CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "CREATE VIEW v AS SELECT 1; INSERT INTO counters DEFAULT VALUES;");
  ASSERT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM sqlite_schema WHERE name = 'sqlite_sequence'"), "1");
  auto tables = list_user_tables(conn);
  ASSERT_TRUE(tables) << tables.error().render();
  EXPECT_EQ(*tables, (std::vector<std::string>{"a", "b", "counters", "mezorvik_x", "sqlitex"}));

  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"__zorvik_journal", true}, {"A", false}, {"v", false}, {"missing", false}}) {
    auto e = table_exists(conn, name);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, want) << name;
  }
}

TEST_F(CatalogTest, CaptureStateRowsReadBackAsWritten) {
  const std::string key = capture_scope_key(managed_config(), "t");
  ASSERT_TRUE(ensure_capture_state_schema(conn));
  ASSERT_TRUE(ensure_capture_state_schema(conn));  // again: the upgrade's failure is passed over

  EXPECT_EQ(capture_state_snapshot_done(conn, key).value(), std::nullopt);
  ASSERT_TRUE(prepare_paged_snapshot(conn, key));
  EXPECT_EQ(capture_state_snapshot_done(conn, key).value(), std::optional<bool>(false));
  EXPECT_EQ(text("SELECT snapshot_cursor || '|' || snapshot_done FROM __zorvik_capture_state"), "|0");

  // Registering again keeps the seeding's progress.
  exec("UPDATE __zorvik_capture_state SET snapshot_cursor = '{\"k\":1}'");
  ASSERT_TRUE(prepare_paged_snapshot(conn, key));
  EXPECT_EQ(text("SELECT snapshot_cursor FROM __zorvik_capture_state WHERE table_name = '" + key + "'"), "{\"k\":1}");

  // Complete without seeding: the replaced row has lost its cursor.
  ASSERT_TRUE(mark_capture_state_done(conn, key));
  EXPECT_EQ(capture_state_snapshot_done(conn, key).value(), std::optional<bool>(true));
  EXPECT_EQ(text("SELECT snapshot_cursor || '|' || snapshot_done FROM __zorvik_capture_state"), "|1");
  EXPECT_EQ(capture_state_snapshot_done(conn, "t").value(), std::nullopt);  // the plain name is another key

  ASSERT_TRUE(forget_capture_state(conn, key));
  EXPECT_EQ(capture_state_snapshot_done(conn, key).value(), std::nullopt);
}

TEST_F(CatalogTest, CaptureStateMadeBeforeTheCursorGainsIt) {
  exec(
      "CREATE TABLE __zorvik_capture_state (table_name TEXT PRIMARY KEY, snapshot_done INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO __zorvik_capture_state VALUES('t', 1)");
  ASSERT_TRUE(ensure_capture_state_schema(conn));
  EXPECT_EQ(text("SELECT snapshot_done || '|' || snapshot_cursor || '|' FROM __zorvik_capture_state"), "1||");
  EXPECT_EQ(capture_state_snapshot_done(conn, "t").value(), std::optional<bool>(true));
}

TEST_F(CatalogTest, InstallsRowCaptureForTheConfigurationAndCountsTheJournal) {
  exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL)");
  auto stats = journal_stats(conn, "items");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->row_count, 0);
  EXPECT_EQ(stats->max_commit_seq, 0);

  auto unmanaged = bindings_for({});
  auto hash = install_rows_for_runtime(*unmanaged, conn, "items");
  ASSERT_TRUE(hash) << hash.error().render();
  auto fp = fingerprint_table(conn, "items", "");
  ASSERT_TRUE(fp) << fp.error().render();
  EXPECT_EQ(fp->schema_hash, *hash);
  EXPECT_EQ(fp->fingerprint.table_name, "items");
  ASSERT_EQ(fp->fingerprint.columns.size(), 3u);
  EXPECT_EQ(fp->fingerprint.columns[2].decl_type_affinity, "REAL");
  auto with_ts = fingerprint_table(conn, "items", " name ");
  ASSERT_TRUE(with_ts);
  EXPECT_EQ(with_ts->fingerprint.timestamp_column, "name");
  EXPECT_NE(with_ts->schema_hash, *hash);

  exec("INSERT INTO items(name) VALUES('a'); INSERT INTO items(name) VALUES('b')");
  auto managed = bindings_for(managed_config());
  ASSERT_TRUE(install_rows_for_runtime(*managed, conn, "items"));
  exec("UPDATE items SET price = 2 WHERE id = 1");

  auto entries = sqlite_replication_engine::read_journal_batch(conn, "items", 0, 100);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].source_alias, "");
  EXPECT_EQ((*entries)[2].source_alias, "default");
  EXPECT_EQ((*entries)[2].config_generation, 7);
  EXPECT_EQ((*entries)[2].config_policy_id, "p");
  EXPECT_EQ((*entries)[2].config_policy_revision, 2);

  stats = journal_stats(conn, "items");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->row_count, 3);
  EXPECT_EQ(stats->max_commit_seq, (*entries)[2].commit_seq);
  EXPECT_EQ(journal_stats(conn, "other")->row_count, 0);

  auto missing = fingerprint_table(conn, "gone", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "table \"gone\" does not exist or has no columns");
}

TEST_F(CatalogTest, RemembersTheSelectionOnlyWhenManaged) {
  auto config = managed_config();
  config.table_strategies["items"] = TableStrategy{"telemetry", "ts", {"a", "b"}};
  auto managed = bindings_for(config);
  ASSERT_TRUE(remember_capture_selection(*managed, "items"));
  ASSERT_TRUE(remember_capture_selection(*managed, "other"));
  auto stored = managed->state->capture_selection({"default", 7, "p", 2, "items"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, table_strategy_json(config.table_strategies["items"]));
  auto other = managed->state->capture_selection({"default", 7, "p", 2, "other"});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, table_strategy_json(TableStrategy{"ignore", "", {}}));

  SqliteReplicationConfig plain;
  plain.table_strategies["items"] = TableStrategy{"rows", "", {}};
  auto unmanaged = bindings_for(plain);
  ASSERT_TRUE(remember_capture_selection(*unmanaged, "items"));
  auto none = unmanaged->state->capture_selection({"", 0, "", 0, "items"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}
