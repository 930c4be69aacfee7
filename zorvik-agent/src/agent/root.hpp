#pragma once
// The agent's root, and the only place that builds its peers: it opens the
// shared services — state.db, the report outbox with its drainer thread,
// code-signing trust — then builds and starts the features in one fixed
// order, each a peer subscribing to its own topics (OTA, the inventory, the
// node host), and takes them down again in the stop order. The runtime's
// modules keep their registry names and ask the root for their peer; the
// "ota" module starts and stops the root itself.

#include <memory>
#include <string>
#include <vector>

#include "agent/ota_module.hpp"
#include "common/error.hpp"
#include "config/inventory_config.hpp"
#include "inventory/service.hpp"
#include "ota/engine/settings.hpp"
#include "outbox/drainer.hpp"

namespace zorvik_core {
class ModuleContext;
struct Profile;
}  // namespace zorvik_core
namespace zorvik_core::runtime {
class ModuleFactory;
}
namespace zorvik_agent::store {
class Database;
}
namespace zorvik_agent::trust {
class TrustStore;
}
namespace zorvik_agent::rtc::join {
class RtcJoinService;
}
namespace zorvik_agent::trust::key_topics {
class OtaTrustRotationHandler;
}

namespace zorvik_agent::agent {

class OtaPeer;
class InventoryPeer;
class NodeHostPeer;
class ModulePeer;

// What the "ota" module read from its profile at init.
struct RootSettings {
  ota::config::OtaConfig ota_config;
  ota::engine::OtaTopics ota_topics;
  inventory::InventoryTopics inventory_topics;
  zorvik_core::InventoryConfig inventory_config;
};

// The services every feature shares, opened first and closed last.
struct SharedServices {
  std::shared_ptr<store::Database> database;
  std::shared_ptr<outbox::Outbox> outbox;
  std::shared_ptr<trust::TrustStore> trust;
};

class AgentRoot {
 public:
  // None: the agent runs without an inventory service: its topics, threads
  // and connect work are left out and health looks at the engine only.
  explicit AgentRoot(ota::InventoryServiceFactory inventory_factory = {});
  ~AgentRoot();
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;

  void configure(RootSettings settings);

  // Opens the services, then builds and starts every peer, in the start
  // order. On a failure what started before it keeps running until `stop`
  // or the destructor.
  zorvik::Status start(zorvik_core::ModuleContext& ctx);
  // The stop order: OTA, trust's topics, the outbox's drainer, the node
  // host, the inventory; every thread a peer started is joined.
  zorvik::Status stop(zorvik_core::ModuleContext& ctx);
  // The drainer, then OTA, then (when this build has one) the inventory
  // service.
  zorvik::Status health() const;

  // Null until a start got that far.
  const SharedServices& services() const { return services_; }
  const std::shared_ptr<ota::engine::OtaEngine>& engine() const;
  const std::shared_ptr<inventory::InventoryService>& inventory() const;

  // The RTC join subscribes before the runtime first connects, so start-up
  // builds and starts it and hands it here; the root gives it the inventory
  // once every peer has started and stops it first (also when the "ota"
  // module stops without having been configured).
  void hold_rtc_join(std::shared_ptr<rtc::join::RtcJoinService> join);
  void stop_rtc_join();
  // A feature that keeps a runtime module's shape (the service runtime,
  // replication), built from its factory and held as a peer; a rebuild under
  // the same name replaces the earlier one. Its runtime module, under the
  // same registry name, hands it every hook.
  zorvik::Result<std::shared_ptr<ModulePeer>> module_peer(const zorvik_core::runtime::ModuleFactory& factory,
                                                          const zorvik_core::Profile& profile);

 private:
  ota::InventoryServiceFactory inventory_factory_;
  RootSettings settings_;
  SharedServices services_;
  outbox::DrainerThread drainer_;
  std::shared_ptr<trust::key_topics::OtaTrustRotationHandler> trust_rotation_;
  std::shared_ptr<OtaPeer> ota_;
  std::shared_ptr<InventoryPeer> inventory_;
  std::shared_ptr<NodeHostPeer> node_host_;
  std::shared_ptr<rtc::join::RtcJoinService> rtc_join_;
  std::vector<std::shared_ptr<ModulePeer>> module_peers_;
};

}  // namespace zorvik_agent::agent
