#pragma once
// What the r.sock dispatcher and the live-view operations share: the
// refusal reply, the target checks of agent and stop requests, and the
// request journal's folder under the install root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "screen_requests/authorization.hpp"
#include "screen_requests/journal.hpp"
#include "screen_server/server.hpp"
#include "screen_share/rtc_session.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// {"code": 4, "message": message}.
RTCResponse rtcRefusal(std::string message);

// The member is present as text equal to `expected`.
bool rtcTargetMatches(const Json* member, std::string_view expected);

// The arguments of "stop_session" and "stop_stream" name the running one:
// exactly "session_id" (a UUID, the session's id when one runs) and
// "generation" (the share's).
bool rtcStopTarget(const Json& arguments, std::string_view generation, const std::optional<RTCSession>& session);

// The result of a session or live view that started: its ids, generation,
// source, expiry, control flag and whether its capture runs.
Json rtcSessionResult(const RTCSession& session, bool captureActive);

// nodes/lumbra-rtc/requests under the install root.
std::filesystem::path rtcJournalFolder(const std::filesystem::path& root);

// The journal folder made owner-only where missing, then the request's
// reservation in it: its file and what the journal knows. Fails with the
// folder's or the reservation's refusal.
RTCResult<std::pair<std::filesystem::path, GUIReservation>> rtcReserve(const std::filesystem::path& root,
                                                                       const RTCAuthorization& authorization,
                                                                       std::int64_t now);

}  // namespace zorvik::screen
