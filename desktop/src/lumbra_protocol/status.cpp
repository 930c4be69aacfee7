#include "lumbra_protocol/status.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "lumbra_protocol/json_words.hpp"
#include "lumbra_protocol/protocol/checks.hpp"

namespace zorvik::desktop {

using namespace zorvik::json_table;

namespace {

constexpr std::array<std::string_view, 3> kAgentStates{"running", "stopped", "unknown"};
constexpr std::array<std::string_view, 3> kCloudStatuses{"connected", "disconnected", "unknown"};
constexpr std::array<std::string_view, 5> kAuthReasons{"PLATFORM_REAUTHENTICATION_REQUIRED", "DEVICE_STATUS_EXPIRED",
                                                       "DEVICE_STATUS_REVOKED", "DEVICE_STATUS_REQUIRED",
                                                       "RECONNECT_REQUIRED"};
constexpr std::array<std::string_view, 4> kEnrollmentStates{"failed", "pending", "delivered", "unknown"};
constexpr std::array<std::string_view, 6> kCapabilityStates{"ready", "setting_up",  "needs_you",
                                                            "off",   "unavailable", "unknown"};

using AgentStateCodec = JsonWords<AgentState, 3, kAgentStates, false>;
using CloudStatusCodec = JsonWords<CloudStatus, 3, kCloudStatuses, false>;
using AuthReasonCodec = JsonWords<AuthReason, 5, kAuthReasons, false>;
using EnrollmentStateCodec = JsonWords<EnrollmentState, 4, kEnrollmentStates, true>;
using CapabilityStateCodec = JsonWords<CapabilityState, 6, kCapabilityStates, true>;

struct ObjectCodec {
  static Result<Json> read(const JsonNode& n) {
    if (n.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(n, "an object"));
    return json_raw(n);
  }
  static void write(JsonWriter& w, const Json& v) { w.value(v); }
};

// 3 to 254 bytes holding "@", without control characters or white space.
bool email_ok(std::string_view email) {
  if (email.size() < 3 || email.size() > 254 || email.find('@') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < email.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_seq(email, i, cp);
    // A character that trims away is white space.
    if (n == 0 || cp < 0x20 || cp == 0x7F || trim(email.substr(i, n)).empty()) return false;
    i += n;
  }
  return true;
}

// "https://" and a host of 1 to 253 lowercase letters, digits, "." and "-".
bool download_origin_ok(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return false;
  const std::string_view host = origin.substr(kScheme.size());
  return !host.empty() && host.size() <= 253 && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The account whatever its shape: anything that does not read as an account
// leaves the record without one, and so does an account whose two members
// both fail their checks.
struct LenientAccount {
  static void write(JsonWriter& w, const std::optional<StatusAccount>& v) {
    JsonOptionalOf<JsonCodec<StatusAccount>>::write(w, v);
  }
  static Result<std::optional<StatusAccount>> read(const JsonNode& n) {
    auto account = protocol::lenient<StatusAccount>(n);
    if (!account) return account;
    if (account->email && !email_ok(*account->email)) account->email.reset();
    if (account->organization && !protocol::safe_name(*account->organization)) account->organization.reset();
    if (!account->email && !account->organization) account.reset();
    return account;
  }
};

constexpr auto kAssistantFields =
    json_fields("StatusAssistant", json_field("name", &StatusAssistant::name),
                json_field("brand", &StatusAssistant::brand, kOptional), json_field("level", &StatusAssistant::level),
                json_field("capabilities", &StatusAssistant::capabilities, kDefaulted),
                json_field("lastUsed", &StatusAssistant::last_used, kOptional));

constexpr auto kAccountFields = json_fields("StatusAccount", json_field("email", &StatusAccount::email, kOptional),
                                            json_field("organization", &StatusAccount::organization, kOptional));

constexpr auto kCapabilityFields =
    json_fields("Capability", json_field<CapabilityStateCodec>("state", &Capability::state),
                json_field("next", &Capability::next, kOptional, kIfGiven),
                json_field<ObjectCodec>("detail", &Capability::detail, kDefaulted));

constexpr auto kStatusFields = json_fields(
    "Status", json_field("installed", &Status::installed),
    json_field<AgentStateCodec>("agentState", &Status::agent_state),
    json_field("deviceName", &Status::device_name, kOptional), json_field("approvedRoots", &Status::approved_roots),
    json_field("shellEnabled", &Status::shell_enabled), json_field("privilegedEnabled", &Status::privileged_enabled),
    json_field<CloudStatusCodec>("cloudStatus", &Status::cloud_status),
    json_field("capabilitiesReady", &Status::capabilities_ready, kOptional),
    json_field("accessPaused", &Status::access_paused, kOptional),
    json_field<JsonOptionalOf<AuthReasonCodec>>("authReason", &Status::auth_reason, kOptional),
    json_field("bindingId", &Status::binding_id, kOptional), json_field("assistants", &Status::assistants, kOptional),
    json_field<LenientAccount>("account", &Status::account, kDefaulted),
    json_field<JsonOptionalOf<EnrollmentStateCodec>>("enrollmentState", &Status::enrollment_state, kOptional),
    json_field("commands", &Status::commands, kDefaulted),
    json_field("writesEnabled", &Status::writes_enabled, kDefaulted),
    json_field("downloadsEnabled", &Status::downloads_enabled, kDefaulted),
    json_field("browserEnabled", &Status::browser_enabled, kDefaulted),
    json_field("writeRoots", &Status::write_roots, kDefaulted),
    json_field("downloadOrigins", &Status::download_origins, kDefaulted),
    json_field("autoUpdate", &Status::auto_update, kDefaulted),
    json_field("startAtLogin", &Status::start_at_login, kDefaulted),
    json_field("appVersion", &Status::app_version, kOptional),
    json_field("agentVersion", &Status::agent_version, kOptional),
    json_field("updateState", &Status::update_state, kOptional),
    json_field("fullAccess", &Status::full_access, kDefaulted),
    json_field("screenEnabled", &Status::screen_enabled, kDefaulted),
    json_field("screenInUse", &Status::screen_in_use, kDefaulted),
    json_field("agentsEnabled", &Status::agents_enabled, kDefaulted),
    json_field("fileScope", &Status::file_scope, kOptional),
    json_field("capabilities", &Status::capabilities, kDefaulted));

constexpr std::size_t kAssistantLimit = 8;
constexpr std::size_t kOriginLimit = 8;
constexpr std::int64_t kLatestLastUsed = 4'102'444'800;
constexpr std::array<std::string_view, 5> kAssistantCapabilities{"files", "screen", "agents", "browser", "terminal"};

bool binding_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool brand_ok(std::string_view brand) {
  return !brand.empty() && brand.size() <= 16 &&
         std::ranges::all_of(brand, [](char c) { return c >= 'a' && c <= 'z'; });
}

// Whether the assistant stays, with its brand and capabilities filtered.
bool keep_assistant(StatusAssistant& a) {
  if (!protocol::safe_name(a.name) || protocol::characters(a.name) > 40) return false;
  if (a.level != "chosen" && a.level != "full") return false;
  if (a.last_used && (*a.last_used < 1 || *a.last_used > kLatestLastUsed)) return false;
  if (a.brand && !brand_ok(*a.brand)) a.brand.reset();
  if (a.level == "full") {
    a.capabilities.clear();
  } else {
    std::erase_if(a.capabilities, [](const std::string& c) {
      return std::ranges::find(kAssistantCapabilities, c) == kAssistantCapabilities.end();
    });
  }
  return true;
}

}  // namespace

std::string_view word(AgentState v) {
  return kAgentStates[static_cast<std::size_t>(v)];
}
std::string_view word(CloudStatus v) {
  return kCloudStatuses[static_cast<std::size_t>(v)];
}
std::string_view word(AuthReason v) {
  return kAuthReasons[static_cast<std::size_t>(v)];
}
std::string_view word(EnrollmentState v) {
  return kEnrollmentStates[static_cast<std::size_t>(v)];
}
std::string_view word(CapabilityState v) {
  return kCapabilityStates[static_cast<std::size_t>(v)];
}

Result<StatusAssistant> StatusAssistant::read(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(node, "struct StatusAssistant"));
  return json_read(node, kAssistantFields);
}

Result<StatusAccount> StatusAccount::read(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(node, "struct StatusAccount"));
  return json_read(node, kAccountFields);
}

