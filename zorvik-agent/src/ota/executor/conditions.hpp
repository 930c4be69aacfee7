#pragma once
// Facts about the device that a component's conditions are checked against,
// and the check itself.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/store/inventory_store.hpp"
#include "ota/manifest/manifest.hpp"

namespace zorvik_agent::ota::executor::conditions {

class Facts {
 public:
  virtual ~Facts() = default;
  // The fact's current value; none when the device has no such fact.
  virtual std::optional<std::string> get(std::string_view name) = 0;
  // Records what a completed component provides.
  virtual void record_provides(std::string_view name, std::string_view version) = 0;
};

// Facts read from state.db: "os.family" and "app:<name>".
class StoreFacts final : public Facts {
 public:
  StoreFacts(std::string device_id, std::shared_ptr<inventory::store::InventoryStore> store);
  std::optional<std::string> get(std::string_view name) override;
  void record_provides(std::string_view name, std::string_view version) override;

 private:
  std::string device_id_;
  std::shared_ptr<inventory::store::InventoryStore> store_;
};

// True when every condition holds (true for none); stops at the first that does not.
bool evaluate_conditions(const std::vector<manifest::Condition>& conditions, Facts& facts);

// A stored skip reason as reports carry it: every "_" turned into "-".
std::string skip_reason_wire(std::string_view reason);

}  // namespace zorvik_agent::ota::executor::conditions
