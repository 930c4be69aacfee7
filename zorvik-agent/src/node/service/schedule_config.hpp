#pragma once
// The schedule rows the agent's own configuration keeps: one "builtin:<domain>"
// collect per built-in domain, at the configured interval spread by the
// device's jitter.

#include <string_view>

#include "config/inventory_config.hpp"
#include "node/scheduler/scheduler.hpp"

namespace zorvik_agent::node {

// Before the scheduler thread starts: "builtin:sbom", "builtin:hbom" and
// "builtin:pbom" move one full interval on (errors discarded), so that they do
// not follow the inventory's own boot push.
void defer_builtin_boot_collects(node::scheduler::NodeScheduler& scheduler);

// After node control is subscribed: removes the row of every built-in domain
// that is not supported or is disabled by `config`; otherwise, when the row
// is absent or the agent runs under managed configuration, applies the
// configured interval (spread by the device's jitter). Logs each change or failure.
void apply_builtin_schedule_config(node::scheduler::NodeScheduler& scheduler,
                                   const zorvik_core::InventoryConfig& config, std::string_view device_id);

}  // namespace zorvik_agent::node
