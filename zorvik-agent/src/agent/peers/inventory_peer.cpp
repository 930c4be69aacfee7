#include "agent/peers/inventory_peer.hpp"

#include <utility>

#include "inventory/sweeps/control_subscription.hpp"
#include "runtime/module_context.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::agent {

using zorvik::Status;

namespace {

constexpr std::chrono::seconds kDefaultPushInterval{7200};

}  // namespace

InventoryPeer::InventoryPeer(std::shared_ptr<outbox::Outbox> outbox, inventory::InventoryTopics topics,
                             zorvik_core::InventoryConfig config)
    : store_(std::make_shared<inventory::store::InventoryStore>(std::move(outbox))),
      topics_(std::move(topics)),
      config_(std::move(config)) {}

void InventoryPeer::build(const ota::InventoryServiceFactory& factory, ota::InventoryServiceInputs inputs) {
  if (factory) service_ = factory(inputs);
}

Status InventoryPeer::subscribe(zorvik_core::ModuleContext& ctx) {
  if (!service_) return {};
  ZV_TRY(inventory::subscribe_inventory_control(ctx.config(), ctx.security(), topics_.control_topic, service_));
  control_subscribed_ = true;
  return {};
}

Status InventoryPeer::start(zorvik_core::ModuleContext&) {
  if (!service_) return {};
  ZV_TRY(service_->start_boot_full_push());
  return service_->start_status_inquiry_loop();
}

Status InventoryPeer::start_periodic_push() {
  if (!service_) return {};
  const auto interval = config_.push_interval.value_or(kDefaultPushInterval);
  return service_->start_periodic_full_push_loop(
      interval, config_.jitter_pct.value_or(zorvik_core::InventoryConfig::kDefaultJitter));
}

void InventoryPeer::on_connect() const {
  if (!service_) return;
  service_->publish_stored_digest_on_connect();
  service_->reschedule_reports_for_connect();
}

Status InventoryPeer::stop(zorvik_core::ModuleContext& ctx) {
  Status unsubscribed;
  if (control_subscribed_) {
    control_subscribed_ = false;
    unsubscribed = ctx.transport()->unsubscribe(topics_.control_topic);
  }
  // The boot push, the status inquiries and the periodic push.
  if (service_) service_->stop();
  return unsubscribed;
}

Status InventoryPeer::health() const {
  if (!service_) return zorvik::fail("inventory service did not remain initialized");
  return service_->managed_health();
}

}  // namespace zorvik_agent::agent
