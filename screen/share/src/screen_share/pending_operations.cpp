// Until the request dispatcher and the live-view operations are merged in:
// every request is an unknown operation and ending a live view clears the
// session and writes the ended session file.
#include "screen_share/rtc_share_controller.hpp"
#include "screen_share/share_files.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen {

boost::asio::awaitable<RTCResponse> RTCShareController::handle(Json) {
  co_return RTCResponse::json({{"code", 4}, {"message", "Unknown RTC operation."}});
}

void RTCShareController::endStream() {
  releaseHeldInput();
  session.reset();
  previousSequence = 0;
  (void)rtcWrite(root / "config" / kRTCSessionFileName, rtcEndedSessionFile());
}

}  // namespace zorvik::screen
