#pragma once
// Row 1 of `agent_slots` in state.db: where the agent and the launcher agree
// on the slots, and what the helper's seed image carries before the agent
// first runs. Every statement on the table but the agent's migrations is
// here, so the three programs read and write one row the same way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "platform/agent_slots.hpp"

namespace zorvik_core::platform::agent_slots {

// The row but its self-update context.
struct AgentSlotsRow {
  std::string active_slot;
  std::string active_version;
  std::optional<std::string> pending_slot;
  std::optional<std::string> pending_version;
  std::optional<std::string> pending_deadline;
  std::int32_t boot_attempts = 0;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  std::string updated_at;
  bool operator==(const AgentSlotsRow&) const = default;
};

// The plan step whose install put a slot on trial (the agent's columns of
// the row since its schema version 19).
struct SelfUpdateContext {
  std::string deployment_id;
  std::string component_id;
  std::string step_id;
  std::int32_t attempt = 1;
  bool operator==(const SelfUpdateContext&) const = default;
};

// The slot record: the first six columns of row 1 (a column of the wrong
// kind fails with its index among them), none without a row. Failures under
// "load agent_slots".
Result<std::optional<AgentSlotsState>> load_slots_state(zorvik::sqlite::Database& db);
// Row 1's ten columns, the slot record's first; none without a row.
// Failures under "load agent_slots".
Result<std::optional<AgentSlotsRow>> load_agent_slots(zorvik::sqlite::Database& db);
// Inserts row 1 or rewrites its ten columns; the self-update context stays.
// Failures under "upsert agent_slots".
Status upsert_agent_slots(zorvik::sqlite::Database& db, const AgentSlotsRow& row);
// The launcher's write: the pending columns and boot count of row 1 from
// `state`, and `updated_at` as `now` in RFC 3339 UTC. The active columns are
// never written; SQLite's failures are returned as they are.
Status persist_agent_slots(zorvik::sqlite::Database& db, const AgentSlotsState& state, SystemTime now);

// Nothing is written without a row. Failures under "arm self-update context".
Status arm_self_update_context(zorvik::sqlite::Database& db, const SelfUpdateContext& context);
// None without a row or without a deployment or step; a missing component
// reads as "", a missing attempt as 1. Failures under "load self-update context".
Result<std::optional<SelfUpdateContext>> load_self_update_context(zorvik::sqlite::Database& db);
// Failures under "clear self-update context".
Status clear_self_update_context(zorvik::sqlite::Database& db);

// Makes the seed image at `path`, which must not exist yet: the table as
// state.db's schema version 3 creates it, holding slot "a" at "0.0.0" with
// nothing pending for device "pending"; two pages of 4,096 bytes, rollback
// journal, user_version 0, so that the agent's migrations run over it from
// the start and keep the row.
Status write_seed_image(const std::filesystem::path& path);

}  // namespace zorvik_core::platform::agent_slots
