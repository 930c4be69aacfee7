#pragma once
// What the root asks of every feature it owns: its own control topics taken
// and given back, its threads started and joined, and whether it is still
// well. The root alone builds the peers and calls these in its one order.

#include <string_view>

#include "common/error.hpp"

namespace zorvik_core {
class ModuleContext;
}

namespace zorvik_agent::agent {

class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string_view name() const = 0;
  // Subscriptions and threads; what was built before is already in place.
  virtual zorvik::Status start(zorvik_core::ModuleContext& ctx) = 0;
  // Gives the topics back and joins every thread the peer started.
  virtual zorvik::Status stop(zorvik_core::ModuleContext& ctx) = 0;
  virtual zorvik::Status health() const { return {}; }
};

}  // namespace zorvik_agent::agent
