// The execution log database: created when missing, completed when it lacks
// its table, left alone otherwise.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "node_abi/log.hpp"
#include "testing/env.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
using node_abi::log::ensure_execlogs_db;
using zorvik::testing::TempDir;

// The first column of every row `query` returns, as text.
std::vector<std::string> texts(const fs::path& db_path, const std::string& query) {
  auto db = sql::Database::open(db_path, {.read_only = true});
  EXPECT_TRUE(db) << db.error().render();
  std::vector<std::string> out;
  if (!db) return out;
  auto stmt = db->prepare(query);
  EXPECT_TRUE(stmt) << stmt.error().render();
  while (stmt && *stmt->step()) out.push_back(*stmt->column<std::string>(0));
  return out;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Tables of the file other than SQLite's own.
std::vector<std::string> tables(const fs::path& db) {
  return texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

TEST(ExecLogsDb, MissingFolderIsCreatedWithTheTableInRollbackJournal) {
  TempDir root;
  const fs::path db = root / "data" / "execlogs.db";
  const mode_t old_mask = ::umask(002);
  auto made = ensure_execlogs_db(db);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().render();

  // The folder's mode is the umask's narrowing of 0777, not a fixed one.
  EXPECT_EQ(fs::status(root / "data").permissions(), static_cast<fs::perms>(0775));
  EXPECT_EQ(tables(db), std::vector<std::string>{"log"});
  EXPECT_EQ(texts(db, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('log')"),
            (std::vector<std::string>{"id INTEGER 0 1", "request_id TEXT 1 0", "stage TEXT 1 0", "log_text TEXT 1 0"}));
  EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE type = 'index'"), std::vector<std::string>{});
  EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  // Ids are never reused: SQLite keeps its counter table for the key.
  EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'"),
            std::vector<std::string>{"sqlite_sequence"});
}

TEST(ExecLogsDb, SecondCallLeavesTheFileUntouched) {
  TempDir root;
  const fs::path db = root / "execlogs.db";
  ASSERT_TRUE(ensure_execlogs_db(db));
  {
    auto conn = sql::Database::open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO log (request_id, stage, log_text) VALUES ('r1', 'start', 'hello')"));
  }
  const std::string before = bytes_of(db);
  auto again = ensure_execlogs_db(db);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(bytes_of(db), before);
  EXPECT_EQ(texts(db, "SELECT request_id || ':' || stage || ':' || log_text FROM log"),
            std::vector<std::string>{"r1:start:hello"});
}

TEST(ExecLogsDb, FileWithoutTheTableGainsItAndKeepsItsOwn) {
  TempDir root;
  const fs::path db = root / "execlogs.db";
  {
    auto conn = sql::Database::open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')"));
  }
  auto made = ensure_execlogs_db(db);
  ASSERT_TRUE(made) << made.error().render();
  EXPECT_EQ(tables(db), (std::vector<std::string>{"log", "notes"}));
  EXPECT_EQ(texts(db, "SELECT body FROM notes"), std::vector<std::string>{"kept"});
}

TEST(ExecLogsDb, FailuresAreOneLineNamingTheStep) {
  TempDir root;
  const fs::path blocker = root.write("blocker", "a plain file");
  root.write("not-a-db/execlogs.db", std::string(4096, 'x'));
  fs::create_directories(root / "dir-in-the-way" / "execlogs.db");
  struct Case {
    const char* name;
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"parent under a file", blocker / "data" / "execlogs.db",
       "create " + (blocker / "data").string() + ": Not a directory"},
      {"a folder at the path", root / "dir-in-the-way" / "execlogs.db",
       "open " + (root / "dir-in-the-way" / "execlogs.db").string() + ": unable to open database file"},
      {"not a database", root / "not-a-db" / "execlogs.db", "probe log table: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ensure_execlogs_db(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().causes().empty());
  }
  // Nothing was opened under the file that blocked the folder.
  EXPECT_EQ(bytes_of(blocker), "a plain file");
  EXPECT_EQ(bytes_of(root / "not-a-db" / "execlogs.db"), std::string(4096, 'x'));
}

}  // namespace
