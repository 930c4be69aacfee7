#pragma once
// The share plug-in's front door: the five ops and their published schemas,
// the order of checks on every request (arguments, read policy, place,
// signed authorization), the execution journal, and `get_status`.

#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_share/store.hpp"
#include "node_glue/node.hpp"

namespace lumbra_share {

inline constexpr std::string_view kDomain = "lumbra-share";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kContract = "lumbra-share@1.0.0";
// Largest request text, in bytes.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// The op-schema document: one input schema per op, each carrying its output
// schema; the signed ops name the execution contract and the key `key_text`.
zorvik::Json schema_document(std::string_view key_text);

// One request: the install root, the home folder, the op, the request JSON
// text, the time in Unix seconds and the verification key text.
Reply<zorvik::Json> invoke(const fs::path& root, const fs::path& home, std::string_view op,
                           std::string_view params_text, std::uint64_t now, std::string_view key_text);

// The node behind the C exports; the install root, home folder, time and key
// are taken from this process on every call.
class LumbraShare final : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override;
  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view params_text) const override;
};

}  // namespace lumbra_share
