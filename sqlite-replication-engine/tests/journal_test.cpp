#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "source_fixture.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication_engine;
using zorvik::sqlite_replication_engine::testing::SourceTest;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string run_sqlite3(const fs::path& db, const std::string& sql) {
  auto r = zorvik::testing::run_process({.args = {"/usr/bin/sqlite3", "-bail", db.string(), sql}});
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  return r.out;
}

std::vector<std::string> ops(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.op + " " + e.pk_json + " " + e.row_json.value_or("NULL"));
  return out;
}

}  // namespace

TEST(SourceOpen, ReadWriteOpensPutTheFileInWalAndMissingFilesFailWithTheirContext) {
  TempDir dir;
  const fs::path db = dir / "app.db";

  auto existing = open_source_rw_existing(db);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message(), "open existing read-write sqlite source at " + db.string());
  auto ro = open_source_ro(db);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message(), "open read-only sqlite connection at " + db.string());
  EXPECT_FALSE(fs::exists(db));

  {
    auto rw = open_source_rw(db);
    ASSERT_TRUE(rw) << rw.error().render();
    EXPECT_TRUE(fs::exists(db));
    auto sync = rw->prepare("PRAGMA synchronous");
    ASSERT_TRUE(sync && *sync->step());
    EXPECT_EQ(*sync->column<std::int64_t>(0), 1);  // NORMAL
    auto busy = rw->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(busy && *busy->step());
    EXPECT_EQ(*busy->column<std::int64_t>(0), 5000);
  }
  // WAL stays with the file: another process sees it.
  EXPECT_EQ(run_sqlite3(db, "PRAGMA journal_mode"), "wal\n");

  auto again = open_source_rw_existing(db);
  ASSERT_TRUE(again) << again.error().render();
  auto reader = open_source_ro(db);
  ASSERT_TRUE(reader) << reader.error().render();
  auto busy = reader->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(busy && *busy->step());
  EXPECT_EQ(*busy->column<std::int64_t>(0), 5000);

  // A symbolic link in the configured path's place is not followed.
  fs::create_symlink(db, dir / "link.db");
  auto link = open_source_rw_existing(dir / "link.db");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open existing read-write sqlite source at " + (dir / "link.db").string());
}

TEST(JournalSchema, SevenColumnJournalGainsTheProvenanceColumnsOnceAndWriteFailuresAreReported) {
  TempDir dir;
  const fs::path db = dir / "app.db";
  run_sqlite3(db,
              "CREATE TABLE __zorvik_journal_seq(commit_seq INTEGER PRIMARY KEY AUTOINCREMENT);"
              "CREATE TABLE __zorvik_journal(commit_seq INTEGER PRIMARY KEY, table_name TEXT NOT NULL, op TEXT NOT "
              "NULL, pk_json TEXT NOT NULL, row_json TEXT, schema_hash TEXT NOT NULL, observed_at TEXT NOT NULL);"
              "INSERT INTO __zorvik_journal VALUES(4, 't', 'insert', '{\"id\":1}', NULL, 'h', "
              "'2026-01-01T00:00:00.000Z');");

  // A read-only connection cannot add the columns: that is an error, not "already there".
  {
    auto ro = open_source_ro(db);
    ASSERT_TRUE(ro) << ro.error().render();
    EXPECT_FALSE(ensure_journal_schema(*ro));
  }

  auto conn = open_source_rw_existing(db);
  ASSERT_TRUE(conn) << conn.error().render();
  auto first = ensure_journal_schema(*conn);
  ASSERT_TRUE(first) << first.error().render();
  auto second = ensure_journal_schema(*conn);
  ASSERT_TRUE(second) << second.error().render();

  auto cols = read_table_columns(*conn, "__zorvik_journal");
  ASSERT_TRUE(cols);
  std::vector<std::string> names;
  for (const auto& c : *cols) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::ElementsAre("commit_seq", "table_name", "op", "pk_json", "row_json", "schema_hash",
                                            "observed_at", "source_alias", "config_generation", "config_policy_id",
                                            "config_policy_revision"));
  auto rows = read_journal_batch(*conn, "t", 0, 10);
  ASSERT_TRUE(rows) << rows.error().render();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (JournalEntry{4, "insert", "{\"id\":1}", std::nullopt, "h", "", 0, "", 0}));
  EXPECT_EQ(run_sqlite3(db, "SELECT count(*) FROM sqlite_schema WHERE name = '__zorvik_journal_table'"), "1\n");
}

