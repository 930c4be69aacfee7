#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "lib/catalog.hpp"
#include "lib/seeding.hpp"
#include "source_fixture.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::sqlite_replication::testing::SourceFileTest;
using zorvik::sqlite_replication_engine::JournalEntry;
using zorvik::testing::TempDir;

namespace {

class Seeding : public SourceFileTest {
 protected:
  void SetUp() override {
    SourceFileTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_capture_state_schema(conn));
  }

  // Prepares the table's capture state and seeds it until done; the rows each call wrote.
  std::vector<std::size_t> seed_all(const std::string& table, const SqliteReplicationConfig& config = {}) {
    EXPECT_TRUE(prepare_paged_snapshot(conn, capture_scope_key(config, table)));
    std::vector<std::size_t> pages;
    for (int guard = 0; guard < 10000; ++guard) {
      auto before = journal(table).size();
      auto done = seed_journal_from_table_paged(conn, table, "H", config);
      EXPECT_TRUE(done) << done.error().render();
      if (!done) break;
      pages.push_back(journal(table).size() - before);
      if (*done) break;
    }
    return pages;
  }

  std::vector<JournalEntry> journal(const std::string& table) {
    auto rows = sqlite_replication_engine::read_journal_batch(conn, table, 0, 1000000);
    EXPECT_TRUE(rows) << rows.error().render();
    return rows ? *rows : std::vector<JournalEntry>{};
  }

  std::string cursor(const std::string& key) {
    return text("SELECT snapshot_cursor FROM __zorvik_capture_state WHERE table_name = '" + key + "'");
  }
};

}  // namespace

