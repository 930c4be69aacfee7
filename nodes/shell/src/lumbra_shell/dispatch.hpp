#pragma once
// The request dispatcher of the shell plug-in: in a fixed order it refuses
// unknown operations, the administrator, oversized or malformed requests,
// arguments outside their rules, a device without valid policies, a switched
// off shell and unsigned or stale requests; then it reserves the request id
// in the execution journal, runs the operation once and records its result.

#include <cstdint>
#include <string_view>

#include "lumbra_shell/local.hpp"
#include "node_glue/node.hpp"

namespace lumbra_shell {

// Longest request text in bytes.
inline constexpr std::size_t kRequestLimit = 65536;
// Journal records older than this are removed when a request reserves its own.
inline constexpr std::uint64_t kJournalKeepSeconds = 3600;

// One request under the install root `root` at Unix time `now`, verified
// with the key text `key_text`.
Answer invoke(const fs::path& root, std::string_view op, std::string_view params, std::uint64_t now,
              std::string_view key_text);

// The node behind the plug-in's exports.
class LumbraShell : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override;
  // The install root, the wall clock and the built-in key, then `invoke`.
  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view params) const override;
};

}  // namespace lumbra_shell
