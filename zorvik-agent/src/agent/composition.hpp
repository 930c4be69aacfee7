#pragma once
// The agent's composition root: the peers the "ota" module runs — the state
// store with its outbox, code-signing trust, the trust, window and retention
// handlers, the inventory, the node host and the OTA engine with its workers
// — built in one place, in a fixed order, each subscribing to its own control
// topics; and taken down again in the stop order.

#include <memory>
#include <thread>

#include "agent/ota_module.hpp"
#include "common/error.hpp"
#include "config/inventory_config.hpp"
#include "inventory/service.hpp"
#include "ota/engine/settings.hpp"

namespace zorvik_core {
class ModuleContext;
}
namespace zorvik_agent::ota::engine {
class OtaEngine;
}
namespace zorvik_agent::trust::key_topics {
class OtaTrustRotationHandler;
}
namespace zorvik_agent::ota::windows {
class WindowSetHandler;
}
namespace zorvik_agent::ota::prestage {
class Prestager;
}
namespace zorvik_agent::node {
class NodeDispatcher;
}

namespace zorvik_agent::agent {

// What the module read from its profile at init.
struct PeerSettings {
  ota::config::OtaConfig ota_config;
  ota::engine::OtaTopics ota_topics;
  inventory::InventoryTopics inventory_topics;
  zorvik_core::InventoryConfig inventory_config;
  // None: the agent runs without an inventory service.
  ota::InventoryServiceFactory inventory_factory;
};

class Peers {
 public:
  explicit Peers(PeerSettings settings);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Builds and starts every peer, in the start order (30 steps). On a
  // failure what started before it keeps running until `stop` or the
  // destructor, as it would inside one module.
  zorvik::Status start(zorvik_core::ModuleContext& ctx);
  // The stop order: handlers, prestager, engine, then OTA's and the
  // inventory's control topics.
  zorvik::Status stop(zorvik_core::ModuleContext& ctx);

  const std::shared_ptr<ota::engine::OtaEngine>& engine() const { return engine_; }
  const std::shared_ptr<inventory::InventoryService>& inventory() const { return inventory_; }

 private:
  PeerSettings settings_;
  std::unique_ptr<ota::prestage::Prestager> prestager_;
  std::shared_ptr<ota::engine::OtaEngine> engine_;
  std::shared_ptr<node::NodeDispatcher> dispatcher_;
  std::shared_ptr<trust::key_topics::OtaTrustRotationHandler> trust_rotation_;
  std::shared_ptr<ota::windows::WindowSetHandler> window_handler_;
  std::shared_ptr<inventory::InventoryService> inventory_;
  bool inventory_control_subscribed_ = false;
  // The self-update confirmation watch; asked to stop and joined on destruction.
  std::jthread confirm_watch_;
};

}  // namespace zorvik_agent::agent
