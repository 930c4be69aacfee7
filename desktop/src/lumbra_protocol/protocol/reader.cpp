#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/json_record.hpp"
#include "lumbra_protocol/protocol/checks.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"

namespace zorvik::desktop::protocol {

namespace {

using Kind = JsonNode::Kind;

// Substrings that refuse a line wherever they stand in its raw text. The
// helper writes the first letter of each of these as a \u escape when a
// name or folder holds one, so that such a line still reads.
constexpr std::array<std::string_view, 8> kMarkers{"-----",        "BEGIN ",      "PRIVATE",    "Bearer",
                                                   "access_token", "device_code", "privateKey", "statusToken"};
// How many token characters after the prefix make a device-status token.
constexpr std::size_t kTokenTail = 43;
constexpr std::int64_t kLatestExpiry = 4'102'444'800;  // 2100-01-01T00:00:00Z
constexpr std::size_t kMaxTools = 16;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether the raw line holds a credential marker or a device-status token.
bool holds_credential(std::string_view line) {
  for (const std::string_view marker : kMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  for (auto at = line.find(kStatusTokenPrefix); at != std::string_view::npos;
       at = line.find(kStatusTokenPrefix, at + 1)) {
    const std::string_view tail = line.substr(at + kStatusTokenPrefix.size());
    if (tail.size() >= kTokenTail && std::all_of(tail.begin(), tail.begin() + kTokenTail, token_char)) return true;
  }
  return false;
}

// Whether the arrays and objects of the line stay inside the nesting budget
// (brackets inside strings do not count). The decoder's own limit is one
// level more generous, so the budget is counted here, before it runs.
bool within_budget(std::string_view line) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth >= kNestingBudget) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The members a kind reads, each found once; nothing when one of them is
// given twice. Members it does not read are passed over.
template <std::size_t N>
std::optional<std::array<const JsonNode*, N>> members(const JsonNode& object,
                                                      const std::array<std::string_view, N>& names) {
  std::array<const JsonNode*, N> found{};
  for (const auto& m : object.members) {
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] != m.name) continue;
      if (found[k]) return std::nullopt;
      found[k] = &m.value;
      break;
    }
  }
  return found;
}

// Readers of one member's value: false refuses the line (a value of another
// type, or a required member absent or null); absent and null leave an
// optional empty. An integer is a signed 64-bit one: a fraction, an exponent
// or a number beyond the range is of another type.
const JsonNode* given(const JsonNode* n) {
  return n && n->kind != Kind::Null ? n : nullptr;
}

template <Kind K>
auto value_of(const JsonNode& n) {
  if constexpr (K == Kind::String) {
    return std::string_view(n.text);
  } else if constexpr (K == Kind::Bool) {
    return n.boolean;
  } else {
    static_assert(K == Kind::Int);
    return n.int_value;
  }
}

template <Kind K, class T>
bool optional(const JsonNode* n, std::optional<T>& out) {
  n = given(n);
  if (!n) return true;
  if (n->kind != K) return false;
  out = value_of<K>(*n);
  return true;
}

template <Kind K, class T>
bool required(const JsonNode* n, T& out) {
  n = given(n);
  if (!n || n->kind != K) return false;
  out = value_of<K>(*n);
  return true;
}

constexpr Kind kText = Kind::String;
constexpr Kind kBool = Kind::Bool;
constexpr Kind kInt = Kind::Int;

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, word) != words.end();
}

HelperEvent status(JsonNode& object) {
  if (!drop_unread_members(object)) return Unreadable{};
  auto record = Status::read(object);
  if (!record) return Unreadable{};
  return std::move(*record);
}

HelperEvent device_code(const JsonNode& object) {
  static constexpr std::array<std::string_view, 4> kNames{"userCode", "verificationUri", "verificationUriComplete",
                                                          "expiresAt"};
  const auto m = members(object, kNames);
  if (!m) return Unreadable{};
  std::string_view user_code;
  std::string_view uri;
  std::optional<std::string_view> complete;
  std::optional<std::int64_t> expires_at;
  if (!required<kText>((*m)[0], user_code) || !required<kText>((*m)[1], uri) || !optional<kText>((*m)[2], complete) ||
      !optional<kInt>((*m)[3], expires_at))
    return Unreadable{};
  if (!valid_user_code(user_code) || std::ranges::find(activation_addresses(), uri) == activation_addresses().end())
    return Unreadable{};
  DeviceCode event;
  event.user_code = std::string(user_code);
  const std::string full = std::string(uri) + "?user_code=" + event.user_code;
  event.link = complete && *complete == full ? full : std::string(uri);
  if (expires_at && *expires_at >= 0 && *expires_at <= kLatestExpiry) event.expires_at = expires_at;
  return event;
}

HelperEvent progress(const JsonNode& object) {
  static constexpr std::array<std::string_view, 1> kNames{"stage"};
  static constexpr std::array<Stage, 4> kStages{Stage::waiting_approval, Stage::provisioning, Stage::installing,
                                                Stage::starting};
  const auto m = members(object, kNames);
  std::optional<std::string_view> stage;
  if (!m || !optional<kText>((*m)[0], stage)) return Unreadable{};
  Progress event;
  for (const Stage s : kStages) {
    if (stage && word(s) == *stage) event.stage = s;
  }
  return event;
}

HelperEvent complete(const JsonNode& object) {
  static constexpr std::array<std::string_view, 4> kNames{"installed", "deviceName", "shellEnabled",
                                                          "privilegedEnabled"};
  const auto m = members(object, kNames);
  if (!m) return Unreadable{};
  Complete event;
  std::optional<std::string_view> name;
  if (!required<kBool>((*m)[0], event.installed) || !optional<kText>((*m)[1], name) ||
      !required<kBool>((*m)[2], event.shell_enabled) || !required<kBool>((*m)[3], event.privileged_enabled))
    return Unreadable{};
  if (name && safe_name(*name)) event.device_name = std::string(*name);
  return event;
}