void StatusAccount::write(JsonWriter& out) const {
  json_write(out, *this, kAccountFields);
}

Result<Capability> Capability::read(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(node, "struct Capability"));
  return json_read(node, kCapabilityFields);
}

void Capability::write(JsonWriter& out) const {
  json_write(out, *this, kCapabilityFields);
}

Result<Status> Status::read(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(node, "struct Status"));
  auto status = json_read(node, kStatusFields);
  if (!status) return status;
  const auto unsafe_path = [](const std::string& p) { return !protocol::safe_path(p); };
  if (std::ranges::any_of(status->approved_roots, unsafe_path))
    return std::unexpected(Error("an approved folder is not a safe path"));
  if (status->device_name && !protocol::safe_name(*status->device_name)) status->device_name.reset();
  if (std::ranges::any_of(status->write_roots, unsafe_path))
    return std::unexpected(Error("a write folder is not a safe path"));
  if (status->download_origins.size() > kOriginLimit ||
      !std::ranges::all_of(status->download_origins, download_origin_ok))
    return std::unexpected(Error("the download origins are not https hosts"));
  if (status->binding_id && !binding_id_ok(*status->binding_id)) status->binding_id.reset();
  if (status->update_state && *status->update_state != "rolledBack" && *status->update_state != "failed" &&
      *status->update_state != "idle")
    status->update_state.reset();
  if (status->assistants) {
    auto& list = *status->assistants;
    std::erase_if(list, [](StatusAssistant& a) { return !keep_assistant(a); });
    if (list.size() > kAssistantLimit) list.resize(kAssistantLimit);
  }
  if (status->app_version && !protocol::valid_version(*status->app_version)) status->app_version.reset();
  if (status->agent_version) {
    auto version = protocol::runtime_version(*status->agent_version);
    if (version && !protocol::valid_version(*version)) version.reset();
    status->agent_version = std::move(version);
  }
  return status;
}

