#pragma once
// What the replication library's tests share: a source file with its change
// journal, opened as the replication opens it, the bindings of a source with
// a given configuration, and the managed configuration the tests use.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/sqlite.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "state/state_store.hpp"
#include "testing/env.hpp"

namespace zorvik::sqlite_replication::testing {

inline SqliteReplicationConfig managed_config() {
  SqliteReplicationConfig c;
  c.managed = true;
  c.source_alias = "default";
  c.config_generation = 7;
  c.config_policy_id = "p";
  c.config_policy_revision = 2;
  return c;
}

class SourceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlite_replication_engine::open_source_rw(dir / "source.db");
    ASSERT_TRUE(db) << db.error().render();
    conn = std::move(*db);
    ASSERT_TRUE(sqlite_replication_engine::ensure_journal_schema(conn));
  }

  // The bindings of this source under `config`, with a state store beside it.
  std::shared_ptr<RuntimeBindings> bindings_for(SqliteReplicationConfig config) {
    auto store = state::StateStore::open(dir / "state.db");
    EXPECT_TRUE(store) << store.error().render();
    config.source_db_path = (dir / "source.db").string();
    return std::make_shared<RuntimeBindings>(config.source_db_path, *store, "root", config, nullptr,
                                             zorvik_core::runtime::EventBus{}, 131072);
  }

  void exec(const std::string& sql) {
    auto st = conn.exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().render();
  }

  // The first column of the first row of `sql`, as text.
  std::string text(const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    EXPECT_TRUE(stmt->step().value_or(false)) << sql;
    return stmt->column<std::string>(0).value_or("<error>");
  }

  zorvik::testing::TempDir dir;
  sqlite::Database conn;
};

}  // namespace zorvik::sqlite_replication::testing
