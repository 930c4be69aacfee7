#pragma once
// The first thing start-up does with the agent's slots: when a self-update
// trial has failed, point slots/current back at the active slot, clear the
// trial from the slot row and continue as the active slot's executable.

#include <filesystem>

#include "common/error.hpp"

namespace zorvik_agent::ota::self_update::bootstrap {

// Runs after the profile is loaded and the legacy layout migrated, before
// anything else is built. Skipped when ZORVIK_SKIP_SLOT_BOOTSTRAP is set
// (even empty) or there is no data/state.db. A failed trial on a detected
// slot is reverted; when the active slot's executable exists the process is
// replaced by it with the same arguments, so this returns only when start-up
// should continue in this process, or with an error that ends start-up.
// Boots of a trial still running are not counted here.
zorvik::Status early_main_bootstrap(const std::filesystem::path& root_dir);

}  // namespace zorvik_agent::ota::self_update::bootstrap