TEST_F(SourceTest, ChangesOfTheOtherApplicationAreJournalledWithKeyRowHashAndProvenance) {
  app("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE pairs(a TEXT, b INTEGER, v, PRIMARY KEY(b, a)) WITHOUT ROWID;");
  auto hash = install_row_triggers_with_provenance(conn, "items", "crm", 7, "policy-1", 3);
  ASSERT_TRUE(hash) << hash.error().render();
  auto cols = read_table_columns(conn, "items");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*hash, compute_schema_hash(SchemaFingerprint::from_table("items", "", *cols)));
  ASSERT_TRUE(install_row_triggers(conn, "pairs"));

  app("INSERT INTO items VALUES(1, 'a'); UPDATE items SET name = 'b' WHERE id = 1; DELETE FROM items WHERE id = 1;");
  app("BEGIN; INSERT INTO items VALUES(2, 'x'); INSERT INTO pairs VALUES('x', 2, x'00'); ROLLBACK;");
  app("INSERT INTO pairs VALUES('x', 2, x'00ff')");

  auto items = journal("items");
  EXPECT_THAT(ops(items),
              ::testing::ElementsAre("insert {\"id\":1} {\"id\":1,\"name\":\"a\"}",
                                     "update {\"id\":1} {\"id\":1,\"name\":\"b\"}", "delete {\"id\":1} NULL"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].commit_seq, 1);
  EXPECT_LT(items[0].commit_seq, items[1].commit_seq);
  EXPECT_LT(items[1].commit_seq, items[2].commit_seq);
  for (const auto& e : items) {
    EXPECT_EQ(e.schema_hash, *hash);
    EXPECT_EQ(e.source_alias, "crm");
    EXPECT_EQ(e.config_generation, 7);
    EXPECT_EQ(e.config_policy_id, "policy-1");
    EXPECT_EQ(e.config_policy_revision, 3);
  }
  // Key columns in column order, whatever the order of the key's declaration.
  EXPECT_THAT(ops(journal("pairs")),
              ::testing::ElementsAre("insert {\"a\":\"x\",\"b\":2} {\"a\":\"x\",\"b\":2,\"v\":{\"$blob\":\"00ff\"}}"));
  EXPECT_EQ(journal("pairs")[0].source_alias, "");

  const std::regex observed(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::string stamps = app("SELECT observed_at FROM __zorvik_journal ORDER BY commit_seq");
  std::size_t n = 0;
  for (std::size_t at = 0, nl; (nl = stamps.find('\n', at)) != std::string::npos; at = nl + 1, ++n) {
    EXPECT_TRUE(std::regex_match(stamps.substr(at, nl - at), observed)) << stamps;
  }
  EXPECT_EQ(n, 4u);

  // After a full prune the next change still gets a higher number.
  const std::int64_t last = journal("pairs")[0].commit_seq;
  EXPECT_EQ(*prune_journal(conn, "items", last), 3);
  EXPECT_EQ(*prune_journal(conn, "pairs", last), 1);
  app("INSERT INTO items VALUES(3, 'c')");
  auto next = journal("items");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GT(next[0].commit_seq, last);
}

