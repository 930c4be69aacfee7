// OTA's sessions written by the agent and by other processes on one file at
// the same time.

#include <gtest/gtest.h>

#include <thread>

#include "ota/state/state_store.hpp"
#include "support/state_probe.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik::testing::TempDir;
using zorvik_agent::testing::state_probe;

TEST(StateProcesses, TheAgentAndOtherProcessesSeedSessionsTogether) {
  TempDir dir;
  auto path = default_state_db_path(dir.path());
  auto store = *OtaStateStore::open(path);
  const TenantStamp tenant{"agent", std::nullopt, std::nullopt};

  // The agent and three other processes write sessions at the same time;
  // writers queue on the file lock within the busy timeout.
  std::vector<zorvik::testing::ProcessResult> results(3);
  std::vector<std::thread> children;
  for (size_t i = 0; i < results.size(); ++i) {
    children.emplace_back([&, i] {
      results[i] = state_probe({"seed", path.string(), "child" + std::to_string(i), "25"});
    });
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
}
