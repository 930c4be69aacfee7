#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "source/journal_quarantine.hpp"
#include "source_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::SourceFileTest;
using zorvik::sqlite_replication_engine::JournalEntry;

namespace {

// (work_kind, source_table, payload, reason)
using QuarantineRow = std::tuple<std::string, std::string, std::string, std::string>;

class JournalQuarantine : public SourceFileTest {
 protected:
  void SetUp() override {
    SourceFileTest::SetUp();
    if (HasFatalFailure()) return;
    SqliteReplicationConfig config;
    config.managed = true;
    config.source_alias = "default";
    config.config_generation = 3;
    bindings = bindings_for(config);
  }

  std::vector<JournalEntry> journal(const std::string& table) {
    auto rows = sqlite_replication_engine::read_journal_batch(conn, table, 0, 1000);
    EXPECT_TRUE(rows) << rows.error().render();
    return rows ? *rows : std::vector<JournalEntry>{};
  }

  std::vector<QuarantineRow> quarantine() const {
    auto db = sqlite::Database::open(dir / "state.db");
    EXPECT_TRUE(db);
    auto stmt =
        db->prepare("SELECT work_kind, source_table, payload, reason FROM quarantined_work ORDER BY quarantine_id");
    EXPECT_TRUE(stmt);
    std::vector<QuarantineRow> out;
    while (*stmt->step()) {
      out.emplace_back(*stmt->column<std::string>(0), *stmt->column<std::string>(1), *sqlite::column_blob(*stmt, 2),
                       *stmt->column<std::string>(3));
    }
    return out;
  }

  std::shared_ptr<RuntimeBindings> bindings;
};

}  // namespace

TEST(QuarantinedJournalEntry, IsOneSelfContainedObjectInKeyOrder) {
  JournalEntry e{7, "delete", R"({"id":1})", std::nullopt, "h", "a\"b", 2, "p", 4};
  EXPECT_EQ(quarantined_journal_entry_json(e),
            R"({"commit_seq":7,"config_generation":2,"config_policy_id":"p","config_policy_revision":4,"op":"delete",)"
            R"("pk_json":"{\"id\":1}","row_json":null,"schema_hash":"h","source_alias":"a\"b"})");
  e.row_json = R"({"id":1,"v":"x"})";
  EXPECT_NE(quarantined_journal_entry_json(e).find(R"("row_json":"{\"id\":1,\"v\":\"x\"}")"), std::string::npos);
}

TEST_F(JournalQuarantine, KeepsEachEntryThenPrunesTheTablesJournal) {
  exec("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE others(id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(sqlite_replication_engine::install_row_triggers(conn, "items"));
  ASSERT_TRUE(sqlite_replication_engine::install_row_triggers(conn, "others"));
  for (int i = 0; i < 6; ++i) exec("INSERT INTO others DEFAULT VALUES");
  exec(
      "INSERT INTO items VALUES(1, 'a'); UPDATE items SET v = 'b' WHERE id = 1; DELETE FROM items WHERE id = 1;"
      "INSERT INTO items VALUES(2, 'c'); INSERT INTO others DEFAULT VALUES");
  auto items = journal("items");
  ASSERT_EQ(items.size(), 4u);
  ASSERT_EQ(items[0].commit_seq, 7);
  ASSERT_EQ(items[2].commit_seq, 9);
  std::vector<JournalEntry> stale(items.begin(), items.begin() + 3);

  ASSERT_TRUE(quarantine_journal_entries(*bindings, conn, "items", stale));

  auto rows = quarantine();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i], QuarantineRow("journal", "items", quarantined_journal_entry_json(stale[i]),
                                     "managed journal selection is unavailable after configuration change"));
    auto parsed = parse_json_strict(std::get<2>(rows[i]));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["commit_seq"], stale[i].commit_seq);
  }
  EXPECT_TRUE(parse_json_strict(std::get<2>(rows[2])).value()["row_json"].is_null());  // the delete

  auto left = journal("items");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].commit_seq, 10);
  EXPECT_EQ(journal("others").size(), 7u);

  ASSERT_TRUE(quarantine_journal_entries(*bindings, conn, "items", {}));
  EXPECT_EQ(quarantine().size(), 3u);
  EXPECT_EQ(journal("items").size(), 1u);
}

TEST_F(JournalQuarantine, APruneThatFailsKeepsWhatWasQuarantined) {
  JournalEntry e{5, "insert", R"({"id":1})", R"({"id":1})", "h", "", 0, "", 0};
  // No journal to prune: the source's write fails after the quarantine's.
  exec("DROP TABLE __zorvik_journal");
  auto st = quarantine_journal_entries(*bindings, conn, "items", {e});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().render().find("__zorvik_journal"), std::string::npos) << st.error().render();
  EXPECT_EQ(quarantine().size(), 1u);
}