TEST_F(SourceTest, AKeyChangeIsJournalledAsDeleteOfTheOldKeyThenInsertOfTheNewRow) {
  app("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE pairs(a TEXT, b INTEGER, v, PRIMARY KEY(b, a)) WITHOUT ROWID;"
      "CREATE TABLE tags(k TEXT COLLATE NOCASE PRIMARY KEY, v) WITHOUT ROWID;"
      "INSERT INTO items VALUES(1, 'a'); INSERT INTO pairs VALUES('x', 2, 0); INSERT INTO tags VALUES('a', 0);");
  for (const char* t : {"items", "pairs", "tags"}) ASSERT_TRUE(install_row_triggers(conn, t));

  app("UPDATE items SET id = 5 WHERE id = 1; UPDATE items SET name = 'z' WHERE id = 5;"
      "UPDATE pairs SET a = 'y' WHERE b = 2; UPDATE pairs SET v = 1;"
      "UPDATE tags SET k = 'A';");

  auto items = journal("items");
  EXPECT_THAT(ops(items),
              ::testing::ElementsAre("delete {\"id\":1} NULL", "insert {\"id\":5} {\"id\":5,\"name\":\"a\"}",
                                     "update {\"id\":5} {\"id\":5,\"name\":\"z\"}"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_LT(items[0].commit_seq, items[1].commit_seq);
  EXPECT_THAT(ops(journal("pairs")),
              ::testing::ElementsAre("delete {\"a\":\"x\",\"b\":2} NULL",
                                     "insert {\"a\":\"y\",\"b\":2} {\"a\":\"y\",\"b\":2,\"v\":0}",
                                     "update {\"a\":\"y\",\"b\":2} {\"a\":\"y\",\"b\":2,\"v\":1}"));
  // Equal under the column's collation is not the same key.
  EXPECT_THAT(ops(journal("tags")),
              ::testing::ElementsAre("delete {\"k\":\"a\"} NULL", "insert {\"k\":\"A\"} {\"k\":\"A\",\"v\":0}"));
}

TEST_F(SourceTest, QuotesInTableNamesGiveExactTriggerNamesAndLiteralsAndReinstallingReplaces) {
  const std::vector<std::string> tables = {"we\"ird", "it's"};
  app("CREATE TABLE \"we\"\"ird\"(id INTEGER PRIMARY KEY, v); CREATE TABLE \"it's\"(id INTEGER PRIMARY KEY, v);");
  for (const auto& t : tables) {
    ASSERT_TRUE(install_row_triggers(conn, t));
    auto again = install_row_triggers_with_provenance(conn, t, "second", 2, "", 0);
    ASSERT_TRUE(again) << again.error().render();
    ASSERT_TRUE(install_telemetry_trigger_with_provenance(conn, t, "", 0, "", 0));
  }
  EXPECT_EQ(triggers(),
            "__zorvik_it's_ad|__zorvik_it's_ai|__zorvik_it's_ati|__zorvik_it's_au|"
            "__zorvik_we\"ird_ad|__zorvik_we\"ird_ai|__zorvik_we\"ird_ati|__zorvik_we\"ird_au\n");
  app("INSERT INTO \"we\"\"ird\" VALUES(1, 'v'); UPDATE \"it's\" SET v = 1;");
  app("INSERT INTO \"it's\" VALUES(1, 'w')");
  // The reinstall's provenance is the one baked in; the telemetry trigger journals the insert too.
  std::vector<std::string> weird;
  for (const auto& e : journal("we\"ird")) weird.push_back(e.source_alias + " " + e.pk_json);
  EXPECT_THAT(weird, ::testing::UnorderedElementsAre("second {\"id\":1}", " {}"));
  EXPECT_EQ(journal("it's").size(), 2u);

  for (const auto& t : tables) ASSERT_TRUE(remove_row_triggers(conn, t));
  EXPECT_EQ(triggers(), "\n");
  EXPECT_EQ(journal("we\"ird").size(), 2u);
  EXPECT_EQ(journal("it's").size(), 2u);
}

TEST_F(SourceTest, TelemetryCaptureJournalsEveryInsertWithAnEmptyKey) {
  app("CREATE TABLE readings(ts TEXT, value REAL, raw BLOB)");
  auto hash = install_telemetry_trigger_with_provenance(conn, "readings", "meter", 4, "p", 9);
  ASSERT_TRUE(hash) << hash.error().render();
  app("INSERT INTO readings VALUES('2026-01-01T00:00:00Z', 1.5, x'0a0B'); INSERT INTO readings VALUES(NULL, NULL, "
      "NULL)");
  auto rows = journal("readings");
  EXPECT_THAT(ops(rows), ::testing::ElementsAre(
                             "insert {} {\"ts\":\"2026-01-01T00:00:00Z\",\"value\":1.5,\"raw\":{\"$blob\":\"0a0b\"}}",
                             "insert {} {\"ts\":null,\"value\":null,\"raw\":null}"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].schema_hash, *hash);
  EXPECT_EQ(rows[0].source_alias, "meter");
  EXPECT_EQ(rows[0].config_policy_revision, 9);
}

TEST_F(SourceTest, ATableWithoutAnExplicitKeyIsRefusedBeforeAnyTriggerExists) {
  app("CREATE TABLE logs(msg TEXT)");
  auto r = install_row_triggers(conn, "logs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "table \"logs\" has no explicit primary key");
  EXPECT_EQ(triggers(), "\n");

  auto missing = install_row_triggers(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "table \"nope\" does not exist or has no columns");
}

TEST_F(SourceTest, AFailedReplacementLeavesTheOldTriggersAndNoOpenTransaction) {
  app("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); CREATE VIEW feed AS SELECT id, name FROM items;"
      "CREATE TRIGGER \"__zorvik_feed_ati\" AFTER INSERT ON items BEGIN SELECT 1; END;");
  ASSERT_TRUE(install_row_triggers(conn, "items"));
  // The batch drops the existing "__zorvik_feed_ati", then fails: SQLite has
  // no AFTER triggers on a view.
  auto r = install_telemetry_trigger_with_provenance(conn, "feed", "", 0, "", 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().render(), ::testing::HasSubstr("cannot create AFTER trigger on view"));
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(triggers(), "__zorvik_feed_ati|__zorvik_items_ad|__zorvik_items_ai|__zorvik_items_au\n");

  // The other application's next commit goes through (it would wait out its
  // busy timeout and fail behind a batch left open), and is captured.
  app("INSERT INTO items VALUES(1, 'a')");
  EXPECT_EQ(journal("items").size(), 1u);
  ASSERT_TRUE(install_row_triggers(conn, "items"));

  // Inside a caller's transaction only the batch's own part is undone.
  auto tx = sqlite::Transaction::begin(conn, sqlite::TxKind::immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn.exec("INSERT INTO items VALUES(2, 'b')"));
  EXPECT_FALSE(install_telemetry_trigger_with_provenance(conn, "feed", "", 0, "", 0));
  EXPECT_TRUE(conn.in_transaction());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(app("SELECT count(*) FROM items"), "2\n");
  EXPECT_EQ(triggers(), "__zorvik_feed_ati|__zorvik_items_ad|__zorvik_items_ai|__zorvik_items_au\n");
}

TEST_F(SourceTest, BatchesAreOldestFirstWithinTheirLimitAndPruningKeepsOtherTables) {
  app("CREATE TABLE a(id INTEGER PRIMARY KEY); CREATE TABLE b(id INTEGER PRIMARY KEY);");
  ASSERT_TRUE(install_row_triggers(conn, "a"));
  ASSERT_TRUE(install_row_triggers(conn, "b"));
  app("INSERT INTO a VALUES(1); INSERT INTO b VALUES(1); INSERT INTO a VALUES(2); INSERT INTO a VALUES(3);"
      "INSERT INTO b VALUES(2); INSERT INTO a VALUES(4); INSERT INTO a VALUES(5);");
  auto all = journal("a");
  ASSERT_EQ(all.size(), 5u);

  auto two = read_journal_batch(conn, "a", 0, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], all[0]);
  EXPECT_EQ((*two)[1], all[1]);
  auto after = read_journal_batch(conn, "a", all[2].commit_seq, 2);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0], all[3]);
  EXPECT_TRUE(read_journal_batch(conn, "a", all[4].commit_seq, 2)->empty());

  EXPECT_EQ(*prune_journal(conn, "a", all[0].commit_seq - 1), 0);
  EXPECT_EQ(*prune_journal(conn, "a", all[1].commit_seq), 2);
  EXPECT_EQ(*prune_journal(conn, "a", all[4].commit_seq), 3);
  EXPECT_TRUE(journal("a").empty());
  EXPECT_EQ(journal("b").size(), 2u);

  // A journal value of the wrong storage class, or invalid UTF-8 in a field
  // the capture writes itself, fails the read; in the key and row objects,
  // which hold the application's text, it reads as U+FFFD.
  app("INSERT INTO __zorvik_journal(commit_seq, table_name, op, pk_json, schema_hash, observed_at) "
      "VALUES(900, 'c', x'696e73657274', '{}', 'h', 'now');"
      "INSERT INTO __zorvik_journal(commit_seq, table_name, op, pk_json, schema_hash, observed_at) "
      "VALUES(901, 'd', 'insert', '{}', CAST(x'68ff' AS TEXT), 'now');"
      "INSERT INTO __zorvik_journal(commit_seq, table_name, op, pk_json, row_json, schema_hash, observed_at) "
      "VALUES(902, 'e', 'insert', CAST(x'7b2261223a22ff227d' AS TEXT), CAST(x'7b2261223a22c328227d' AS TEXT), "
      "'h', 'now');");
  EXPECT_FALSE(read_journal_batch(conn, "c", 0, 10));
  EXPECT_FALSE(read_journal_batch(conn, "d", 0, 10));
  auto lossy = read_journal_batch(conn, "e", 0, 10);
  ASSERT_TRUE(lossy) << lossy.error().render();
  ASSERT_EQ(lossy->size(), 1u);
  EXPECT_EQ((*lossy)[0].pk_json, "{\"a\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ((*lossy)[0].row_json, "{\"a\":\"\xEF\xBF\xBD(\"}");
}

