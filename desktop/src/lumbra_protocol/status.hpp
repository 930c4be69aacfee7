#pragma once
// The helper's status record as the app keeps it: one per status event,
// read from the event's JSON object. Unknown members are ignored; a known
// member of the wrong kind, or given twice, refuses the record (the account
// alone is read leniently). Two enumerations are tolerant: a word the app
// does not know reads as their `unknown`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace zorvik::desktop {

enum class AgentState : std::uint8_t { running, stopped, unknown };
enum class CloudStatus : std::uint8_t { connected, disconnected, unknown };
enum class AuthReason : std::uint8_t {
  platform_reauthentication_required,
  device_status_expired,
  device_status_revoked,
  device_status_required,
  reconnect_required,
};
enum class EnrollmentState : std::uint8_t { failed, pending, delivered, unknown };
enum class CapabilityState : std::uint8_t { ready, setting_up, needs_you, off, unavailable, unknown };

std::string_view word(AgentState v);
std::string_view word(CloudStatus v);
std::string_view word(AuthReason v);
std::string_view word(EnrollmentState v);
std::string_view word(CapabilityState v);

struct StatusAssistant {
  std::string name;
  std::optional<std::string> brand;
  std::string level;
  std::vector<std::string> capabilities;
  std::optional<std::int64_t> last_used;

  static Result<StatusAssistant> read(const JsonNode& node);
  bool operator==(const StatusAssistant&) const = default;
};

struct StatusAccount {
  std::optional<std::string> email;
  std::optional<std::string> organization;

  static Result<StatusAccount> read(const JsonNode& node);
  // Both members, each a string or null.
  void write(JsonWriter& out) const;
  bool operator==(const StatusAccount&) const = default;
};

struct Capability {
  CapabilityState state = CapabilityState::unknown;
  std::optional<std::string> next;
  Json detail = Json::object();

  static Result<Capability> read(const JsonNode& node);
  // `state`, `next` only when present, `detail`.
  void write(JsonWriter& out) const;
  bool operator==(const Capability&) const = default;
};

using Capabilities = std::map<std::string, Capability>;

struct Status {
  bool installed = false;
  AgentState agent_state = AgentState::unknown;
  std::optional<std::string> device_name;
  std::vector<std::string> approved_roots;
  bool shell_enabled = false;
  bool privileged_enabled = false;
  CloudStatus cloud_status = CloudStatus::unknown;
  std::optional<bool> capabilities_ready;
  std::optional<bool> access_paused;
  std::optional<AuthReason> auth_reason;
  std::optional<std::string> binding_id;
  std::optional<std::vector<StatusAssistant>> assistants;
  std::optional<StatusAccount> account;
  std::optional<EnrollmentState> enrollment_state;
  std::vector<std::string> commands;
  bool writes_enabled = false;
  bool downloads_enabled = false;
  bool browser_enabled = false;
  std::vector<std::string> write_roots;
  std::vector<std::string> download_origins;
  bool auto_update = false;
  bool start_at_login = false;
  std::optional<std::string> app_version;
  std::optional<std::string> agent_version;
  std::optional<std::string> update_state;
  bool full_access = false;
  bool screen_enabled = false;
  bool screen_in_use = false;
  bool agents_enabled = false;
  std::optional<std::string> file_scope;
  Capabilities capabilities;

  // Reads the members of a status event's object and applies the record's
  // checks: a root or write folder that is no safe path, or a download
  // origin that is not "https://" and a lowercase host (at most 8), refuses
  // the record; a doubtful device name, binding id, version, update state or
  // account member is dropped, and so are the assistants that fail theirs
  // (at most 8 kept, their brand and capabilities filtered).
  static Result<Status> read(const JsonNode& node);
  bool operator==(const Status&) const = default;
};

// The record of a status event given as JSON text.
Result<Status> read_status(std::string_view json_text);

// Removes, from a status event's object and the assistants, account and
// capabilities inside it, the members the record does not read, so that
// only a member it reads refuses the record when given twice. False, and
// the record refused, when one capability is named twice.
bool drop_unread_members(JsonNode& node);

// How many of the set-up steps of an install are done, of how many
// (protocol::install_progress counts them).
struct InstallProgress {
  std::uint8_t ready = 0;
  std::uint8_t total = 0;
  bool operator==(const InstallProgress&) const = default;
};

}  // namespace zorvik::desktop
