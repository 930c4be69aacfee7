#include "ota/engine/hooks.hpp"

#include <utility>

#include "common/log.hpp"
#include "inventory/collectors.hpp"
#include "node/service/report_service.hpp"

namespace zorvik_agent::ota::engine {

InventorySessionHook::InventorySessionHook(std::shared_ptr<inventory::PostSessionCollector> inventory)
    : inventory_(std::move(inventory)) {}

void InventorySessionHook::on_session_terminal() {
  inventory_->on_post_ota_session();
}

NodeReportSessionHook::NodeReportSessionHook(std::shared_ptr<node::NodeReportService> service)
    : service_(std::move(service)) {}

void NodeReportSessionHook::on_session_terminal() {
  if (auto r = service_->publish(); !r)
    zorvik::log::warn("ota::engine", "post-session node registry report failed", {{"error", r.error().render()}});
}

CompositeSessionHook::CompositeSessionHook(std::vector<std::shared_ptr<executor::SessionTerminalHook>> hooks)
    : hooks_(std::move(hooks)) {}

void CompositeSessionHook::on_session_terminal() {
  for (const auto& hook : hooks_) hook->on_session_terminal();
}

}  // namespace zorvik_agent::ota::engine
