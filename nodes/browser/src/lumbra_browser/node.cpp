#include "lumbra_browser/node.hpp"

#include <utility>

#include "common/json_record.hpp"

namespace lumbra_browser {
namespace {

namespace fs = std::filesystem;
using local_socket::Outcome;
using zorvik::Json;

constexpr std::string_view kNotRunning = "Browser helper is not running.";
constexpr std::string_view kUnsafeSocket = "Unsafe browser helper socket.";
constexpr std::string_view kUnknown = "Browser submission outcome unknown.";
constexpr std::string_view kInvalid = "Browser result invalid.";

constexpr local_socket::PreambleTexts kPreamble{"Administrator browser access is refused.", "Request too large.",
                                                "Invalid browser arguments.",
                                                "Unknown browser operation or arguments."};

// The broker's process is checked like the screen host's: a peer of another
// user (or unreadable credentials) is treated as an unsafe socket.
constexpr local_socket::Profile kProfile{.node_folder = "nodes/lumbra-browser",
                                         .socket_file = "nodes/lumbra-browser/b.sock",
                                         .check_peer_user = true,
                                         .reply_cap = 600000,
                                         .message_cap = 262144,
                                         .unknown_marker = "outcome unknown",
                                         .texts = {.folder_unavailable = kNotRunning,
                                                   .folder_unsafe = "Unsafe browser state directory.",
                                                   .socket_unavailable = kNotRunning,
                                                   .socket_unsafe = kUnsafeSocket,
                                                   .connect_failed = kNotRunning,
                                                   .peer_rejected = kUnsafeSocket,
                                                   .timeout_unavailable = "Browser timeout unavailable.",
                                                   .write_failed = kUnknown,
                                                   .read_failed = kUnknown,
                                                   .too_large = "Browser result exceeds its limit.",
                                                   .not_json = kUnknown,
                                                   .code_invalid = kInvalid,
                                                   .message_absent = kInvalid,
                                                   .message_too_long = kInvalid}};

constexpr local_socket::PolicyTexts kPolicy{"Local policy unavailable.", "Policy metadata unavailable.",
                                            "Policy must be owner-only.", "Policy unreadable.", "Policy invalid."};

constexpr local_socket::BindingTexts kBinding{.check_folders = false,
                                              .folder_unavailable = {},
                                              .folder_unsafe = {},
                                              .policy = kPolicy,
                                              .absent = "Enrollment binding missing.",
                                              .invalid = "Enrollment policy invalid."};

}  // namespace

std::expected<Json, std::string> secure_json(const fs::path& path) {
  return local_socket::read_owner_only_json(path, kPolicy);
}

Outcome helper_required(const fs::path& root) {
  auto binding = local_socket::read_binding(root, kBinding);
  if (!binding) return {4, std::move(binding).error()};
  const Json policy = secure_json(root / "config" / "lumbra-browser-policy.json").value_or(Json::object());
  // The helper writes the policy without a profile (schema 2, exactly four
  // members); the earlier form (schema 1) also named one.
  const Json* schema = zorvik::json_member(policy, "schema");
  const bool earlier = schema && schema->is_number_integer() && *schema == 1;
  const bool current = schema && schema->is_number_integer() && *schema == 2 && policy.size() == 4 &&
                       policy.contains("binding_id") && policy.contains("enabled") && policy.contains("generation");
  const bool matches = (earlier || current) && zorvik::json_text_member(policy, "binding_id") == *binding;
  const Json* enabled = zorvik::json_member(policy, "enabled");
  const auto profile = zorvik::json_text_member(policy, "profile");
  const auto generation = zorvik::json_text_member(policy, "generation");
  const Json status = {{"domain", kDomain},
                       {"version", kVersion},
                       {"binding_id", *binding},
                       {"chrome_enabled", matches && enabled && *enabled == true},
                       {"broker_ready", false},
                       {"profile_selected", matches && earlier && profile && !profile->empty()},
                       {"extension_installed", false},
                       {"generation", matches && generation ? *generation : std::string()},
                       {"state", "helper_required"}};
  return {0, zorvik::compact_json(status)};
}

Outcome invoke(std::string_view op, std::string_view params) {
  const fs::path root = local_socket::install_root();
  auto parsed = local_socket::preamble(op, params, operation_document(), kPreamble);
  if (!parsed) return std::move(parsed).error();
  auto answer = local_socket::submit(root, op, *parsed, kProfile);
  if (answer) return std::move(*answer);
  if (op == "get_status") return helper_required(root);
  return local_socket::failure_outcome(std::move(answer).error(), kProfile);
}

zorvik::Result<node_abi::Capabilities> LumbraBrowser::capabilities() const {
  return local_socket::capabilities(kDomain, operation_document(),
                                    {"get_status", "list_tabs", "snapshot", "screenshot"});
}

zorvik::Result<node_abi::Outcome> LumbraBrowser::invoke(std::string_view op, std::string_view params) const {
  auto outcome = lumbra_browser::invoke(op, params);
  return node_abi::Outcome{outcome.code, std::move(outcome.message)};
}

}  // namespace lumbra_browser