bool error_code_ok(std::string_view code) {
  return !code.empty() && code.size() <= 48 &&
         std::ranges::all_of(code, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool error_message_ok(std::string_view message) {
  return characters(message) <= 240 &&
         std::ranges::none_of(message, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

HelperEvent error(const JsonNode& object) {
  static constexpr std::array<std::string_view, 3> kNames{"code", "message", "retryable"};
  const auto m = members(object, kNames);
  if (!m) return Unreadable{};
  std::optional<std::string_view> code;
  std::optional<std::string_view> message;
  std::optional<bool> retryable;
  if (!optional<kText>((*m)[0], code) || !optional<kText>((*m)[1], message) || !optional<kBool>((*m)[2], retryable))
    return Unreadable{};
  Error event;
  event.code = code && error_code_ok(*code) ? std::string(*code) : "UNAVAILABLE";
  event.message = message && error_message_ok(*message) ? std::string(*message) : "The operation failed.";
  event.retryable = retryable.value_or(false);
  return event;
}

bool tool_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

HelperEvent harnesses(const JsonNode& object) {
  static constexpr std::array<std::string_view, 1> kNames{"tools"};
  static constexpr std::array<std::string_view, 2> kToolNames{"id", "executable"};
  static constexpr std::array<std::string_view, 4> kPresences{"found", "not_found", "permission_required",
                                                              "unavailable"};
  const auto m = members(object, kNames);
  if (!m) return Unreadable{};
  const JsonNode* tools = given((*m)[0]);
  if (!tools || tools->kind != Kind::Array || tools->items.size() > kMaxTools) return Unreadable{};
  Harnesses event;
  for (const JsonNode& tool : tools->items) {
    if (tool.kind != Kind::Object) return Unreadable{};
    const auto t = members(tool, kToolNames);
    std::string_view id;
    std::string_view presence;
    if (!t || !required<kText>((*t)[0], id) || !required<kText>((*t)[1], presence)) return Unreadable{};
    if (!tool_id_ok(id) || !one_of(presence, kPresences)) return Unreadable{};
    if (presence == "found") event.tools.emplace_back(id);
  }
  return event;
}

bool request_id_ok(std::string_view id) {
  return id.size() == 36 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

HelperEvent claude_connector(const JsonNode& object) {
  static constexpr std::array<std::string_view, 2> kNames{"state", "requestId"};
  static constexpr std::array<std::string_view, 5> kStates{"unknown", "prepared", "conflict", "configured",
                                                           "not_configured"};
  const auto m = members(object, kNames);
  std::string_view state;
  std::optional<std::string_view> request_id;
  if (!m || !required<kText>((*m)[0], state) || !optional<kText>((*m)[1], request_id)) return Unreadable{};
  if (!one_of(state, kStates)) return Unreadable{};
  if (request_id && !request_id->empty() && !request_id_ok(*request_id)) return Unreadable{};
  return ClaudeConnector{std::string(state), std::string(request_id.value_or(""))};
}

HelperEvent update(const JsonNode& object) {
  static constexpr std::array<std::string_view, 2> kNames{"state", "version"};
  static constexpr std::array<std::string_view, 3> kStates{"current", "available", "unavailable"};
  const auto m = members(object, kNames);
  std::string_view state;
  std::optional<std::string_view> version;
  if (!m || !required<kText>((*m)[0], state) || !optional<kText>((*m)[1], version)) return Unreadable{};
  if (!one_of(state, kStates)) return Unreadable{};
  Update event;
  event.state = std::string(state);
  if (version && valid_version(*version)) event.version = std::string(*version);
  return event;
}

// The event object's kind: its one "event" member, a string.
std::optional<std::string_view> kind_of(const JsonNode& object) {
  static constexpr std::array<std::string_view, 1> kNames{"event"};
  const auto m = members(object, kNames);
  if (!m || !(*m)[0] || (*m)[0]->kind != Kind::String) return std::nullopt;
  return (*m)[0]->text;
}

HelperEvent read_line(std::string_view line) {
  if (line.size() > kMaxLineBytes || holds_credential(line) || !within_budget(line)) return Unreadable{};
  auto node = parse_json_node(line);
  if (!node || node->kind != Kind::Object) return Unreadable{};
  const auto kind = kind_of(*node);
  if (!kind) return Unreadable{};
  if (*kind == "status") return status(*node);
  if (*kind == "device-code") return device_code(*node);
  if (*kind == "progress") return progress(*node);
  if (*kind == "complete") return complete(*node);
  if (*kind == "error") return error(*node);
  if (*kind == "harnesses") return harnesses(*node);
  if (*kind == "claude-connector") return claude_connector(*node);
  if (*kind == "update") return update(*node);
  return Unreadable{};
}

}  // namespace

std::string_view word(Stage stage) {
  static constexpr std::array<std::string_view, 4> kWords{"waiting-approval", "provisioning", "installing", "starting"};
  return kWords[static_cast<std::size_t>(stage)];
}

const std::array<std::string, 2>& activation_addresses() {
  static const std::array<std::string, 2> pages{ZORVIK_LUMBRA_ACTIVATION_PAGE, ZORVIK_LUMBRA_EARLIER_ACTIVATION_PAGE};
  return pages;
}

HelperEvent parse_line(std::string_view line) noexcept {
  try {
    return read_line(line);
  } catch (...) {
    // Only running out of memory gets here: the line is not shown.
    return Unreadable{};
  }
}

}  // namespace zorvik::desktop::protocol
