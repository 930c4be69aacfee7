#pragma once
// The inventory as a peer of the agent: its tables over the shared outbox
// (always, since OTA's sessions write them too), and, when this build has
// one, the inventory service with its control topic, start-up pushes and
// connect work.

#include <memory>

#include "agent/ota_module.hpp"
#include "agent/peers/peer.hpp"
#include "inventory/service.hpp"
#include "inventory/store/inventory_store.hpp"

namespace zorvik_agent::agent {

class InventoryPeer final : public Peer {
 public:
  InventoryPeer(std::shared_ptr<outbox::Outbox> outbox, inventory::InventoryTopics topics,
                zorvik_core::InventoryConfig config);

  std::string_view name() const override { return "inventory"; }

  // The service from `factory`; none without a factory.
  void build(const ota::InventoryServiceFactory& factory, ota::InventoryServiceInputs inputs);
  // The control topic.
  zorvik::Status subscribe(zorvik_core::ModuleContext& ctx);
  // The boot push and the status inquiry loop.
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  // The periodic full push of its own, for an agent without a node host.
  zorvik::Status start_periodic_push();
  void on_connect() const;
  // The control topic given back; the service's threads joined.
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status health() const override;

  const std::shared_ptr<inventory::store::InventoryStore>& store() const { return store_; }
  // Null in a build without an inventory service.
  const std::shared_ptr<inventory::InventoryService>& service() const { return service_; }
  const zorvik_core::InventoryConfig& config() const { return config_; }

 private:
  std::shared_ptr<inventory::store::InventoryStore> store_;
  inventory::InventoryTopics topics_;
  zorvik_core::InventoryConfig config_;
  std::shared_ptr<inventory::InventoryService> service_;
  bool control_subscribed_ = false;
};

}  // namespace zorvik_agent::agent
