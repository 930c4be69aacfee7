#pragma once
// One install root's shared files as the helper, the launcher and the agent
// all find them: data/state.db made as the helper's seed image and then put
// on trial as the agent's self-updater leaves it (slot "b", one boot used),
// and data/registry.db with two plug-ins as the agent's installer stores
// them. The launcher's, the helper's and the agent's tests each read these
// same files through their own program's code path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "node/registry/registry.hpp"
#include "platform/agent_slots_row.hpp"
#include "platform/registry_listing.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::testing {

struct SharedNode {
  std::string domain;
  std::string version;
  std::string health;
  bool enabled = true;
};

// No deadline, so that the launcher's trial does not depend on the clock.
inline const zorvik_core::platform::agent_slots::AgentSlotsState kSharedSlots{"a",     "0.0.0",      "b",
                                                                              "2.0.0", std::nullopt, 1};
inline const std::vector<SharedNode> kSharedNodes{{"lumbra-files", "1.1.0", "healthy", true},
                                                  {"lumbra-shell", "1.2.0", "degraded", false}};

// The row as the agent reads it from the shared state.db.
inline zorvik_core::platform::agent_slots::AgentSlotsRow shared_slots_row() {
  zorvik_core::platform::agent_slots::AgentSlotsRow row;
  row.active_slot = kSharedSlots.active_slot;
  row.active_version = kSharedSlots.active_version;
  row.pending_slot = kSharedSlots.pending_slot;
  row.pending_version = kSharedSlots.pending_version;
  row.boot_attempts = kSharedSlots.boot_attempts;
  row.device_id = "pending";
  row.updated_at = "2026-08-23T00:00:00Z";
  return row;
}

// Writes both files under <root>/data, which must hold neither.
inline void seed_shared_install(const std::filesystem::path& root) {
  namespace slots = zorvik_core::platform::agent_slots;
  using zorvik::testing::must;
  std::filesystem::create_directories(root / "data");
  const auto state_db = root / "data/state.db";
  ASSERT_TRUE(slots::write_seed_image(state_db));
  {
    auto db = must(zorvik::sqlite::Database::open(state_db, {.create = false}));
    ASSERT_TRUE(slots::upsert_agent_slots(db, shared_slots_row()));
  }
  auto registry =
      must(zorvik_agent::node::registry::Registry::open(zorvik_core::platform::registry_listing::registry_path(root)));
  for (const auto& node : kSharedNodes) {
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = node.domain;
    record.version = node.version;
    record.path = (root / "nodes" / (node.domain + ".dylib")).string();
    record.health = node.health;
    record.source = "bundled";
    ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(record, std::nullopt));
    if (!node.enabled) {
      ASSERT_TRUE(registry.set_enabled(node.domain, false));
    }
  }
}

}  // namespace zorvik_agent::testing
