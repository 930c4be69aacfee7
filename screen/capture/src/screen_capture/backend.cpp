#include "screen_capture/backend.hpp"

namespace zorvik::screen::ScreenCaptureBackend {

RTCResult<std::vector<RTCSource>> sources(const ScreenPlatform&, const std::optional<std::set<std::int32_t>>&, bool) {
  return rtcRejected(kSourcesPermissionMessage);
}

double pixelScale(const ScreenPlatform&, const RTCSource&) {
  return 1;
}

PixelSize pictureSize(const CaptureRect&, double) {
  return {2, 2};
}

PixelSize snapshotSize(double, double, double) {
  return {2, 2};
}

RTCResult<std::unique_ptr<CaptureStream>> stream(const ScreenPlatform&, const RTCSource&, std::shared_ptr<RTCFrames>) {
  return rtcRejected(kCapturePermissionMessage);
}

RTCResult<ScreenFrame> snapshot(const ScreenPlatform&, const RTCSource&, const std::optional<CaptureRect>&, double,
                                const SnapshotWait&) {
  return rtcRejected(kCapturePermissionMessage);
}

}  // namespace zorvik::screen::ScreenCaptureBackend
