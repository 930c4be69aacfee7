#pragma once
// The two files a share publishes under the install root's "config"
// folder, as their readers (the agent's RTC join and the rtc plug-in) take
// them: their names and the forms of the live session file.

#include <string_view>

#include "common/json.hpp"
#include "screen_share/rtc_session.hpp"

namespace zorvik::screen {

inline constexpr const char* kRTCLocalFileName = "lumbra-rtc-local.json";
inline constexpr const char* kRTCSessionFileName = "lumbra-rtc-session.json";

// The session's nine members with "schema" 1 and "binding_id": the permit
// of a running session.
Json rtcLiveSessionFile(const RTCSession& session, std::string_view binding);

// {"enabled": false, "schema": 1}: no session runs.
Json rtcEndedSessionFile();

}  // namespace zorvik::screen