TEST_F(SourceTest, TextThatIsNotUtf8IsJournalledAndReadBackWithReplacementCharacters) {
  app("CREATE TABLE b(id INTEGER PRIMARY KEY, v TEXT)");
  ASSERT_TRUE(install_row_triggers(conn, "b"));
  app("INSERT INTO b VALUES(1, 'ok'); INSERT INTO b VALUES(2, CAST(x'c328' AS TEXT)); INSERT INTO b VALUES(3, 'x');"
      "UPDATE b SET v = CAST(x'61ff62' AS TEXT) WHERE id = 3;");
  auto rows = journal("b");
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> values;
  for (const auto& r : rows) {
    ASSERT_TRUE(r.row_json);
    auto doc = nlohmann::json::parse(*r.row_json);  // every row reads as JSON
    values.push_back(doc.at("v").get<std::string>());
  }
  EXPECT_THAT(values, ::testing::ElementsAre("ok", "\xEF\xBF\xBD(", "x",
                                             "a\xEF\xBF\xBD"
                                             "b"));
}

// A value the application writes through json() carries SQLite's JSON
// subtype into the trigger; the column holds text, and text is a JSON string.
TEST_F(SourceTest, TextWrittenThroughJsonStaysAJsonStringOnInsertAndUpdate) {
  for (int extra : {0, 80}) {
    SCOPED_TRACE(extra ? "wider than one json_object() call" : "narrow");
    const std::string table = "js" + std::to_string(extra);
    std::string create = "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, j, n INTEGER";
    for (int i = 0; i < extra; ++i) create += ", c" + std::to_string(i);
    app(create + ")");
    ASSERT_TRUE(install_row_triggers(conn, table));
    app("INSERT INTO " + table + "(id, j, n) VALUES(1, json('[1,2]'), 0); UPDATE " + table +
        " SET n = 1 WHERE id = 1; UPDATE " + table + " SET j = json_object('a', 1) WHERE id = 1;");
    auto rows = journal(table);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<nlohmann::json> expected = {"[1,2]", "[1,2]", "{\"a\":1}"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(rows[i].row_json);
      EXPECT_EQ(nlohmann::json::parse(*rows[i].row_json).at("j"), expected[i]) << *rows[i].row_json;
    }
  }
}

