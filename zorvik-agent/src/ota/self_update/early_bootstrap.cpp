#include "ota/self_update/early_bootstrap.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/self_update/agent_updater.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/state/state_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent::ota::self_update::bootstrap {
namespace {

using self_update::row_to_state;
using self_update::state_into_row;
namespace slots = zorvik_core::platform::agent_slots;
namespace fs = std::filesystem;
using self_update::AgentSlotsRow;

constexpr const char* kTarget = "zorvik_agent::ota::bootstrap";

}  // namespace

zorvik::Status early_main_bootstrap(const fs::path& root_dir) {
  if (zorvik::env_text("ZORVIK_SKIP_SLOT_BOOTSTRAP")) return {};

  fs::path db_path = store::default_state_db_path(root_dir);
  std::error_code ec;
  // A file that cannot even be looked at counts as absent, as a missing one does.
  if (!fs::exists(db_path, ec)) return {};
  auto state_store = ZV_TRY(state::OtaStateStore::open(db_path));

  auto row = ZV_TRY(self_update::slots_of(*state_store).load_agent_slots());
  if (!row || !row->pending_slot) return {};

  auto booted = ZV_TRY(slots::detect_running_slot(root_dir));
  if (!booted) {
    zorvik::log::warn(kTarget,
                      "slot detection failed at early bootstrap: running binary matches neither slot path nor the "
                      "`current` indirection — service is likely not launched via zorvik-launcher or the current "
                      "symlink; skipping self-update reconcile this boot");
    return {};
  }

  zorvik::SystemTime now = zorvik::now();
  slots::AgentSlotsState state = row_to_state(*row);
  auto outcome = slots::reconcile_slots(state, *booted, now);
  // The boot of a trial still running is counted elsewhere.
  const auto* revert = std::get_if<slots::Revert>(&outcome);
  if (!revert) return {};

  ZV_TRY(slots::flip_current(root_dir, revert->active_slot));
  slots::apply_revert(state);
  state_into_row(state, *row);
  row->updated_at = zorvik::rfc3339(now);
  ZV_TRY(self_update::slots_of(*state_store).upsert_agent_slots(*row));

  fs::path reverted = slots::slot_binary_path(root_dir, revert->active_slot);
  if (!fs::exists(reverted, ec)) return {};
  zorvik::log::info(kTarget, "self-update trial failed; continuing as the reverted slot's executable",
                    {{"slot", revert->active_slot}, {"path", reverted.string()}});
  // The new image opens its own connection.
  state_store.reset();
  return zorvik::fail(zorvik_core::platform::exec_same_arguments(reverted).context("exec reverted slot"));
}

}  // namespace zorvik_agent::ota::self_update::bootstrap