TEST_F(Seeding, ThreeHundredRowsPageAs256Then44ThenDone) {
  exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL)");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO items SELECT i, 'n' || i, i * 0.5 FROM n");
  auto config = managed_config();
  const auto key = capture_scope_key(config, "items");
  EXPECT_EQ(seed_all("items", config), (std::vector<std::size_t>{256, 44, 0}));
  EXPECT_EQ(capture_state_snapshot_done(conn, key).value(), std::optional<bool>(true));
  EXPECT_EQ(cursor(key), R"([{"type":"integer","value":300}])");

  auto entries = journal("items");
  ASSERT_EQ(entries.size(), 300u);
  std::set<std::int64_t> ids;
  for (const auto& e : entries) {
    EXPECT_EQ(e.op, "insert");
    EXPECT_EQ(e.schema_hash, "H");
    EXPECT_EQ(e.source_alias, "default");
    EXPECT_EQ(e.config_generation, 7);
    EXPECT_EQ(e.config_policy_id, "p");
    EXPECT_EQ(e.config_policy_revision, 2);
    ids.insert(Json::parse(e.pk_json).at("id").get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(entries[1].pk_json, R"({"id":2})");
  EXPECT_EQ(*entries[1].row_json, R"({"id":2,"name":"n2","price":1.0})");
  EXPECT_TRUE(std::regex_match(text("SELECT observed_at FROM __zorvik_journal LIMIT 1"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")));

  // An empty table is done on the first call.
  exec("CREATE TABLE empty(id INTEGER PRIMARY KEY)");
  EXPECT_EQ(seed_all("empty"), (std::vector<std::size_t>{0}));
}

TEST_F(Seeding, ChoosesAPagingKeyEachTableCanUse) {
  struct Case {
    const char* name;
    const char* create;
    const char* insert;
    std::string cursor;  // after the only page; empty: the call fails
  };
  const std::vector<Case> cases = {
      {"text primary key", "CREATE TABLE t(k TEXT PRIMARY KEY, v)", "INSERT INTO t VALUES('b', 1), ('a', 2)",
       R"([{"type":"integer","value":2}])"},
      {"declared ROWID", "CREATE TABLE t(ROWID TEXT, v)", "INSERT INTO t VALUES('x', 1), ('y', 2)",
       R"([{"type":"integer","value":2}])"},
      {"aliases shadowed, integer key", "CREATE TABLE t(rowid TEXT, _rowid_ TEXT, oid TEXT, id integer PRIMARY KEY)",
       "INSERT INTO t VALUES('a', 'b', 'c', 40), ('a', 'b', 'c', 41)", R"([{"type":"integer","value":41}])"},
      {"aliases shadowed, text key", "CREATE TABLE t(Rowid, _ROWID_, OID, id TEXT PRIMARY KEY)",
       "INSERT INTO t VALUES(1, 2, 3, 'k')", ""},
      {"without rowid", "CREATE TABLE t(a TEXT, b INTEGER, v, PRIMARY KEY(b, a)) WITHOUT ROWID",
       "INSERT INTO t VALUES('x', 2, 0), ('y', 1, 0), ('z', 2, 0)",
       R"([{"type":"integer","value":2},{"type":"text","value":"z"}])"},
      {"blob key", "CREATE TABLE t(k BLOB PRIMARY KEY, v) WITHOUT ROWID", "INSERT INTO t VALUES(x'00ff', 1)",
       R"([{"type":"blob","value":"00ff"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS t; DELETE FROM __zorvik_journal; DELETE FROM __zorvik_capture_state");
    exec(c.create);
    exec(c.insert);
    ASSERT_TRUE(prepare_paged_snapshot(conn, "t"));
    auto done = seed_journal_from_table_paged(conn, "t", "H", {});
    if (c.cursor.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().render(),
                "table \"t\" shadows every hidden rowid alias (rowid, _rowid_, oid) with declared columns and has no "
                "single-column INTEGER PRIMARY KEY alias to use instead; refusing to page its snapshot without a "
                "safe, unshadowed row identity");
      EXPECT_TRUE(journal("t").empty());
      EXPECT_EQ(cursor("t"), "");
      EXPECT_FALSE(conn.in_transaction());
      continue;
    }
    ASSERT_TRUE(done) << done.error().render();
    EXPECT_FALSE(*done);
    EXPECT_EQ(cursor("t"), c.cursor);
    auto second = seed_journal_from_table_paged(conn, "t", "H", {});  // the query with the cursor finds nothing more
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_TRUE(*second);
  }

  // The blob key reads back as its two bytes.
  auto v = cursor_value_from_json(Json::parse(R"({"type":"blob","value":"00ff"})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, SqlValue(SqlBlob{std::string("\x00\xff", 2)}));
}

TEST_F(Seeding, WithoutRowidPagesByRowValueAcrossPages) {
  exec("CREATE TABLE pairs(a TEXT, b INTEGER, v, PRIMARY KEY(b, a)) WITHOUT ROWID");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
      "INSERT INTO pairs SELECT char(97 + i % 3), i / 3, x'00ff' FROM n");
  EXPECT_EQ(seed_all("pairs"), (std::vector<std::size_t>{256, 256, 88, 0}));
  std::set<std::string> keys;
  for (const auto& e : journal("pairs")) keys.insert(e.pk_json);
  EXPECT_EQ(keys.size(), 600u);
  EXPECT_EQ(cursor("pairs"), R"([{"type":"integer","value":199},{"type":"text","value":"c"}])");
}

TEST_F(Seeding, SeededRowsAreTheJsonTheTriggersWrite) {
  exec("CREATE TABLE kinds(id INTEGER PRIMARY KEY, b BLOB, r REAL, t TEXT, n)");
  ASSERT_TRUE(sqlite_replication_engine::install_row_triggers(conn, "kinds"));
  exec("INSERT INTO kinds VALUES(1, x'00ff', 1.5, 'é\"', NULL), (2, x'', -0.25, '', 9223372036854775807)");
  auto live = journal("kinds");
  ASSERT_EQ(live.size(), 2u);
  seed_all("kinds");
  auto all = journal("kinds");
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Json::parse(*all[i + 2].row_json), Json::parse(*live[i].row_json)) << *all[i + 2].row_json;
    EXPECT_EQ(Json::parse(all[i + 2].pk_json), Json::parse(live[i].pk_json));
  }
}

TEST(SnapshotCursorValue, ReadsEachTypeAndRefusesTheRest) {
  for (const auto& v : std::vector<SqlValue>{SqlNull{}, std::int64_t{-5}, 2.5, SqlText{"a\"b"}, SqlBlob{"\x01\xab"}}) {
    auto back = cursor_value_from_json(cursor_value_to_json(v));
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(cursor_value_to_json(SqlBlob{"\x01\xab"}).dump(), R"({"type":"blob","value":"01ab"})");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"type":"date","value":1})", R"(unknown snapshot cursor type "date")"},
      {R"({"value":1})", R"(unknown snapshot cursor type "")"},
      {R"({"type":"integer","value":1.5})", "snapshot integer cursor"},
      {R"({"type":"integer","value":9223372036854775808})", "snapshot integer cursor"},
      {R"({"type":"real","value":"1"})", "snapshot real cursor"},
      {R"({"type":"text","value":null})", "snapshot text cursor"},
      {R"({"type":"blob","value":1})", "snapshot blob cursor"},
      {R"({"type":"blob","value":"abc"})", "invalid snapshot blob cursor"},
      {R"({"type":"blob","value":"0g"})", R"(invalid snapshot blob cursor: "0g" is not a hexadecimal byte)"},
  };
  for (const auto& [in, want] : bad) {
    auto v = cursor_value_from_json(Json::parse(in));
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().render(), want);
  }
}

