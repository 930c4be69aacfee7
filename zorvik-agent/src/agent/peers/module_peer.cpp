#include "agent/peers/module_peer.hpp"

#include <utility>

namespace zorvik_agent::agent {

ModulePeer::ModulePeer(std::unique_ptr<zorvik_core::runtime::Module> module)
    : module_(std::move(module)), name_(module_->name()) {}

zorvik::Status ModulePeer::start(zorvik_core::ModuleContext& ctx) {
  return module_->start(ctx);
}

zorvik::Status ModulePeer::stop(zorvik_core::ModuleContext& ctx) {
  return module_->stop(ctx);
}

}  // namespace zorvik_agent::agent
