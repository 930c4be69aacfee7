#include "inventory/collectors/collectors.hpp"

namespace zorvik_agent::inventory::collectors {

ota::store::InventoryRow capability_row(std::string_view name, std::string_view version,
                                        std::string_view collected_at) {
  ota::store::InventoryRow r;
  r.kind = "agent_capability";
  r.source = "zorvik";
  r.name = std::string(name);
  r.version = std::string(version);
  r.collected_at = std::string(collected_at);
  return r;
}

}  // namespace zorvik_agent::inventory::collectors
