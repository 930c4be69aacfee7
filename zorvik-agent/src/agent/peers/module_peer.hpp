#pragma once
// A feature that keeps the shape of a runtime module (the service runtime,
// SQLite replication) as a peer of the agent: the root builds it from the
// module's factory and holds it; the runtime's module of the same name asks
// the root for it and hands it every hook.

#include <memory>
#include <string_view>

#include "agent/peers/peer.hpp"
#include "runtime/module.hpp"

namespace zorvik_agent::agent {

class ModulePeer final : public Peer {
 public:
  explicit ModulePeer(std::unique_ptr<zorvik_core::runtime::Module> module);

  std::string_view name() const override { return name_; }
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;

  // What the runtime asks of the feature, hook by hook.
  zorvik_core::runtime::Module& module() const { return *module_; }

 private:
  std::unique_ptr<zorvik_core::runtime::Module> module_;
  std::string name_;
};

}  // namespace zorvik_agent::agent