// SQLite allows 2,000 columns; the row object is built in pieces that keep
// the trigger's expression far below SQLite's depth limit.
TEST_F(SourceTest, ATableOfTwoThousandColumnsIsCaptured) {
  constexpr int kColumns = 2000;
  std::string create = "CREATE TABLE w2000(id INTEGER PRIMARY KEY";
  std::string cols = "id";
  std::string vals = "7";
  for (int i = 1; i < kColumns; ++i) {
    create += ", c" + std::to_string(i);
    cols += ", c" + std::to_string(i);
    vals += i % 3 == 0 ? ", 't" + std::to_string(i) + "'" : ", " + std::to_string(i);
  }
  app(create + ")");
  auto hash = install_row_triggers(conn, "w2000");
  ASSERT_TRUE(hash) << hash.error().render();
  app("INSERT INTO w2000(" + cols + ") VALUES(" + vals + "); UPDATE w2000 SET c1 = -1; DELETE FROM w2000;");
  auto rows = journal("w2000");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(ops(rows)[2], ::testing::StartsWith("delete {\"id\":7} NULL"));
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(rows[r].row_json);
    auto doc = nlohmann::ordered_json::parse(*rows[r].row_json);
    ASSERT_EQ(doc.size(), static_cast<std::size_t>(kColumns));
    EXPECT_EQ(doc.begin().key(), "id");
    EXPECT_EQ(doc.at("c1"), r == 0 ? 1 : -1);
    EXPECT_EQ(doc.at("c1998"), "t1998");
    EXPECT_EQ(doc.at("c1999"), 1999);
  }
}

