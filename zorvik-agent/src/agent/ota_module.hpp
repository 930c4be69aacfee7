#pragma once
// The "ota" module: the agent's main runtime module. Its init reads the OTA
// and inventory settings and topics from the profile; its start asks the
// agent's root (root.hpp) to open the shared services and build and start
// the peers — OTA, the inventory, the node host — and its stop has the root
// take them down.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/inventory_config.hpp"
#include "inventory/service.hpp"
#include "inventory/store/inventory_store.hpp"
#include "ota/engine/settings.hpp"
#include "runtime/factory_registry.hpp"
#include "runtime/module.hpp"

namespace zorvik_agent::ota::engine {
class OtaEngine;
}
namespace zorvik_agent::agent {
class AgentRoot;
}
namespace zorvik_agent::rtc::join {
class RtcJoinService;
}

namespace zorvik_agent::ota {

inline constexpr std::string_view kOtaModule = "ota";

// How long the agent must have run before a self-update trial may be
// confirmed: with T the commit timeout (300 s when absent or zero), 5 s when
// T < 25 s, otherwise min(T / 5, 60) whole seconds.
std::chrono::seconds confirm_settle_time(std::optional<std::chrono::seconds> commit_timeout);

// The OTA module's fixed settings for this agent version.
config::OtaConfig fixed_ota_config();

// What the inventory service is built from at start.
struct InventoryServiceInputs {
  std::shared_ptr<inventory::store::InventoryStore> store;
  inventory::InventoryTopics topics;
  std::string device_id;
  std::string agent_version;
  std::filesystem::path executable_dir;
  std::uint64_t max_payload_bytes = 0;
  zorvik_core::InventoryConfig config;
  // The agent's work at the start of a software sweep (deployments' retention).
  std::function<void(const inventory::store::TenantStamp& tenant)> before_software_sweep;
  // The update modules in the agent's module cache.
  std::function<zorvik::Result<std::vector<std::pair<std::string, std::int32_t>>>()> cached_update_modules;
};
using InventoryServiceFactory =
    std::function<std::shared_ptr<inventory::InventoryService>(const InventoryServiceInputs& inputs)>;

// The agent's own inventory service over the inputs.
InventoryServiceFactory agent_inventory_service();

class OtaModule final : public zorvik_core::runtime::Module {
 public:
  // Without a factory the agent runs without an inventory service: its
  // topics, threads and connect work are left out and health looks at the
  // engine only.
  explicit OtaModule(InventoryServiceFactory inventory_factory = {});
  // Over the root the registry's other modules share.
  explicit OtaModule(std::shared_ptr<agent::AgentRoot> root);
  ~OtaModule() override;

  std::string name() const override { return std::string(kOtaModule); }
  zorvik::Status init(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status managed_health(zorvik_core::ModuleContext& ctx) override;
  // True when the candidate's normalised inventory settings differ from the
  // running ones.
  zorvik::Result<bool> validate_managed_profile(const zorvik_core::Profile& candidate,
                                                const zorvik_core::runtime::ConfigProvenance& provenance) override;
  // Called only once every module found the candidate takeable: nothing the
  // module holds differs, so there is nothing to change. Asks for a restart
  // only when the candidate's inventory settings differ after all.
  zorvik::Result<bool> apply_managed_profile(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                             const zorvik_core::runtime::ConfigProvenance& provenance,
                                             const zorvik_core::runtime::DetailReporter& reporter) override;

  const config::OtaConfig& ota_config() const { return ota_config_; }
  const engine::OtaTopics& ota_topics() const { return ota_topics_; }
  const inventory::InventoryTopics& inventory_topics() const { return inventory_topics_; }
  const zorvik_core::InventoryConfig& inventory_config() const { return inventory_config_; }
  // Null until a start got as far as the engine's workers.
  const std::shared_ptr<engine::OtaEngine>& engine() const;

 private:
  std::shared_ptr<agent::AgentRoot> root_;
  bool configured_ = false;
  zorvik_core::InventoryConfig inventory_config_;
  config::OtaConfig ota_config_;
  engine::OtaTopics ota_topics_;
  inventory::InventoryTopics inventory_topics_;
};

class OtaModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  explicit OtaModuleFactory(std::shared_ptr<agent::AgentRoot> root) : root_(std::move(root)) {}
  zorvik::Result<std::unique_ptr<zorvik_core::runtime::Module>> build(
      const zorvik_core::Profile& profile) const override;
  // The root the modules built here share.
  const std::shared_ptr<agent::AgentRoot>& root() const { return root_; }

 private:
  std::shared_ptr<agent::AgentRoot> root_;
};

// Hands `join` to the root of the "ota" module of `registry` when that is
// this module's factory (a test host may register another).
void hand_rtc_join(const zorvik_core::runtime::FactoryRegistry& registry,
                   std::shared_ptr<rtc::join::RtcJoinService> join);

}  // namespace zorvik_agent::ota
