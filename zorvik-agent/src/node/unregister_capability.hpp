#pragma once
// How the reserved operation "unregister" shows in a node's capabilities:
// the host synthesises it for every plug-in, and no plug-in may declare it.

#include "common/json.hpp"

namespace zorvik_agent::node {

inline constexpr const char* kUnregisterOp = "unregister";

// True when `capabilities` reads as Capabilities and one of its ops is named "unregister".
bool declares_reserved_unregister_op(const zorvik::Json& capabilities);

// Appends {"name":"unregister","idempotent":true} to the ops unless the value
// does not read as Capabilities or already has it; the value is then
// rewritten as Capabilities (members it does not name are dropped).
void inject_unregister_capability(zorvik::Json& capabilities);

}  // namespace zorvik_agent::node
