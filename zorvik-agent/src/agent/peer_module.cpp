#include "agent/peer_module.hpp"

#include <utility>

#include "agent/peers/module_peer.hpp"
#include "agent/root.hpp"

namespace zorvik_agent::agent {

using zorvik::Result;
using zorvik::Status;
namespace runtime = zorvik_core::runtime;

PeerModule::PeerModule(std::shared_ptr<ModulePeer> peer) : peer_(std::move(peer)) {}

std::string PeerModule::name() const {
  return peer_->module().name();
}

std::vector<std::string> PeerModule::dependencies() const {
  return peer_->module().dependencies();
}

Status PeerModule::init(zorvik_core::ModuleContext& ctx) {
  return peer_->module().init(ctx);
}

Status PeerModule::start(zorvik_core::ModuleContext& ctx) {
  return peer_->start(ctx);
}

Status PeerModule::stop(zorvik_core::ModuleContext& ctx) {
  return peer_->stop(ctx);
}

Status PeerModule::managed_health(zorvik_core::ModuleContext& ctx) {
  return peer_->module().managed_health(ctx);
}

Result<std::vector<runtime::ConfigDetail>> PeerModule::managed_details(zorvik_core::ModuleContext& ctx) {
  return peer_->module().managed_details(ctx);
}

Status PeerModule::prepare_managed_disable(zorvik_core::ModuleContext& ctx) {
  return peer_->module().prepare_managed_disable(ctx);
}

Result<bool> PeerModule::prepare_managed_cutover(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                                 const runtime::ConfigProvenance& provenance,
                                                 const runtime::DetailReporter& reporter) {
  return peer_->module().prepare_managed_cutover(ctx, candidate, provenance, reporter);
}

Result<bool> PeerModule::validate_managed_profile(const zorvik_core::Profile& candidate,
                                                  const runtime::ConfigProvenance& provenance) {
  return peer_->module().validate_managed_profile(candidate, provenance);
}

Result<bool> PeerModule::apply_managed_profile(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                               const runtime::ConfigProvenance& provenance,
                                               const runtime::DetailReporter& reporter) {
  return peer_->module().apply_managed_profile(ctx, candidate, provenance, reporter);
}

PeerModuleFactory::PeerModuleFactory(std::shared_ptr<AgentRoot> root,
                                     std::shared_ptr<const runtime::ModuleFactory> feature)
    : root_(std::move(root)), feature_(std::move(feature)) {}

Result<std::unique_ptr<runtime::Module>> PeerModuleFactory::build(const zorvik_core::Profile& profile) const {
  std::shared_ptr<ModulePeer> peer = ZV_TRY(root_->module_peer(*feature_, profile));
  return std::make_unique<PeerModule>(std::move(peer));
}

Status PeerModuleFactory::validate_managed(const zorvik_core::Profile& candidate) const {
  return feature_->validate_managed(candidate);
}

Status PeerModuleFactory::decode_init_sections(const zorvik_core::Profile& profile) const {
  return feature_->decode_init_sections(profile);
}

}  // namespace zorvik_agent::agent
