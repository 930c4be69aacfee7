#include "agent/module_registry.hpp"

#include "agent/ota_module.hpp"
#include "agent/peer_module.hpp"
#include "agent/root.hpp"
#include "agent/service_runtime.hpp"
#include "module/module.hpp"
#include "rtc/room/room_module.hpp"

namespace zorvik_agent {

std::vector<std::string> registry_names(const ModuleRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, factory] : registry) names.push_back(name);
  return names;
}

}  // namespace zorvik_agent

namespace zorvik_agent {

ModuleRegistry registry() {
  // Factories join as their modules are built; none is registered before it works.
  // One root for the modules built from this registry.
  auto root = std::make_shared<agent::AgentRoot>(ota::agent_inventory_service());
  ModuleRegistry r;
  r.emplace(std::string(ota::kOtaModule), std::make_shared<ota::OtaModuleFactory>(root));
  r.emplace(std::string(rtc::kRtcModule), std::make_shared<rtc::RtcModuleFactory>());
  r.emplace(std::string(rtc::kLivekitRtcModule), std::make_shared<rtc::LivekitRtcModuleFactory>());
  // Their features are the root's peers; the modules keep their names.
  r.emplace(std::string(kServiceRuntimeModule),
            std::make_shared<agent::PeerModuleFactory>(root, std::make_shared<ServiceRuntimeModuleFactory>()));
  r.emplace(std::string(zorvik::sqlite_replication::kModuleName),
            std::make_shared<agent::PeerModuleFactory>(
                root, std::make_shared<zorvik::sqlite_replication::SqliteReplicationModuleFactory>()));
  return r;
}

}  // namespace zorvik_agent
