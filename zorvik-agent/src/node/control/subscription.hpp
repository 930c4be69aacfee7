#pragma once
// The node host's control topic: each message checked against the
// subscription's own copy of the security policy; invocations admitted on
// the transport's thread in the order they arrived and run through the node
// dispatcher's queue, every other kind handled on a thread of its own.

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core {
struct RuntimeConfig;
namespace security {
struct SecurityPolicy;
}
}  // namespace zorvik_core

namespace zorvik_agent::node::control {

class NodeControlService;

// Subscribes through the runtime's guarded transport and returns the
// transport's subscribe error unchanged. `topic` is the full topic.
zorvik::Status subscribe_node_control(const zorvik_core::RuntimeConfig& runtime,
                                      const zorvik_core::security::SecurityPolicy& security, std::string_view topic,
                                      std::shared_ptr<NodeControlService> service);

}  // namespace zorvik_agent::node::control
