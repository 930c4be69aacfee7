#pragma once
// The inventory's control topic: each message checked against the
// subscription's own copy of the security policy and its JSON body handed to
// the inventory on a thread of its own.

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core {
struct RuntimeConfig;
namespace security {
struct SecurityPolicy;
}
}  // namespace zorvik_core

namespace zorvik_agent::inventory {

class InventoryControl;

// Subscribes through the runtime's guarded transport and returns the
// transport's subscribe error unchanged. `topic` is the full topic.
zorvik::Status subscribe_inventory_control(const zorvik_core::RuntimeConfig& runtime,
                                           const zorvik_core::security::SecurityPolicy& security,
                                           std::string_view topic, std::shared_ptr<InventoryControl> inventory);

}  // namespace zorvik_agent::inventory
