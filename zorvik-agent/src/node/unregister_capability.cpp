#include "node/unregister_capability.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "node_abi/records.hpp"

namespace zorvik_agent::node {
namespace {

std::optional<node_abi::Capabilities> read_capabilities(const zorvik::Json& value) {
  auto caps = node_abi::from_json_value<node_abi::Capabilities>(value);
  if (!caps) return std::nullopt;
  return std::move(*caps);
}

bool names_unregister(const node_abi::Capabilities& caps) {
  return std::any_of(caps.ops.begin(), caps.ops.end(), [](const node_abi::Op& op) { return op.name == kUnregisterOp; });
}

}  // namespace

bool declares_reserved_unregister_op(const zorvik::Json& capabilities) {
  auto caps = read_capabilities(capabilities);
  return caps && names_unregister(*caps);
}

void inject_unregister_capability(zorvik::Json& capabilities) {
  auto caps = read_capabilities(capabilities);
  if (!caps || names_unregister(*caps)) return;
  caps->ops.push_back(node_abi::Op{kUnregisterOp, true, std::nullopt, std::nullopt});
  auto rewritten = zorvik::parse_json_strict(node_abi::to_json(*caps));
  if (!rewritten) return;
  capabilities = std::move(*rewritten);
}

}  // namespace zorvik_agent::node
