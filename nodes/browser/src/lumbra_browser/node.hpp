#pragma once
// liblumbra_browser: forwards every request unchanged over
// nodes/lumbra-browser/b.sock to the browser broker, which drives the tabs
// the user shared and checks the signed envelope. When the broker cannot be
// reached, `get_status` answers that the helper is required, from the read
// policy and the browser policy.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "local_socket/local_socket.hpp"
#include "node_abi/records.hpp"
#include "node_glue/node.hpp"

namespace lumbra_browser {

inline constexpr std::string_view kDomain = "lumbra-browser";
inline constexpr std::string_view kVersion = "1.0.0";

// The operation document, with the build's verification key (generated).
std::string_view operation_document();

// An owner-only policy file with the browser's policy texts.
std::expected<zorvik::Json, std::string> secure_json(const std::filesystem::path& path);

// The status while the broker cannot be reached, from the policies under
// `root`; or (4, the read policy's failure).
local_socket::Outcome helper_required(const std::filesystem::path& root);

// One invocation: the shared checks, then the exchange with the broker.
local_socket::Outcome invoke(std::string_view op, std::string_view params);

class LumbraBrowser final : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override;
  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view params) const override;
};

}  // namespace lumbra_browser