TEST_F(Seeding, AStoredCursorThatDoesNotReadOrAFailedPageWritesNothing) {
  exec("CREATE TABLE items(id INTEGER PRIMARY KEY, v)");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO items SELECT i, i "
      "FROM n");
  ASSERT_TRUE(prepare_paged_snapshot(conn, "items"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"type":"blob","value":"abc"}])", "invalid snapshot blob cursor"},
      {R"([{"type":"date"}])", R"(unknown snapshot cursor type "date")"},
      {R"([{"type":"integer","value":1},{"type":"integer","value":2}])",
       "snapshot cursor holds 2 values for a paging key of 1 columns"},
      {R"({"type":"integer","value":1})", "snapshot cursor does not read: not an array"},
  };
  for (const auto& [stored, want] : cases) {
    exec("UPDATE __zorvik_capture_state SET snapshot_cursor = '" + stored + "'");
    auto done = seed_journal_from_table_paged(conn, "items", "H", {});
    ASSERT_FALSE(done) << stored;
    EXPECT_EQ(done.error().render(), want);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_TRUE(journal("items").empty());
    EXPECT_EQ(cursor("items"), stored);
  }

  // A journal insert that fails part-way through the page undoes the page.
  exec("UPDATE __zorvik_capture_state SET snapshot_cursor = ''");
  exec(
      "CREATE TEMP TRIGGER fail_page BEFORE INSERT ON __zorvik_journal "
      "WHEN (SELECT count(*) FROM __zorvik_journal) >= 100 BEGIN SELECT RAISE(ABORT, 'journal full'); END");
  auto failed = seed_journal_from_table_paged(conn, "items", "H", {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().render().find("journal full"), std::string::npos) << failed.error().render();
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_TRUE(journal("items").empty());
  EXPECT_EQ(cursor("items"), "");
  exec("DROP TRIGGER fail_page");
  EXPECT_EQ(seed_all("items"), (std::vector<std::size_t>{256, 44, 0}));  // nothing repeated, nothing lost

  // Without its capture state row the table is not seeded.
  exec("CREATE TABLE other(id INTEGER PRIMARY KEY); INSERT INTO other VALUES(1)");
  auto missing = seed_journal_from_table_paged(conn, "other", "H", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "no rows: table \"other\" has no capture state to seed from");
  EXPECT_TRUE(journal("other").empty());
}

