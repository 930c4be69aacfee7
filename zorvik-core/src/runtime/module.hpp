#pragma once
// The runtime modules that do the agent's work, and the factories that build
// them. The lifecycle manager owns the modules and drives these operations.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "managed_config/config_detail.hpp"

namespace zorvik_core {
struct Profile;
class ModuleContext;
namespace managed_config {
struct ConfigProvenance;
}
}  // namespace zorvik_core

namespace zorvik_core::runtime {

using managed_config::ConfigDetail;
using managed_config::ConfigProvenance;

// Receives each progress record while a module prepares or applies a candidate.
using DetailReporter = std::function<void(const ConfigDetail&)>;

class Module {
 public:
  virtual ~Module() = default;

  // The module's identity: its registry key and the name in every lifecycle error.
  virtual std::string name() const = 0;
  // Modules that must be started before this one.
  virtual std::vector<std::string> dependencies() const { return {}; }

  virtual zorvik::Status init(ModuleContext& ctx) = 0;
  virtual zorvik::Status start(ModuleContext& ctx) = 0;
  virtual zorvik::Status stop(ModuleContext& ctx) = 0;

  // Managed-configuration hooks. The defaults describe a module that is always
  // healthy, reports nothing, needs no preparation and can take no candidate
  // without a restart.
  virtual zorvik::Status managed_health(ModuleContext& ctx);
  virtual zorvik::Result<std::vector<ConfigDetail>> managed_details(ModuleContext& ctx);
  virtual zorvik::Status prepare_managed_disable(ModuleContext& ctx);
  // True while the module still waits before the cut-over may happen.
  virtual zorvik::Result<bool> prepare_managed_cutover(ModuleContext& ctx, const Profile& candidate,
                                                       const ConfigProvenance& provenance,
                                                       const DetailReporter& reporter);
  // True when the candidate needs a restart; changes nothing.
  virtual zorvik::Result<bool> validate_managed_profile(const Profile& candidate, const ConfigProvenance& provenance);
  // Applies the candidate while running; true means it could not.
  virtual zorvik::Result<bool> apply_managed_profile(ModuleContext& ctx, const Profile& candidate,
                                                     const ConfigProvenance& provenance,
                                                     const DetailReporter& reporter);
};

class ModuleFactory {
 public:
  virtual ~ModuleFactory() = default;
  virtual zorvik::Result<std::unique_ptr<Module>> build(const Profile& profile) const = 0;
  // Default: build a module from the candidate and drop it unused.
  virtual zorvik::Status validate_managed(const Profile& candidate) const;
  // Decodes what the module's init reads from the profile, so that a check
  // that starts nothing refuses what start-up would. Default: nothing beyond
  // what build already decodes.
  virtual zorvik::Status decode_init_sections(const Profile& profile) const;
};

}  // namespace zorvik_core::runtime
