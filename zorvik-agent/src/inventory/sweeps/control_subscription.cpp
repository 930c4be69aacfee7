#include "inventory/sweeps/control_subscription.hpp"

#include <utility>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "inventory/service.hpp"
#include "runtime/module_context.hpp"
#include "security/control_subscription.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::inventory {

namespace {

namespace security = zorvik_core::security;

// The log target the agent's control handlers have always shared.
constexpr std::string_view kTarget = "zorvik_agent::ota::module";

}  // namespace

zorvik::Status subscribe_inventory_control(const zorvik_core::RuntimeConfig& runtime,
                                           const security::SecurityPolicy& policy, std::string_view topic,
                                           std::shared_ptr<InventoryControl> inventory) {
  return runtime.transport->subscribe(
      topic,
      zorvik_core::transport::make_message_handler(security::json_control_handler(
          policy, "inventory control", std::string(kTarget), [inventory = std::move(inventory)](zorvik::Json body) {
            zorvik::log::info(kTarget, "inventory control received", {{"payload", zorvik::compact_json(body)}});
            security::spawn_detached(
                kTarget, [inventory, body = std::move(body)] { inventory->handle_inventory_control(body); });
          })));
}

}  // namespace zorvik_agent::inventory
