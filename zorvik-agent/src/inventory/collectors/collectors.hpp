#pragma once
// Rows the agent reports about itself.

#include <string_view>

#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory::collectors {

// One row of kind "agent_capability", source "zorvik"; `version` may be empty.
inventory::store::InventoryRow capability_row(std::string_view name, std::string_view version,
                                              std::string_view collected_at);

}  // namespace zorvik_agent::inventory::collectors
