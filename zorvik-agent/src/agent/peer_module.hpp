#pragma once
// A runtime module that is one of the root's peers: the registry keeps the
// feature's module name ("service-runtime", "sqlite-replication"), and the
// module asks the root for the feature's peer and hands it every hook, so
// that start order, health and managed configurations stay as they were.

#include <memory>
#include <string>
#include <vector>

#include "runtime/module.hpp"

namespace zorvik_agent::agent {

class AgentRoot;
class ModulePeer;

class PeerModule final : public zorvik_core::runtime::Module {
 public:
  explicit PeerModule(std::shared_ptr<ModulePeer> peer);

  std::string name() const override;
  std::vector<std::string> dependencies() const override;
  zorvik::Status init(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status managed_health(zorvik_core::ModuleContext& ctx) override;
  zorvik::Result<std::vector<zorvik_core::runtime::ConfigDetail>> managed_details(
      zorvik_core::ModuleContext& ctx) override;
  zorvik::Status prepare_managed_disable(zorvik_core::ModuleContext& ctx) override;
  zorvik::Result<bool> prepare_managed_cutover(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                               const zorvik_core::runtime::ConfigProvenance& provenance,
                                               const zorvik_core::runtime::DetailReporter& reporter) override;
  zorvik::Result<bool> validate_managed_profile(const zorvik_core::Profile& candidate,
                                                const zorvik_core::runtime::ConfigProvenance& provenance) override;
  zorvik::Result<bool> apply_managed_profile(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                             const zorvik_core::runtime::ConfigProvenance& provenance,
                                             const zorvik_core::runtime::DetailReporter& reporter) override;

 private:
  std::shared_ptr<ModulePeer> peer_;
};

// Builds the feature's module through the root (which keeps it as its peer)
// and gives the runtime a PeerModule over it.
class PeerModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  PeerModuleFactory(std::shared_ptr<AgentRoot> root,
                    std::shared_ptr<const zorvik_core::runtime::ModuleFactory> feature);
  zorvik::Result<std::unique_ptr<zorvik_core::runtime::Module>> build(
      const zorvik_core::Profile& profile) const override;
  zorvik::Status validate_managed(const zorvik_core::Profile& candidate) const override;
  zorvik::Status decode_init_sections(const zorvik_core::Profile& profile) const override;

 private:
  std::shared_ptr<AgentRoot> root_;
  std::shared_ptr<const zorvik_core::runtime::ModuleFactory> feature_;
};

}  // namespace zorvik_agent::agent
