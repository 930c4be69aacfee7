#include "inventory/service.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zorvik_agent::inventory {

namespace {

// Written once at the OTA module's init, read by every collector setting lookup.
struct ManagedSlot {
  std::shared_mutex mu;
  std::optional<zorvik_core::InventoryConfig> config;
};

ManagedSlot& managed_slot() {
  static ManagedSlot slot;
  return slot;
}

}  // namespace

void install_managed_config(zorvik_core::InventoryConfig config) {
  auto& slot = managed_slot();
  std::unique_lock lock(slot.mu);
  slot.config = std::move(config);
}

std::optional<zorvik_core::InventoryConfig> managed_config() {
  auto& slot = managed_slot();
  std::shared_lock lock(slot.mu);
  return slot.config;
}

std::optional<std::string> with_managed_config(
    const std::function<std::optional<std::string>(const zorvik_core::InventoryConfig&)>& read) {
  auto& slot = managed_slot();
  std::shared_lock lock(slot.mu);
  if (!slot.config) return std::nullopt;
  return read(*slot.config);
}

}  // namespace zorvik_agent::inventory