TEST_F(SourceTest, TablesWiderThanOneJsonObjectCallAreCapturedInColumnOrder) {
  std::string create = "CREATE TABLE wide(id INTEGER PRIMARY KEY";
  std::string insert_cols = "id";
  std::string insert_vals = "1";
  nlohmann::ordered_json expected;
  expected["id"] = 1;
  for (int i = 0; i < 80; ++i) {
    std::string name = i == 40 ? "c\"40" : "c" + std::to_string(i);
    std::string q = "\"" + (i == 40 ? std::string("c\"\"40") : name) + "\"";
    create += ", " + q;
    insert_cols += ", " + q;
    insert_vals += i == 3 ? ", x'00ff'" : i == 5 ? ", NULL" : i == 7 ? ", 'it''s'" : ", " + std::to_string(i * 10);
    expected[name] = i == 3   ? nlohmann::ordered_json{{"$blob", "00ff"}}
                     : i == 5 ? nlohmann::ordered_json(nullptr)
                     : i == 7 ? nlohmann::ordered_json("it's")
                              : nlohmann::ordered_json(i * 10);
  }
  app(create + ")");
  auto hash = install_row_triggers(conn, "wide");
  ASSERT_TRUE(hash) << hash.error().render();
  app("INSERT INTO wide(" + insert_cols + ") VALUES(" + insert_vals + ")");
  auto rows = journal("wide");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pk_json, "{\"id\":1}");
  ASSERT_TRUE(rows[0].row_json);
  EXPECT_EQ(*rows[0].row_json, expected.dump());
}

TEST_F(SourceTest, RealsKeepEveryDigitAndInfinitiesBecomeNull) {
  app("CREATE TABLE m(id INTEGER PRIMARY KEY, v REAL)");
  ASSERT_TRUE(install_row_triggers(conn, "m"));
  app("INSERT INTO m VALUES(1, 0.1 + 0.2); INSERT INTO m VALUES(2, 1e999); INSERT INTO m VALUES(3, -1e999);"
      "INSERT INTO m VALUES(4, 4.9406564584124654e-324); INSERT INTO m VALUES(5, 2.0); INSERT INTO m VALUES(6, "
      "-1e300);");
  const std::vector<nlohmann::json> expected = {0.1 + 0.2, nullptr, nullptr, 4.9406564584124654e-324, 2.0, -1e300};
  auto rows = journal("m");
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i].row_json);
    EXPECT_EQ(nlohmann::json::parse(*rows[i].row_json).at("v"), expected[i]) << *rows[i].row_json;
  }
}
