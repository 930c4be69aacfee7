#pragma once
// The agents plug-in's request dispatcher: the operation table and its
// published schemas, the order of checks on every request, the signed
// authorization, the execution journal, and the two operations that need no
// task store.

#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_agents/policy.hpp"
#include "node_glue/node.hpp"

namespace lumbra_agents {

inline constexpr std::string_view kDomain = "lumbra-agents";
inline constexpr std::string_view kVersion = "1.1.0";
inline constexpr std::string_view kContract = "lumbra-agents@1.0.0";
// Largest request text, in bytes.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// The op-schema document: one input schema per op, each carrying its output
// schema; the signed ops name the execution contract and key `key_text`.
zorvik::Json schema_document(std::string_view key_text);

// One request: the op name, the request JSON text, the install root, the
// home folder, the time in Unix seconds and the verification key text.
Reply<zorvik::Json> invoke(const fs::path& root, const fs::path& home, std::string_view op, std::string_view request,
                           std::uint64_t now, std::string_view key_text);

// The node behind the C exports; the install root, home folder, time and key
// are taken from this process on every call.
class LumbraAgents final : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override;
  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view request) const override;
};

}  // namespace lumbra_agents
