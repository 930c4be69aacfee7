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
                                           const security::SecurityPolicy& policy_in, std::string_view topic,
                                           std::shared_ptr<InventoryControl> inventory) {
  return runtime.transport->subscribe(
      topic, zorvik_core::transport::make_message_handler(
                 [policy = security::own_policy(policy_in), inventory = std::move(inventory)](
                     std::string_view, std::string_view payload) {
                   auto body = security::control_json_body(*policy, payload, "inventory control", kTarget);
                   if (!body) return;
                   zorvik::log::info(kTarget, "inventory control received", {{"payload", zorvik::compact_json(*body)}});
                   security::spawn_detached(
                       kTarget, [inventory, body = std::move(*body)] { inventory->handle_inventory_control(body); });
                 }));
}

}  // namespace zorvik_agent::inventory
