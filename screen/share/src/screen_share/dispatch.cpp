// The r.sock request dispatcher: the agent's "frame", "disconnect" and
// "input" requests, the status operations and the two signed session
// operations. The live-view operations are in live_view.cpp.

#include <algorithm>
#include <array>
#include <string_view>

#include "screen_requests/authorization.hpp"
#include "screen_requests/journal.hpp"
#include "screen_share/rtc_share_controller.hpp"
#include "screen_share/share_requests.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen {

namespace {

constexpr const char* kUnknownOperation = "Unknown RTC operation.";
constexpr const char* kStatusArguments = "RTC status arguments invalid.";
constexpr const char* kToolsShareRunning = "A screen share is already running. Stop it before starting another.";
constexpr const char* kNoLocalShare = "Select Share locally; stop the existing session before starting another.";
constexpr const char* kWindowControl = "Window control is unavailable; choose a display for control.";
constexpr const char* kStopMismatch = "RTC stop target does not match.";
constexpr const char* kDisconnectInvalid = "RTC disconnect target invalid.";
constexpr const char* kControlUnavailable = "Local RTC control unavailable.";
constexpr const char* kSessionContract = "lumbra-rtc@1.0.0";
constexpr const char* kJournalWhat = "RTC";

constexpr std::array<std::string_view, 6> kOperations = {"get_status",    "start_session", "stop_session",
                                                         "stream_status", "start_stream",  "stop_stream"};

// Status operations take no argument but the host context.
bool statusParams(const Json& params) {
  for (const auto& [name, value] : params.items())
    if (name != "_zorvik") return false;
  return true;
}

}  // namespace

RTCResponse rtcRefusal(std::string message) {
  return RTCResponse::json(Json{{"code", 4}, {"message", std::move(message)}});
}

bool rtcTargetMatches(const Json* member, std::string_view expected) {
  return member && member->is_string() && member->get_ref<const std::string&>() == expected;
}

bool rtcStopTarget(const Json& arguments, std::string_view generation, const std::optional<RTCSession>& session) {
  const Json* id = json_member(arguments, "session_id");
  return arguments.is_object() && arguments.size() == 2 && id && id->is_string() &&
         rtcUUID(id->get_ref<const std::string&>()) &&
         rtcTargetMatches(json_member(arguments, "generation"), generation) &&
         (!session || rtcTargetMatches(id, session->sessionID));
}

Json rtcSessionResult(const RTCSession& session, bool captureActive) {
  return Json{{"session_id", session.sessionID}, {"room_id", session.roomID},     {"generation", session.generation},
              {"source_id", session.sourceID},   {"expires_at", session.expires}, {"control", session.control},
              {"capture_active", captureActive}};
}

std::filesystem::path rtcJournalFolder(const std::filesystem::path& root) {
  return root / "nodes" / "lumbra-rtc" / "requests";
}

RTCResult<std::pair<std::filesystem::path, GUIReservation>> rtcReserve(const std::filesystem::path& root,
                                                                       const RTCAuthorization& authorization,
                                                                       std::int64_t now) {
  const std::filesystem::path folder = rtcJournalFolder(root);
  if (auto made = rtcDirectory(folder, true); !made) return std::unexpected(made.error());
  std::filesystem::path journal = guiJournalFile(folder, authorization);
  auto reservation = guiReserve(journal, authorization, now);
  if (!reservation) return std::unexpected(reservation.error());
  return std::pair{std::move(journal), std::move(*reservation)};
}

RTCResponse RTCShareController::response(const Json& result) {
  std::string text;
  try {
    // Objects keep their members sorted by name: the text is in ascending
    // key order without whitespace.
    text = result.dump();
  } catch (const Json::exception&) {
    text = "{}";
  }
  return RTCResponse::json(Json{{"code", 0}, {"message", std::move(text)}});
}

boost::asio::awaitable<RTCResponse> RTCShareController::handle(Json request) {
  const auto kind = json_text_member(request, "kind");
  if (kind == "frame") co_return frameRequest(request);
  if (kind == "disconnect") co_return co_await disconnectRequest(std::move(request));
  if (kind == "input") co_return co_await inputRequest(std::move(request));

  const auto op = json_text_member(request, "op");
  const Json* params = json_member(request, "params");
  if (!op || !params || !params->is_object() ||
      std::find(kOperations.begin(), kOperations.end(), *op) == kOperations.end())
    co_return rtcRefusal(kUnknownOperation);
  if (*op == "get_status" || *op == "stream_status") {
    if (!statusParams(*params)) co_return rtcRefusal(kStatusArguments);
    co_return response(*op == "get_status" ? status() : streamStatus());
  }
  if (op->ends_with("_stream")) co_return co_await stream(*op, *params);
  co_return co_await sessionOperation(*op, *params);
}