Result<Status> read_status(std::string_view json_text) {
  auto node = parse_json_node(json_text);
  if (!node) return std::unexpected(std::move(node).error());
  return Status::read(*node);
}

namespace {

template <std::size_t N>
void keep_members(JsonNode& node, const std::array<std::string_view, N>& names) {
  if (node.kind != JsonNode::Kind::Object) return;
  std::erase_if(node.members, [&](const JsonMember& m) { return std::ranges::find(names, m.name) == names.end(); });
}

JsonNode* member(JsonNode& node, std::string_view name) {
  for (auto& m : node.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

}  // namespace

bool drop_unread_members(JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return true;
  keep_members(node, kStatusFields.names);
  // A repeat among what is left refuses the record when it is read; the
  // nested values below are those of the first of a repeated name.
  if (JsonNode* list = member(node, "assistants"); list && list->kind == JsonNode::Kind::Array) {
    for (auto& a : list->items) keep_members(a, kAssistantFields.names);
  }
  if (JsonNode* account = member(node, "account")) keep_members(*account, kAccountFields.names);
  if (JsonNode* map = member(node, "capabilities"); map && map->kind == JsonNode::Kind::Object) {
    std::set<std::string_view> names;
    for (auto& [name, at, value] : map->members) {
      if (!names.insert(name).second) return false;
      keep_members(value, kCapabilityFields.names);
    }
  }
  return true;
}

}  // namespace zorvik::desktop
