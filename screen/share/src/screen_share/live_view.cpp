// Live views over a screen-tools share: "start_stream" and "stop_stream"
// with their signed check and journal steps, the readiness check, the end
// of a live view and "stream_status".

#include <string_view>

#include "screen_requests/authorization.hpp"
#include "screen_requests/journal.hpp"
#include "screen_share/rtc_share_controller.hpp"
#include "screen_share/share_files.hpp"
#include "screen_share/share_requests.hpp"
#include "screen_state/files.hpp"
#include "screen_state/read_policy.hpp"

namespace zorvik::screen {

namespace {

constexpr const char* kStandingOff = "Screen & control is turned off on this computer.";
constexpr const char* kNoToolsShare = "Start a screen share first.";
constexpr const char* kLiveViewRunning = "A live view is already running. Stop it first.";
constexpr const char* kNotThisLiveView = "That live view is not the one running on this computer.";
constexpr const char* kNeedsReadApproval = "A live view needs a folder approved for Files on this computer.";
constexpr const char* kLiveViewUnknown =
    "OUTCOME_UNKNOWN: this live view request was started and will not be repeated.";
constexpr const char* kLiveViewContract = "lumbra-rtc@1.1.0";
constexpr const char* kJournalWhat = "live view";

}  // namespace

boost::asio::awaitable<RTCResult<void>> RTCShareController::viewable() {
  if (co_await runsBundledRuntime()) co_return RTCResult<void>{};
  // Another agent than the app's own copy may stream the screen only where
  // the owner approved reading files as well.
  const auto policy = readPolicy(root / "config");
  if (!policy || policy->readApproved != true) co_return rtcRejected(kNeedsReadApproval);
  co_return RTCResult<void>{};
}

void RTCShareController::endStream() {
  releaseHeldInput();
  session.reset();
  previousSequence = 0;
  (void)rtcWrite(root / "config" / kRTCSessionFileName, rtcEndedSessionFile());
}

Json RTCShareController::streamStatus() {
  const bool live = !shared.empty() && localStillAllowed(std::nullopt, true);
  const bool withSession = live && session.has_value();
  std::int64_t framesCaptured = 0;
  if (live) {
    if (const RTCSharedDisplay* display = shown(); display && display->second)
      if (auto frame = display->second->frame()) framesCaptured = frame->count;
  }
  ScreenPermissions& permissions = *platform().permissions;
  return Json{{"domain", "lumbra-rtc"},
              {"version", "1.1.0"},
              {"binding_id", binding},
              {"app_ready", true},
              {"sharing_enabled", live},
              {"control_allowed", live && shareControl},
              {"source_id", live ? sourceID : std::string()},
              {"generation", live ? generation : std::string()},
              {"session_id", withSession ? session->sessionID : std::string()},
              {"room_id", withSession ? session->roomID : std::string()},
              {"expires_at", withSession ? session->expires : std::int64_t{0}},
              {"screen_permission", permissions.screenRecording() ? "granted" : "required"},
              {"accessibility_permission", permissions.accessibility() ? "granted" : "required"},
              {"capture_active", live},
              {"frames_captured", framesCaptured},
              {"last_error", ""}};
}

boost::asio::awaitable<RTCResponse> RTCShareController::stream(std::string op, Json params) {
  if (!standing()) co_return rtcRefusal(kStandingOff);
  auto authorization = RTCAuthorization::verify(op, params, binding, now(), ticketKey, kLiveViewContract, false);
  if (!authorization) co_return rtcRefusal(authorization.error().message);
  const Json& arguments = authorization->arguments;

  auto saved = guiSaved(guiJournalFile(rtcJournalFolder(root), *authorization), *authorization);
  if (!saved) co_return rtcRefusal(saved.error().message);
  if (auto answer = guiAnswer(*saved, GUIRequestKind::liveView)) co_return RTCResponse::json(*answer);

  // Checks before the reservation: a refusal here leaves no journal entry,
  // so the same request may be sent again once the share is up.
  const bool starting = op == "start_stream";
  if (starting) {
    if (shared.empty() || !localStillAllowed(std::nullopt, true)) co_return rtcRefusal(kNoToolsShare);
    if (session) co_return rtcRefusal(kLiveViewRunning);
    if (auto ready = co_await viewable(); !ready) co_return rtcRefusal(ready.error().message);
  } else {
    if (shared.empty() || !rtcStopTarget(arguments, generation, session)) co_return rtcRefusal(kNotThisLiveView);
  }

  auto reservation = rtcReserve(root, *authorization, now());
  if (!reservation) co_return rtcRefusal(reservation.error().message);
  if (reservation->second.kind != GUIReservation::Kind::fresh)
    co_return RTCResponse::json(Json{{"code", 8}, {"message", kLiveViewUnknown}});
  const std::filesystem::path& journal = reservation->first;
  auto fail = [&](const GUIError& error, bool effectStarted) {
    return RTCResponse::json(guiFailure(error, journal, *authorization, effectStarted, kJournalWhat));
  };

  Json result;
  if (!starting) {
    endStream();
    result = Json{{"stopped", true}, {"session_id", arguments["session_id"]}};
  } else {
    ScreenPermissions& permissions = *platform().permissions;
    const std::int64_t at = now();
    auto made =
        RTCSession::fromStream(arguments, generation, sourceID, shareControl && permissions.accessibility(), at);
    if (!made) co_return fail(GUIKnownRejection{made.error().message}, false);
    if (at >= authorization->expires || shared.empty() || !localStillAllowed(std::nullopt, true) || session)
      co_return fail(GUIKnownRejection{kNoToolsShare}, false);
    std::optional<RTCSession> previous = std::move(session);
    session = *made;
    previousSequence = 0;
    lastFramePoll = steady();
    sawFrameConsumer = false;
    if (auto written = rtcWrite(root / "config" / kRTCSessionFileName, rtcLiveSessionFile(*made, binding)); !written) {
      session = std::move(previous);
      co_return fail(written.error(), true);
    }
    result = rtcSessionResult(*made, true);
  }
  if (auto written = guiCompleted(journal, *authorization, result); !written) co_return fail(written.error(), true);
  co_return response(result);
}

}  // namespace zorvik::screen