RTCResponse RTCShareController::frameRequest(const Json& request) {
  if (!session) return RTCResponse::noFrame();
  if (!localStillAllowed(session, true) || !rtcTargetMatches(json_member(request, "session_id"), session->sessionID) ||
      !rtcTargetMatches(json_member(request, "generation"), generation) || !captureActive)
    return RTCResponse::noFrame();
  std::optional<ScreenFrame> frame;
  if (!shared.empty()) {
    if (const RTCSharedDisplay* display = shown(); display && display->second) frame = display->second->frame();
  } else {
    frame = frames->frame();
  }
  // A reply the agent's pump could not take is never sent: the holder stores
  // only even sides up to 1,920 with exactly four bytes a pixel.
  if (!frame || !frame->bytes || frame->width <= 0 || frame->height <= 0 || frame->width > kFrameMaxSide ||
      frame->height > kFrameMaxSide ||
      frame->bytes->size() != static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 4)
    return RTCResponse::noFrame();
  lastFramePoll = steady();
  sawFrameConsumer = true;
  return RTCResponse::frame(static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height),
                            frame->bytes);
}

boost::asio::awaitable<RTCResponse> RTCShareController::disconnectRequest(Json request) {
  if (!session || !rtcTargetMatches(json_member(request, "session_id"), session->sessionID) ||
      !rtcTargetMatches(json_member(request, "generation"), generation))
    co_return rtcRefusal(kDisconnectInvalid);
  if (!shared.empty())
    endStream();
  else
    co_await stopShare();
  co_return RTCResponse::json(Json{{"ok", true}});
}

boost::asio::awaitable<RTCResponse> RTCShareController::inputRequest(Json request) {
  // Remote input needs a control target, and this build has none yet: every
  // packet gets the first refusal, whatever else holds.
  (void)request;
  co_return rtcRefusal(kControlUnavailable);
}

boost::asio::awaitable<RTCResponse> RTCShareController::sessionOperation(std::string op, Json params) {
  const bool starting = op == "start_session";
  if (starting) {
    if (!shared.empty() || startingShare) co_return rtcRefusal(kToolsShareRunning);
    if (auto ready = co_await viewable(); !ready) co_return rtcRefusal(ready.error().message);
  }
  auto authorization = RTCAuthorization::verify(op, params, binding, now(), ticketKey, kSessionContract, false);
  if (!authorization) co_return rtcRefusal(authorization.error().message);
  auto reservation = rtcReserve(root, *authorization, now());
  if (!reservation) co_return rtcRefusal(reservation.error().message);
  if (auto answer = guiAnswer(reservation->second, GUIRequestKind::session)) co_return RTCResponse::json(*answer);
  const std::filesystem::path& journal = reservation->first;
  auto refuse = [&](std::string message) {
    return RTCResponse::json(
        guiFailure(GUIKnownRejection{std::move(message)}, journal, *authorization, false, kJournalWhat));
  };
  auto failAfterEffect = [&](const RTCFailure& failure) {
    return RTCResponse::json(guiFailure(failure, journal, *authorization, true, kJournalWhat));
  };
  const Json& arguments = authorization->arguments;

  if (!starting) {
    if (!rtcStopTarget(arguments, generation, session)) co_return refuse(kStopMismatch);
    const std::string sessionID = arguments["session_id"].get<std::string>();
    co_await stopShare();
    const Json result{{"stopped", true}, {"session_id", sessionID}};
    if (auto written = guiCompleted(journal, *authorization, result); !written)
      co_return failAfterEffect(written.error());
    co_return response(result);
  }

  if (!localStillAllowed(std::nullopt, false) || session || !selected) co_return refuse(kNoLocalShare);
  auto made = RTCSession::fromSession(arguments, generation, sourceID, controlAllowed, now());
  if (!made) co_return refuse(made.error().message);
  const RTCSource source = *selected;
  if (made->control && !source.canControl()) co_return refuse(kWindowControl);
  ScreenPermissions& permissions = *platform().permissions;
  if (!permissions.screenRecording() || (made->control && !permissions.accessibility()))
    co_return refuse(kShareCapturePrerequisites);
  if (auto started = co_await beginCapture(source, *made, authorization->expires); !started)
    co_return failAfterEffect(started.error());
  const Json result = rtcSessionResult(*made, captureActive);
  if (auto written = guiCompleted(journal, *authorization, result); !written)
    co_return failAfterEffect(written.error());
  co_return response(result);
}

}  // namespace zorvik::screen
