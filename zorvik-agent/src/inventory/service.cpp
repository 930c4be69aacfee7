#include "inventory/service.hpp"

#include <mutex>
#include <utility>

namespace zorvik_agent::inventory {

namespace {

std::mutex managed_mu;
std::optional<zorvik_core::InventoryConfig>& managed_slot() {
  static std::optional<zorvik_core::InventoryConfig> slot;
  return slot;
}

}  // namespace

void install_managed_config(zorvik_core::InventoryConfig config) {
  std::lock_guard lock(managed_mu);
  managed_slot() = std::move(config);
}

std::optional<zorvik_core::InventoryConfig> managed_config() {
  std::lock_guard lock(managed_mu);
  return managed_slot();
}

}  // namespace zorvik_agent::inventory
