#pragma once
// The local approval to stream the screen into a room: the helper's read
// policy, the screen host's sharing approval and its live session permit,
// all under the install root. Every check reads the files afresh, so a change
// on disk takes effect at the next check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "common/json.hpp"
#include "rtc/join/payload/rtc_join_payload.hpp"

namespace zorvik_agent::rtc::lumbra {

// The live session permit (config/lumbra-rtc-session.json).
struct Permit {
  std::uint32_t schema = 0;
  std::string binding_id;
  std::string room_id;
  std::string session_id;
  std::string device_id;
  std::string generation;
  std::string source_id;
  std::string controller_identity;
  std::string broker_url;
  std::uint64_t expires_at = 0;
  bool control = false;

  bool operator==(const Permit&) const = default;
};

// The class of a refusal, as the join service logs it.
enum class JoinRejection : std::uint8_t {
  root_safety = 0,
  read_policy_unavailable_or_unsafe = 1,
  local_policy_unavailable_or_unsafe = 2,
  session_policy_unavailable_or_unsafe = 3,
  session_policy_schema = 4,
  read_binding_mismatch = 5,
  local_source_disabled_or_changed = 6,
  session_lease_or_identity_invalid = 7,
  source_invalid = 8,
  control_not_approved = 9,
  controller_invalid = 10,
  room_not_authorized = 11,
  broker_or_room_mismatch = 12,
  device_jwt_missing = 13,
  device_jwt_encoding = 14,
  device_jwt_json = 15,
  device_jwt_room_identity_role_or_expiry = 16,
  authorization_rejected = 17,
};

std::string_view rejection_name(JoinRejection rejection);

// The error code an error carries when its class is not told by its message.
const std::error_category& rejection_category();

inline constexpr std::size_t kPermitFileMaxBytes = 16384;

// The canonical form of a UUID in any standard text (hyphenated, 32 plain
// hexadecimal digits, braced, "urn:uuid:" prefixed; either case): lower case,
// hyphenated, 36 characters. None for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// Current Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

// The JSON of one permit file: opened without following a final link, a
// regular file with one link, mode 0600, of the effective user, at most
// 16,384 bytes ("unsafe RTC permit").
zorvik::Result<zorvik::Json> read(const std::filesystem::path& path);

// The session permit as checked against the other two files.
zorvik::Result<Permit> permit();

// The rules across the three files, in their fixed order.
zorvik::Status validate(const zorvik::Json& read_policy, const zorvik::Json& local_approval, const Permit& permit,
                        std::uint64_t now);

// The permit when it is for exactly this room ("RTC room not authorized").
zorvik::Result<Permit> for_room(std::string_view room_id);

// The full check of a join cue, the device token's claims included.
zorvik::Result<Permit> authorize_join(const join::payload::RtcJoinRoomPayload& payload);

// Whether the files still yield exactly this permit.
bool still_valid(const Permit& permit);

JoinRejection rejection_class(const zorvik::Error& error);

// The only form of a room id that is logged: its canonical UUID, or "invalid".
std::string diagnostic_room_id(std::string_view text);

}  // namespace zorvik_agent::rtc::lumbra
