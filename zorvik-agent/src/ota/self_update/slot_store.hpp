#pragma once
// The A/B slot row of state.db (`agent_slots`, shared with the launcher and
// the helper's seed) and the self-update context armed on it while a
// self-update step is under way, under the store's connection lock; closing
// the OTA session of a self-update once its outcome is known.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ota/state/state_store.hpp"
#include "platform/agent_slots_row.hpp"
#include "store/database.hpp"
#include "store/tenant.hpp"

namespace zorvik_agent::ota::self_update {

// The row and the context as every program reads them (platform/agent_slots_row.hpp).
using AgentSlotsRow = zorvik_core::platform::agent_slots::AgentSlotsRow;
using SelfUpdateContext = zorvik_core::platform::agent_slots::SelfUpdateContext;

class SlotStore : public zorvik_agent::store::Repository {
 public:
  explicit SlotStore(std::shared_ptr<zorvik_agent::store::Database> database) : Repository(std::move(database)) {}

  zorvik::Result<std::optional<AgentSlotsRow>> load_agent_slots();
  zorvik::Status upsert_agent_slots(const AgentSlotsRow& row);
  // The stored row, or a new one for the active slot and version stamped
  // with the tenant.
  zorvik::Result<AgentSlotsRow> seed_agent_slots_if_empty(std::string_view active_slot, std::string_view active_version,
                                                          const zorvik_agent::store::TenantStamp& tenant);
  zorvik::Status arm_self_update_context(const SelfUpdateContext& context);
  zorvik::Result<std::optional<SelfUpdateContext>> load_self_update_context();
  zorvik::Status clear_self_update_context();
};

// The slot row's repository over the database `repository` works on.
inline SlotStore slots_of(const zorvik_agent::store::Repository& repository) {
  return SlotStore(repository.database());
}

// Marks the context's step with `step_status` (and `error`) and its session
// with `session_status`: a session that did not succeed ends at once with
// its component; a successful one ends only when every step of the
// component and every other component are final. Steps and components are
// best effort; only the session's read and write fail the call.
zorvik::Status close_self_update_session(state::OtaStateStore& store, const SelfUpdateContext& context,
                                         state::SessionStatus session_status, state::StepStatus step_status,
                                         const std::optional<std::string>& error);

}  // namespace zorvik_agent::ota::self_update
