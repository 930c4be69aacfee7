#pragma once
// A source database in a temporary folder, opened read-write as the
// replication opens it, with the journal in place; and the sqlite3 tool as
// the other application writing to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "testing/env.hpp"

namespace zorvik::sqlite_replication_engine::testing {

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_source_rw(path);
    ASSERT_TRUE(db) << db.error().render();
    conn = std::move(*db);
    auto st = ensure_journal_schema(conn);
    ASSERT_TRUE(st) << st.error().render();
  }

  // Runs SQL through the sqlite3 tool, a separate process with a 5 s busy timeout.
  std::string app(const std::string& sql) const {
    auto r = zorvik::testing::run_process(
        {.args = {"/usr/bin/sqlite3", "-bail", "-cmd", ".timeout 5000", path.string(), sql}});
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    return r.out;
  }

  std::vector<JournalEntry> journal(const std::string& table, std::int64_t after = 0) {
    auto rows = read_journal_batch(conn, table, after, 1000000);
    EXPECT_TRUE(rows) << rows.error().render();
    return rows ? *rows : std::vector<JournalEntry>{};
  }

  // Names of the triggers in the source, sorted.
  std::string triggers() const {
    return app(
        "SELECT group_concat(name, '|') FROM (SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name)");
  }

  zorvik::testing::TempDir dir;
  std::filesystem::path path = dir / "source.db";
  sqlite::Database conn;
};

}  // namespace zorvik::sqlite_replication_engine::testing
