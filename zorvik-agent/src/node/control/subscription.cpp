#include "node/control/subscription.hpp"

#include <utility>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "node/control/control_service.hpp"
#include "runtime/module_context.hpp"
#include "security/control_subscription.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::node::control {

namespace {

namespace security = zorvik_core::security;

// The log target the agent's control handlers have always shared.
constexpr std::string_view kTarget = "zorvik_agent::ota::module";

}  // namespace

zorvik::Status subscribe_node_control(const zorvik_core::RuntimeConfig& runtime, const security::SecurityPolicy& policy,
                                      std::string_view topic, std::shared_ptr<NodeControlService> service) {
  return runtime.transport->subscribe(
      topic, zorvik_core::transport::make_message_handler(security::json_control_handler(
                 policy, "node control", std::string(kTarget), [service = std::move(service)](zorvik::Json body) {
                   auto text = [&](const char* name) { return zorvik::json_text_member(body, name).value_or(""); };
                   zorvik::log::info(kTarget, "node control received",
                                     {{"kind", text("kind")},
                                      {"domain", text("domain")},
                                      {"op", text("op")},
                                      {"request_id", text("request_id")}});
                   if (NodeControlService::is_invoke(body)) {
                     // Admission (permit, duplicate check) stays on this thread so
                     // that messages are admitted in the order they arrived.
                     auto accepted = service->accept_invoke(body);
                     if (!accepted) return;
                     NodeControlService::start_invoke(service, std::move(*accepted));
                     return;
                   }
                   security::spawn_detached(kTarget, [service, body = std::move(body)] { service->handle(body); });
                 })));
}

}  // namespace zorvik_agent::node::control
