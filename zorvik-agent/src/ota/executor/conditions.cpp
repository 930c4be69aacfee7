#include "ota/executor/conditions.hpp"

#include <algorithm>
#include <utility>

namespace zorvik_agent::ota::executor::conditions {

StoreFacts::StoreFacts(std::string device_id, std::shared_ptr<inventory::store::InventoryStore> store)
    : device_id_(std::move(device_id)), store_(std::move(store)) {}

std::optional<std::string> StoreFacts::get(std::string_view name) {
  auto value = store_->inventory_fact_value(name);
  if (!value) return std::nullopt;  // a fact that cannot be read does not hold
  return std::move(*value);
}

void StoreFacts::record_provides(std::string_view name, std::string_view version) {
  (void)store_->upsert_ota_component_provides(name, version, store_->tenant_stamp(device_id_));
}

bool evaluate_conditions(const std::vector<manifest::Condition>& conditions, Facts& facts) {
  return std::ranges::all_of(conditions, [&](const manifest::Condition& c) { return c.holds(facts.get(c.fact)); });
}

std::string skip_reason_wire(std::string_view reason) {
  std::string out(reason);
  std::ranges::replace(out, '_', '-');
  return out;
}

}  // namespace zorvik_agent::ota::executor::conditions
