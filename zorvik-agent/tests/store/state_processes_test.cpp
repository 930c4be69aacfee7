// The agent's store and other processes (the launcher, node children) on one file.

#include <gtest/gtest.h>

#include <thread>

#include "common/sqlite.hpp"
#include "store/database.hpp"
#include "support/state_probe.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

using zorvik::testing::run_process;
using zorvik::testing::TempDir;
using zorvik_agent::store::default_state_db_path;
using zorvik_agent::testing::state_probe;

namespace {

zorvik::testing::ProcessResult sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return run_process({.args = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db.string(), sql}});
}

}  // namespace

TEST(StateProcesses, OtherProcessesReadAndWriteWhileTheAgentHoldsTheFile) {
  TempDir dir;
  auto path = default_state_db_path(dir.path());
  auto store = zorvik::testing::must(zorvik_agent::store::Database::open(path));

  // While the agent is inside a write transaction, a reader in another
  // process is not blocked and sees only committed rows (WAL).
  auto in_tx = store->with_tx([&](zorvik::sqlite::Database& db) -> zorvik::Result<std::string> {
    ZV_TRY(db.exec("INSERT INTO ota_deployment_closed VALUES ('uncommitted', 't')"));
    auto r = sqlite_cli(path, "SELECT count(*) FROM ota_deployment_closed");
    if (r.status != 0) return zorvik::fail(r.err);
    return r.out;
  });
  ASSERT_TRUE(in_tx) << in_tx.error().render();
  EXPECT_EQ(*in_tx, "0\n");

  // A row written by another process is visible to the agent's connection.
  auto w = sqlite_cli(path,
                      "INSERT INTO agent_slots (id, active_slot, active_version, updated_at, device_id) "
                      "VALUES (1, 'a', '5.0.8', 't', 'agent')");
  ASSERT_EQ(w.status, 0) << w.err;
  auto slot = store->with_tx([](zorvik::sqlite::Database& db) -> zorvik::Result<std::string> {
    auto q = ZV_TRY(db.prepare("SELECT active_slot FROM agent_slots WHERE id = 1"));
    if (!ZV_TRY(q.step())) return zorvik::fail("no slot row");
    return q.column<std::string>(0);
  });
  EXPECT_EQ(*slot, "a");
}

TEST(StateProcesses, ProcessesMigratingAFreshFileTogetherAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    auto path = default_state_db_path(dir.path());
    std::vector<zorvik::testing::ProcessResult> results(4);
    std::vector<std::thread> children;
    for (size_t i = 0; i < results.size(); ++i) {
      children.emplace_back([&, i] { results[i] = state_probe({"open", path.string()}); });
    }
    for (auto& t : children) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "34\n");
    }
  }
}