TEST_F(Seeding, AnotherWritersCommitsBetweenPagesAreNeitherLostNorDoubled) {
  const auto source = dir / "source.db";
  const auto stop = dir / "stop";
  auto writer = std::make_unique<zorvik::testing::BackgroundProcess>(zorvik::testing::BackgroundProcess::Options{
      .args = {zorvik::testing::bin_path("zorvik-source-writer").string(), source.string(), stop.string(), "1000000"},
      .out = dir / "writer.out",
      .err = dir / "writer.err",
  });
  auto commits = [&] {
    const std::string out = writer->out();
    std::int64_t n = 0;
    for (std::size_t at = 0; (at = out.find("committed ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(zorvik::testing::eventually([&] { return commits() >= 30 || !writer->running(); })) << writer->err();
  ASSERT_TRUE(writer->running()) << writer->err();
  ASSERT_TRUE(prepare_paged_snapshot(conn, "kinds"));
  for (int page = 0; page < 4; ++page) {
    // Each page waits for another commit of the writer.
    auto seen = commits();
    ASSERT_TRUE(zorvik::testing::eventually([&] { return commits() > seen || !writer->running(); }));
    auto done = seed_journal_from_table_paged(conn, "kinds", "H", {});
    ASSERT_TRUE(done) << done.error().render();
    ASSERT_FALSE(*done);
  }
  // Killed in the middle of its work: its open transaction is never seen.
  writer->signal(SIGKILL);
  writer->wait_exit(std::chrono::seconds(30));
  for (int guard = 0; guard < 10000; ++guard) {
    auto done = seed_journal_from_table_paged(conn, "kinds", "H", {});
    ASSERT_TRUE(done) << done.error().render();
    if (*done) break;
  }
  std::multiset<std::int64_t> seeded;
  for (const auto& e : journal("kinds")) seeded.insert(Json::parse(e.pk_json).at("id").get<std::int64_t>());
  std::multiset<std::int64_t> rows;
  auto stmt = conn.prepare("SELECT id FROM kinds");
  ASSERT_TRUE(stmt);
  while (*stmt->step()) rows.insert(*stmt->column<std::int64_t>(0));
  EXPECT_GT(rows.size(), 300u);
  EXPECT_EQ(seeded, rows);
}

TEST(JournalEpoch, MadeOnceAndRotatedWhenThePublishPositionCannotBeTrusted) {
  TempDir dir;
  auto source = sqlite_replication_engine::open_source_rw(dir / "source.db");
  ASSERT_TRUE(source);
  ASSERT_TRUE(sqlite_replication_engine::ensure_journal_schema(*source));
  auto store = state::StateStore::open(dir / "state.db");
  ASSERT_TRUE(store);
  SqliteReplicationConfig config;
  config.source_db_path = (dir / "source.db").string();
  RuntimeBindings b(config.source_db_path, *store, "root", config, nullptr, zorvik_core::runtime::EventBus{}, 131072);

  auto first = journal_epoch_for_table(**store, "t");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(journal_epoch_for_table(**store, "t").value(), *first);

  EXPECT_EQ(reconcile_publish_cursor(b, *source, "t", 10).value(), 10);  // no entries
  auto add = [&](int from, int to) {
    for (int s = from; s <= to; ++s) {
      ASSERT_TRUE(source->exec(fmt::format(
          "INSERT INTO __zorvik_journal(commit_seq, table_name, op, pk_json, row_json, schema_hash, observed_at) "
          "VALUES({}, 't', 'insert', '{{}}', '{{}}', 'h', 'now')",
          s)));
    }
  };
  add(5, 12);
  ASSERT_TRUE((*store)->set_journal_meta("t", *first, 10, "hash-1"));
  ASSERT_TRUE((*store)->set_known_schema_hash("t", "hash-1"));
  EXPECT_EQ(reconcile_publish_cursor(b, *source, "t", 10).value(), 10);
  EXPECT_EQ((*store)->journal_meta("t").value().journal_epoch, *first);

  ASSERT_TRUE(source->exec("DELETE FROM __zorvik_journal WHERE commit_seq > 10"));
  EXPECT_EQ(reconcile_publish_cursor(b, *source, "t", 10).value(), 0);
  auto meta = (*store)->journal_meta("t").value();
  EXPECT_NE(meta.journal_epoch, *first);
  EXPECT_EQ(meta.journal_epoch.size(), 36u);
  EXPECT_EQ(meta.last_published_commit_seq, 0);
  EXPECT_EQ(meta.schema_hash, "hash-1");
  EXPECT_EQ((*store)->known_schema_hash("t").value(), "");
  EXPECT_EQ(journal_epoch_for_table(**store, "t").value(), meta.journal_epoch);

  auto rotated = rotate_journal_epoch(**store, "t");
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, meta.journal_epoch);
  EXPECT_EQ((*store)->journal_meta("t").value().last_published_commit_seq, 0);
}
