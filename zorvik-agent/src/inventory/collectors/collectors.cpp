#include "inventory/collectors/collectors.hpp"

#include "inventory/collectors/collect_linux.hpp"

namespace zorvik_agent::inventory::collectors {

inventory::store::InventoryRow capability_row(std::string_view name, std::string_view version,
                                              std::string_view collected_at) {
  return collectors::collect_linux::inventory_fact_row("agent_capability", "zorvik", name, version, collected_at);
}

}  // namespace zorvik_agent::inventory::collectors
