#pragma once
// The one RTC session (or live view) a share carries at a time: a plain
// record built only from signed arguments that match the owner's share.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

struct RTCSession {
  std::string roomID;
  std::string sessionID;
  std::string generation;
  std::string sourceID;
  // The remote participant who may control ("user-" prefix).
  std::string controller;
  // The room server's wss:// URL.
  std::string brokerURL;
  std::string deviceID;
  // End of the session's lease, whole Unix seconds.
  std::int64_t expires = 0;
  bool control = false;

  // The nine members "room_id", "session_id", "device_id", "generation",
  // "source_id", "controller_identity", "broker_url", "expires_at" and
  // "control"; the live session file adds "schema" and "binding_id".
  Json object() const;

  // From the signed "start_session" arguments: exactly the nine members,
  // matching `generation` and `source`, control only when `controlAllowed`,
  // expiring after `now` and at most 900 s after it. Every refusal is
  // "Choose a source locally and grant this exact RTC session. Control
  // requires separate local approval.".
  static RTCResult<RTCSession> fromSession(const Json& arguments, std::string_view generation, std::string_view source,
                                           bool controlAllowed, std::int64_t now);

  // From the signed "start_stream" arguments: the seven members without
  // "source_id" and "control"; `source` must be a display id and becomes the
  // session's, `control` is given. Every refusal is "That live view request
  // does not match the screen share. Check its status and try again.".
  static RTCResult<RTCSession> fromStream(const Json& arguments, std::string_view generation, std::string_view source,
                                          bool control, std::int64_t now);

  bool operator==(const RTCSession&) const = default;
};

}  // namespace zorvik::screen
