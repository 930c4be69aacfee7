#pragma once
// A fresh state.db in a temporary folder, opened as the agent's root opens
// it (store::Database, created and migrated), and nothing of any feature: the
// tests of the shared services build their own repository over it (the
// outbox, trust), as the root does.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/sqlite.hpp"
#include "store/database.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::testing {

// Opens (creating and migrating) state.db at `path`; null after a failure,
// which the test has already been told about.
inline std::shared_ptr<store::Database> open_state_db(const std::filesystem::path& path) {
  auto db = store::Database::open(path);
  EXPECT_TRUE(db) << db.error().render();
  return db ? *db : nullptr;
}

// The file's place and a second connection to it; opens nothing itself.
class StateDbFile : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_ / "state.db"; }
  // A second connection to the file, as another process would have.
  zorvik::sqlite::Database connect() const { return *zorvik::sqlite::Database::open(db_path()); }
  // Runs `text` on a second connection.
  void sql(const std::string& text) const {
    auto db = connect();
    auto r = db.exec(text);
    ASSERT_TRUE(r) << r.error().render();
  }
  // The integer in the first column of the first row `sql` returns.
  std::int64_t number(const std::string& sql) const {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    EXPECT_TRUE(*stmt.step());
    return *stmt.column<std::int64_t>(0);
  }

 private:
  zorvik::testing::TempDir dir_;  // outlives what the test opens on the file
};

class StateDbTest : public StateDbFile {
 protected:
  // Opened with the fixture: a failure fails the test before it runs.
  std::shared_ptr<store::Database> database_ = zorvik::testing::must(store::Database::open(db_path()));
};

}  // namespace zorvik_agent::testing
