#include "lumbra_gui/gui.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <utility>

#include "common/json_record.hpp"

namespace lumbra_gui {
namespace {

namespace fs = std::filesystem;
using local_socket::Outcome;

constexpr std::string_view kStatusArgumentsInvalid = "GUI status arguments invalid.";
constexpr std::string_view kUnknownOperation = "Unknown GUI operation.";
constexpr std::string_view kStatusInvalid = "GUI status invalid.";
constexpr std::string_view kUpdate = "Update Zorvik Lumbra on this computer to use the screen.";
constexpr std::string_view kResultTooLarge = "The result is too large to return. Try again.";

constexpr local_socket::PreambleTexts kPreamble{
    .administrator = "Administrator GUI access refused.",
    .too_large = "GUI request too large.",
    .invalid = "Invalid GUI request.",
    .unknown = "Unknown GUI operation/arguments.",
};

constexpr local_socket::PolicyTexts kPolicy{
    .unavailable = "Enrollment policy unavailable.",
    .metadata_unavailable = "Enrollment policy unavailable.",
    .unsafe = "Unsafe enrollment policy.",
    .unreadable = "Enrollment policy unreadable.",
    .invalid = "Enrollment policy invalid.",
};

constexpr std::string_view kNotRunning = "Open Zorvik Lumbra on this computer.";

constexpr local_socket::Profile kProfile{
    .node_folder = "nodes/lumbra-gui",
    .socket_file = "nodes/lumbra-gui/g.sock",
    .check_peer_user = true,
    .reply_cap = 300000,
    .message_cap = std::nullopt,
    .unknown_marker = "OUTCOME_UNKNOWN",
    .texts = {.folder_unavailable = kNotRunning,
              .folder_unsafe = "Unsafe GUI service directory.",
              .socket_unavailable = kNotRunning,
              .socket_unsafe = "Unsafe GUI service socket.",
              .connect_failed = kNotRunning,
              .peer_rejected = "GUI service peer rejected.",
              .timeout_unavailable = "GUI timeout unavailable.",
              .write_failed = "OUTCOME_UNKNOWN: GUI submission was not confirmed.",
              .read_failed = "OUTCOME_UNKNOWN: GUI result was not confirmed.",
              .too_large = "OUTCOME_UNKNOWN: GUI result too large.",
              .not_json = "OUTCOME_UNKNOWN: GUI result invalid.",
              .code_invalid = "OUTCOME_UNKNOWN: GUI result code invalid.",
              .message_absent = "OUTCOME_UNKNOWN: GUI result absent.",
              .message_too_long = {}},
};

constexpr local_socket::BindingTexts kBinding{
    .check_folders = true,
    .folder_unavailable = "GUI enrollment unavailable.",
    .folder_unsafe = "Unsafe GUI enrollment directory.",
    .policy = kPolicy,
    .absent = "GUI enrollment binding absent.",
    .invalid = "GUI enrollment policy invalid.",
};

const std::set<std::string, std::less<>> kIdempotent = {
    "get_status", "screen_snapshot", "wait_for", "capture_screen", "list_displays", "list_windows", "capture_window",
};

// The parameters that only a 1.3.0 screen host understands, whatever their
// value.
constexpr std::array<std::string_view, 4> kNewerMembers = {"snapshot", "detail", "keep", "element"};
constexpr std::array<std::string_view, 2> kNewerOps = {"attach_files", "wait_for"};
constexpr std::array<std::string_view, 9> kContract12Ops = {
    "screen_snapshot", "click",         "type_text",   "press_key",  "scroll",
    "capture_screen",  "list_displays", "start_share", "stop_share",
};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// The contract version a screen host must serve for `op` with these
// parameters; none for the operations every screen host knows.
std::optional<std::string_view> contract_needed(std::string_view op, const zorvik::Json& params) {
  if (one_of(op, kNewerOps)) return kContract13;
  for (auto member : kNewerMembers) {
    if (params.contains(member)) return kContract13;
  }
  if (one_of(op, kContract12Ops)) return kContract12;
  return std::nullopt;
}

// The status when no screen host answers: nothing on, permissions unknown.
Outcome screen_off(const fs::path& root) {
  auto binding = local_socket::read_binding(root, kBinding);
  if (!binding) return {4, std::move(binding).error()};
  zorvik::Json status = {
      {"domain", kDomain},          {"binding_id", *binding},         {"app_ready", false},
      {"gui_enabled", false},       {"control_enabled", false},       {"generation", ""},
      {"selected_applications", 0}, {"screen_permission", "unknown"}, {"accessibility_permission", "unknown"},
  };
  no_screen(status);
  return {0, zorvik::compact_json(status)};
}

// A success answer of an older screen host, made into a current status by
// `complete`; any other answer as it came.
template <class Complete>
Outcome older_status(const Outcome& answer, Complete complete) {
  if (answer.code != 0) return answer;
  auto status = parsed(answer.message);
  if (!status) return {4, std::move(status).error()};
  complete(*status);
  return {0, zorvik::compact_json(*status)};
}

Outcome get_status(const fs::path& root, const zorvik::Json& params) {
  for (const auto& [name, value] : params.items()) {
    if (name != "_zorvik") return {4, std::string(kStatusArgumentsInvalid)};
  }
  auto current = asked(root, kContract13, params);
  if (current) {
    if (!*current) return screen_off(root);
    return **current;
  }
  auto older = asked(root, kContract12, params);
  if (older) {
    if (!*older) return screen_off(root);
    return older_status(**older, [](zorvik::Json& status) { status["version"] = kVersion; });
  }
  auto oldest = submit(root, "get_status", params);
  if (!oldest) return screen_off(root);
  return older_status(*oldest, no_screen);
}

// Makes sure the screen host serves `contract` before an operation that
// needs it is sent: none when it does, else the result to give instead.
std::optional<Outcome> probe(const fs::path& root, std::string_view contract) {
  const zorvik::Json empty = zorvik::Json::object();
  auto answer = asked(root, kContract13, empty);
  if (!answer && contract == kContract12) answer = asked(root, kContract12, empty);
  if (!answer) return Outcome{4, std::string(kUpdate)};
  if (!*answer) return local_socket::failure_outcome(std::move(*answer).error(), kProfile);
  if ((*answer)->code != 0) return **answer;
  return std::nullopt;
}

Outcome forward(const fs::path& root, std::string_view op, const zorvik::Json& params) {
  if (auto contract = contract_needed(op, params)) {
    if (auto refused = probe(root, *contract)) return std::move(*refused);
  }
  auto answer = submit(root, op, params);
  if (!answer) return local_socket::failure_outcome(std::move(answer).error(), kProfile);
  if (answer->code == 0 && answer->message.size() > kResultCap) return {4, std::string(kResultTooLarge)};
  if (answer->code == 4 && answer->message == kUnknownOperation) return {4, std::string(kUpdate)};
  return std::move(*answer);
}

}  // namespace

zorvik::Result<node_abi::Capabilities> LumbraGUI::capabilities() const {
  return local_socket::capabilities(kDomain, operation_document(), kIdempotent);
}

zorvik::Result<node_abi::Outcome> LumbraGUI::invoke(std::string_view op, std::string_view params) const {
  const fs::path root = local_socket::install_root();
  auto request = local_socket::preamble(op, params, operation_document(), kPreamble);
  Outcome outcome = !request             ? std::move(request).error()
                    : op == "get_status" ? get_status(root, *request)
                                         : forward(root, op, *request);
  return node_abi::Outcome{outcome.code, std::move(outcome.message)};
}

Answer submit(const fs::path& root, std::string_view op, const zorvik::Json& params) {
  return local_socket::submit(root, op, params, kProfile);
}

std::optional<Answer> asked(const fs::path& root, std::string_view contract, const zorvik::Json& params) {
  zorvik::Json request = params;
  request["contract"] = contract;
  auto answer = submit(root, "screen_status", request);
  if (answer && answer->code == 4 &&
      (answer->message == kStatusArgumentsInvalid || answer->message == kUnknownOperation)) {
    return std::nullopt;
  }
  return answer;
}

std::expected<zorvik::Json, std::string> parsed(std::string_view text) {
  auto value = zorvik::parse_json_strict(text);
  if (!value || !value->is_object()) return std::unexpected(std::string(kStatusInvalid));
  return std::move(*value);
}

void no_screen(zorvik::Json& status) {
  status["version"] = kVersion;
  status["screen_enabled"] = false;
  status["screen_in_use"] = false;
  status["share_active"] = false;
  status["share_source"] = "";
  status["share_control"] = false;
  status["share_expires_at"] = 0;
}

}  // namespace lumbra_gui
