#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "source/catalog.hpp"
#include "source/seeding.hpp"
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

// The seeded texts are compared byte for byte with what the JSON library
// makes of the same values put into objects.
TEST_F(Seeding, SeededJsonIsTheJsonLibrarysDumpOfTheValues) {
  // Names out of byte order, one needing escapes, one beyond ASCII; a key of two columns.
  exec(
      "CREATE TABLE odd(k INTEGER, \"Zk\" TEXT, t TEXT, r REAL, b BLOB, \"\xC3\xA9\", \"q\"\"u\\o\ttab\", "
      "PRIMARY KEY(\"Zk\", k))");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> texts = {
      "",
      "plain",
      "\"quoted\" and \\back\\slashed/",
      std::string("nul\0inside", 10),
      "\xF4\x8F\xBF\xBF max",
      "\x01\x1f\x7f\b\f\n\r\t",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE4\xB8\xAD",  // é € 😀 中
      "\xFF",
      "a\xC3",
      "\xED\xA0\x80 surrogate",
      "\xC0\xAF overlong",
      "\xF0\x9F\x98 cut",
      "\xF4\x90\x80\x80 too high",
  };
  const std::vector<double> reals = {0.0,  -0.0,   0.1,   2.0, -2.5, 1.0 / 3.0,    1e21,
                                     1e-7, 5e-324, 1e308, inf, -inf, std::nan(""), 123456789012345678.0,
                                     1e15, 1e16,   -1e-5};
  const std::vector<std::int64_t> ints = {0, -1, 1, INT64_MAX, INT64_MIN, 4294967296};
  const std::vector<std::string> blobs = {"", std::string("\x00\xff", 2), "abc", "\xC3\xA9"};
  const std::size_t rows = std::max({texts.size(), reals.size(), ints.size(), blobs.size()});
  {
    auto insert = conn.prepare("INSERT INTO odd VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(insert);
    for (std::size_t i = 0; i < rows; ++i) {
      ASSERT_TRUE(insert->reset());
      // The key stays unique: the integer limits first, then numbers of their own.
      ASSERT_TRUE(insert->bind(1, i < ints.size() ? ints[i] : static_cast<std::int64_t>(i) * 1000 + 7));
      ASSERT_TRUE(insert->bind(2, std::string_view(texts[(i + 3) % texts.size()])));
      ASSERT_TRUE(insert->bind(3, std::string_view(texts[i % texts.size()])));
      ASSERT_TRUE(insert->bind(4, reals[i % reals.size()]));
      ASSERT_TRUE(insert->bind(5, sqlite::BlobView{blobs[i % blobs.size()]}));
      // The column without a type keeps every storage class as it comes, NULL included.
      switch (i % 5) {
        case 0:
          ASSERT_TRUE(insert->bind(6, nullptr));
          break;
        case 1:
          ASSERT_TRUE(insert->bind(6, reals[(i + 1) % reals.size()]));
          break;
        case 2:
          ASSERT_TRUE(insert->bind(6, ints[(i + 1) % ints.size()]));
          break;
        case 3:
          ASSERT_TRUE(insert->bind(6, sqlite::BlobView{blobs[(i + 1) % blobs.size()]}));
          break;
        default:
          ASSERT_TRUE(insert->bind(6, std::string_view(texts[(i + 5) % texts.size()])));
          break;
      }
      ASSERT_TRUE(insert->bind(7, std::string_view(texts[(i + 7) % texts.size()])));
      ASSERT_TRUE(insert->run());
    }
  }

  // The objects the values make, in rowid order, dumped as the seeding always wrote them.
  const std::vector<std::string> names = {"k", "Zk", "t", "r", "b", "\xC3\xA9", "q\"u\\o\ttab"};
  std::vector<std::pair<std::string, std::string>> want;
  {
    auto read = conn.prepare("SELECT * FROM odd ORDER BY rowid");
    ASSERT_TRUE(read);
    while (read->step().value()) {
      Json row = Json::object();
      Json pk = Json::object();
      for (int c = 0; c < 7; ++c) {
        SqlValue v;
        switch (sqlite3_column_type(read->handle(), c)) {
          case SQLITE_NULL:
            v = SqlNull{};
            break;
          case SQLITE_INTEGER:
            v = read->column<std::int64_t>(c).value();
            break;
          case SQLITE_FLOAT:
            v = read->column<double>(c).value();
            break;
          case SQLITE_TEXT:
            v = SqlText{read->column<std::string>(c).value()};
            break;
          default:
            v = SqlBlob{sqlite::column_blob(*read, c).value()};
            break;
        }
        row[names[c]] = sqlite_value_to_json(v);
        if (c < 2) pk[names[c]] = sqlite_value_to_json(v);
      }
      want.emplace_back(pk.dump(-1, ' ', false, Json::error_handler_t::replace),
                        row.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  ASSERT_EQ(want.size(), rows);

  EXPECT_EQ(seed_all("odd"), (std::vector<std::size_t>{rows, 0}));
  auto seeded = journal("odd");
  ASSERT_EQ(seeded.size(), rows);
  for (std::size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seeded[i].pk_json, want[i].first);
    ASSERT_TRUE(seeded[i].row_json);
    EXPECT_EQ(*seeded[i].row_json, want[i].second);
  }
}

// A page takes its numbers from the same sequence as the capture triggers:
// one row of the sequence table per journal row, following on from the live
// changes between pages, never reused after the journal is pruned.
TEST_F(Seeding, PagesNumberTheirRowsInTheSequenceTheTriggersUse) {
  exec("CREATE TABLE items(id INTEGER PRIMARY KEY, v)");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO items SELECT i, i "
      "FROM n");
  ASSERT_TRUE(sqlite_replication_engine::install_row_triggers(conn, "items"));
  ASSERT_TRUE(prepare_paged_snapshot(conn, "items"));
  auto number = [&](const std::string& sql) { return std::stoll(text("SELECT (" + sql + ") || ''")); };

  exec("UPDATE items SET v = 'live' WHERE id = 10");                            // journalled as 1
  ASSERT_FALSE(seed_journal_from_table_paged(conn, "items", "H", {}).value());  // 2 ..= 257
  exec("INSERT INTO items VALUES(301, 'live')");                                // 258
  ASSERT_FALSE(seed_journal_from_table_paged(conn, "items", "H", {}).value());  // 259 ..= 303, row 301 included
  ASSERT_TRUE(seed_journal_from_table_paged(conn, "items", "H", {}).value());

  auto entries = journal("items");
  ASSERT_EQ(entries.size(), 303u);
  std::vector<std::int64_t> seeded_ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].commit_seq, static_cast<std::int64_t>(i) + 1);
    const bool live = i == 0 || i == 257;
    EXPECT_EQ(entries[i].schema_hash == "H", !live) << i;
    if (!live) seeded_ids.push_back(Json::parse(entries[i].pk_json).at("id").get<std::int64_t>());
  }
  ASSERT_EQ(seeded_ids.size(), 301u);
  EXPECT_TRUE(std::ranges::is_sorted(seeded_ids));
  EXPECT_EQ(seeded_ids.front(), 1);
  EXPECT_EQ(seeded_ids.back(), 301);
  EXPECT_EQ(number("SELECT count(*) FROM __zorvik_journal_seq"), 303);
  EXPECT_EQ(number("SELECT max(commit_seq) FROM __zorvik_journal_seq"), 303);
  EXPECT_EQ(number("SELECT seq FROM sqlite_sequence WHERE name = '__zorvik_journal_seq'"), 303);

  ASSERT_EQ(sqlite_replication_engine::prune_journal(conn, "items", 303).value(), 303);
  exec("DELETE FROM __zorvik_capture_state");
  ASSERT_TRUE(prepare_paged_snapshot(conn, "items"));
  ASSERT_FALSE(seed_journal_from_table_paged(conn, "items", "H", {}).value());
  entries = journal("items");
  ASSERT_EQ(entries.size(), 256u);
  EXPECT_EQ(entries.front().commit_seq, 304);
  EXPECT_EQ(entries.back().commit_seq, 559);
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
  EXPECT_EQ(text("SELECT count(*) || '' FROM __zorvik_journal_seq"), "0");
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
