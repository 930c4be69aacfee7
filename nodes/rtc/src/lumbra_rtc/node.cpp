#include "lumbra_rtc/node.hpp"

#include <cctype>
#include <set>
#include <utility>

#include "common/json_record.hpp"
#include "common/local_socket.hpp"

namespace lumbra_rtc {
namespace {

namespace fs = std::filesystem;
using local_socket::Outcome;
using zorvik::Json;

constexpr std::string_view kUnavailable = "RTC state directory unavailable.";
constexpr std::string_view kUnsafeDirectory = "Unsafe RTC state directory.";
constexpr std::string_view kUnknownOperation = "Unknown RTC operation.";

constexpr local_socket::PreambleTexts kPreamble{"Administrator RTC access refused.", "RTC request too large.",
                                                "Invalid RTC request.", "Unknown RTC operation/arguments."};

constexpr local_socket::Profile kProfile{.node_folder = "nodes/lumbra-rtc",
                                         .socket_file = "nodes/lumbra-rtc/r.sock",
                                         .check_peer_user = true,
                                         .reply_cap = 65536,
                                         .message_cap = std::nullopt,
                                         .unknown_marker = "OUTCOME_UNKNOWN",
                                         .texts = {.folder_unavailable = kUnavailable,
                                                   .folder_unsafe = kUnsafeDirectory,
                                                   .socket_unavailable = kUnavailable,
                                                   .socket_unsafe = "Unsafe RTC service socket.",
                                                   .connect_failed = kUnavailable,
                                                   .peer_rejected = "RTC service peer rejected.",
                                                   .timeout_unavailable = "RTC timeout unavailable.",
                                                   .write_failed = "OUTCOME_UNKNOWN: RTC submission was not confirmed.",
                                                   .read_failed = "OUTCOME_UNKNOWN: RTC result was not confirmed.",
                                                   .too_large = "OUTCOME_UNKNOWN: RTC result too large.",
                                                   .not_json = "OUTCOME_UNKNOWN: RTC result invalid.",
                                                   .code_invalid = "OUTCOME_UNKNOWN: RTC result code invalid.",
                                                   .message_absent = "OUTCOME_UNKNOWN: RTC result absent.",
                                                   .message_too_long = {}}};

constexpr local_socket::PolicyTexts kPolicy{"Enrollment policy unavailable.", "Enrollment policy unavailable.",
                                            "Unsafe enrollment policy.", "Enrollment policy unreadable.",
                                            "Enrollment policy invalid."};

constexpr local_socket::BindingTexts kBinding{.check_folders = true,
                                              .folder_unavailable = kUnavailable,
                                              .folder_unsafe = kUnsafeDirectory,
                                              .policy = kPolicy,
                                              .absent = "RTC enrollment binding absent.",
                                              .invalid = "RTC enrollment policy invalid."};

bool is_unknown_operation(const Outcome& answer) {
  return answer.code == 4 && answer.message == kUnknownOperation;
}

Outcome success(const Json& status) {
  return {0, zorvik::compact_json(status)};
}

// The permit's generation when the permit says that nothing is shared for
// this binding; else empty.
std::string permit_generation(const Json& permit, std::string_view binding) {
  const Json* schema = zorvik::json_member(permit, "schema");
  const auto permit_binding = zorvik::json_text_member(permit, "binding_id");
  const Json* enabled = zorvik::json_member(permit, "enabled");
  const Json* control = zorvik::json_member(permit, "control_allowed");
  const auto source = zorvik::json_text_member(permit, "source_id");
  const auto generation = zorvik::json_text_member(permit, "generation");
  const bool quiet = schema && schema->is_number_integer() && *schema == 1 && permit_binding == binding && enabled &&
                     *enabled == false && control && *control == false && source && source->empty() && generation &&
                     uuid(*generation);
  return quiet ? *generation : std::string();
}

// Nothing shared, from the local files.
Outcome local_status(const fs::path& root) {
  auto binding = local_socket::read_binding(root, kBinding);
  if (!binding) return {4, std::move(binding).error()};
  auto permit = read(root / "config" / "lumbra-rtc-local.json");
  const std::string generation = permit ? permit_generation(*permit, *binding) : std::string();
  return success(nothing_shared(*binding, false, generation, ""));
}

// An older screen host's status, completed to the record.
Outcome older_status(const Outcome& answer) {
  auto status = zorvik::parse_json_strict(answer.message);
  const auto binding = status ? zorvik::json_text_member(*status, "binding_id") : std::nullopt;
  if (!binding) return {4, "RTC status invalid."};
  Json record = nothing_shared(*binding, true, "", kUpdate);
  for (const char* member : {"screen_permission", "accessibility_permission"}) {
    const auto value = zorvik::json_text_member(*status, member);
    if (value == "granted" || value == "required") record[member] = *value;
  }
  return success(record);
}

Outcome get_status(const fs::path& root, const Json& params) {
  for (const auto& [name, value] : params.items()) {
    if (name != node_abi::kHostContextMember) return {4, "RTC status arguments invalid."};
  }
  auto current = submit(root, "stream_status", params);
  if (!current) return local_status(root);
  if (!is_unknown_operation(*current)) return std::move(*current);
  auto older = submit(root, "get_status", params);
  if (!older) return local_status(root);
  if (older->code != 0) return std::move(*older);
  return older_status(*older);
}

Outcome stream(const fs::path& root, std::string_view op, const Json& params) {
  auto answer = submit(root, op, params);
  if (!answer) {
    if (answer.error() == kUnavailable) {
      return {4, op == "start_stream" ? "Start a screen share first."
                                      : "That live view is not the one running on this computer."};
    }
    return local_socket::failure_outcome(std::move(answer).error(), kProfile);
  }
  if (is_unknown_operation(*answer)) return {4, std::string(kUpdate)};
  return std::move(*answer);
}

}  // namespace

std::expected<Outcome, std::string> submit(const fs::path& root, std::string_view op, const Json& params) {
  return local_socket::submit(root, op, params, kProfile);
}

std::expected<Json, std::string> read(const fs::path& path) {
  return local_socket::read_owner_only_json(path, kPolicy);
}

std::expected<void, std::string> directory(const fs::path& path) {
  auto checked = zorvik::local_socket::check_private_dir(path);
  if (checked) return {};
  const bool unavailable = checked.error().step == zorvik::local_socket::Step::folder_unavailable;
  return std::unexpected(std::string(unavailable ? kUnavailable : kUnsafeDirectory));
}

bool uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Json nothing_shared(std::string_view binding, bool app_ready, std::string_view generation,
                    std::string_view last_error) {
  return Json{{"domain", kDomain},
              {"version", kVersion},
              {"binding_id", binding},
              {"app_ready", app_ready},
              {"sharing_enabled", false},
              {"control_allowed", false},
              {"source_id", ""},
              {"generation", generation},
              {"session_id", ""},
              {"room_id", ""},
              {"expires_at", 0},
              {"screen_permission", "unknown"},
              {"accessibility_permission", "unknown"},
              {"capture_active", false},
              {"frames_captured", 0},
              {"last_error", last_error}};
}

Outcome invoke(std::string_view op, std::string_view params) {
  const fs::path root = local_socket::install_root();
  auto parsed = local_socket::preamble(op, params, operation_document(), kPreamble);
  if (!parsed) return std::move(parsed).error();
  if (op == "get_status") return get_status(root, *parsed);
  return stream(root, op, *parsed);
}

zorvik::Result<node_abi::Capabilities> LumbraRTC::capabilities() const {
  return local_socket::capabilities(kDomain, operation_document(), {"get_status"});
}

zorvik::Result<node_abi::Outcome> LumbraRTC::invoke(std::string_view op, std::string_view params) const {
  auto outcome = lumbra_rtc::invoke(op, params);
  return node_abi::Outcome{outcome.code, std::move(outcome.message)};
}

}  // namespace lumbra_rtc
