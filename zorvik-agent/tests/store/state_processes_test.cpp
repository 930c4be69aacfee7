// The agent's store and other processes (the launcher, node children) on one file.

#include <gtest/gtest.h>

#include <thread>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik::testing::bin_path;
using zorvik::testing::run_process;
using zorvik::testing::TempDir;

namespace {

zorvik::testing::ProcessResult probe(std::vector<std::string> args) {
  args.insert(args.begin(), bin_path("zorvik-state-probe").string());
  return run_process({.args = args});
}

zorvik::testing::ProcessResult sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return run_process({.args = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db.string(), sql}});
}

}  // namespace

TEST(StateProcesses, OtherProcessesReadAndWriteWhileTheAgentHoldsTheFile) {
  TempDir dir;
  auto path = default_state_db_path(dir.path());
  auto store = *OtaStateStore::open(path);
  const TenantStamp tenant{"agent", std::nullopt, std::nullopt};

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

  // The agent and three other processes write sessions at the same time;
  // writers queue on the file lock within the busy timeout.
  std::vector<zorvik::testing::ProcessResult> results(3);
  std::vector<std::thread> children;
  for (size_t i = 0; i < results.size(); ++i) {
    children.emplace_back([&, i] { results[i] = probe({"seed", path.string(), "child" + std::to_string(i), "25"}); });
  }
  for (int i = 0; i < 25; ++i) {
    SessionSeed seed{"agent-" + std::to_string(i), "r", {{"c", "c", 0, {{"s", "install", 0, "k"}}}}};
    ASSERT_TRUE(store->seed_session(seed, "h", tenant, "2026-01-01T00:00:00Z"));
  }
  for (auto& t : children) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "34\n");
  }
  EXPECT_EQ(store->non_terminal_deployment_ids()->size(), 100u);
  EXPECT_EQ(store->list_steps("child2-24")->size(), 1u);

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
      children.emplace_back([&, i] { results[i] = probe({"open", path.string()}); });
    }
    for (auto& t : children) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "34\n");
    }
  }
}
