#include "screen_capture/backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>

namespace zorvik::screen::ScreenCaptureBackend {

namespace {

// At least 1; a value that is not a number counts as 1 too.
double atLeastOne(double value) {
  return value >= 1 ? value : 1;
}

// `side` × max / longest, so that the longer side comes out as exactly
// `max`; sides of a picture within `max` stay as they are.
double fitted(double side, double longest, double max) {
  if (!(longest > max)) return side;
  return side * max / longest;
}

std::string windowName(const CaptureWindow& window) {
  std::string name = window.owner ? window.owner->name : std::string("App");
  name += " \u2014 ";
  name += window.title ? *window.title : std::string("Window");
  return rtcPrefixUTF16(name, kSourceNameUnits);
}

bool offered(const CaptureWindow& window, const std::optional<std::set<std::int32_t>>& applicationPIDs,
             std::int32_t self) {
  if (window.owner && window.owner->pid == self) return false;
  const double width = window.frame.width;
  const double height = window.frame.height;
  if (!(width >= kWindowSideMin && height >= kWindowSideMin)) return false;
  if (window.layer != 0) return false;
  if (!(width <= kWindowSideMax && height <= kWindowSideMax)) return false;
  if (applicationPIDs && !applicationPIDs->contains(window.owner ? window.owner->pid : 0)) return false;
  return true;
}

double intersectionArea(const CaptureRect& a, const CaptureRect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Every stream and picture: BGRA at the given size, the cursor drawn in.
CaptureConfig configOf(PixelSize size) {
  CaptureConfig config;
  config.width = size.width;
  config.height = size.height;
  config.pixelFormat = kCapturePixelFormatBGRA;
  config.showsCursor = true;
  return config;
}

RTCResult<CaptureFilter> filterOf(const RTCSource& source) {
  if (source.display) return CaptureFilter{CaptureFilter::Kind::display, source.display->id};
  if (source.window) return CaptureFilter{CaptureFilter::Kind::window, source.window->id};
  return rtcRejected(kSourceUnavailableMessage);
}

// The grabbed area at the picture's size: as it is when the sizes agree,
// through the area scaler otherwise.
RTCResult<ScreenFrame> pictureOf(CaptureImage image, PixelSize size) {
  const BGRAView view = BGRAView::packed(image.width, image.height, image.bgra);
  if (!view.isPacked()) return rtcRejected(kFrameInvalidMessage);
  if (image.width == size.width && image.height == size.height) {
    return ScreenFrame{size.width, size.height,
                       std::make_shared<const std::vector<std::uint8_t>>(std::move(image.bgra)), 1};
  }
  auto scaled = scale(view, size.width, size.height);
  if (!scaled) return rtcRejected(kFrameInvalidMessage);
  return ScreenFrame{size.width, size.height,
                     std::make_shared<const std::vector<std::uint8_t>>(std::move(scaled->bytes)), 1};
}

// The first complete frame of a short stream at 10 frames a second, waited
// for 3 s at the most. The stream is stopped and its holder cleared however
// the wait ends.
RTCResult<ScreenFrame> streamedPicture(ScreenCapture& capture, const CaptureFilter& filter, CaptureConfig config,
                                       const SnapshotWait& wait) {
  config.minFrameInterval = kSnapshotFrameInterval;
  auto frames = std::make_shared<RTCFrames>();
  auto made = capture.stream(filter, config, frames);
  if (!made) return rtcRejected(made.error());
  std::unique_ptr<CaptureStream> stream = std::move(*made);
  if (auto started = stream->start(); !started) return rtcRejected(started.error());

  const auto now = wait.now ? wait.now : [] { return std::chrono::steady_clock::now(); };
  const auto sleep = wait.sleep ? wait.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto until = now() + kSnapshotWaitMax;
  while (now() < until) {
    if (frames->frame()) break;
    sleep(kSnapshotLook);
  }
  std::optional<ScreenFrame> frame = frames->frame();
  (void)stream->stop();
  frames->clear();
  if (!frame) return rtcRejected(kNoFrameMessage);
  return std::move(*frame);
}

}  // namespace

RTCResult<std::vector<RTCSource>> sources(const ScreenPlatform& platform,
                                          const std::optional<std::set<std::int32_t>>& applicationPIDs,
                                          bool everyWindow) {
  if (!platform.permissions->screenRecording()) return rtcRejected(kSourcesPermissionMessage);
  auto content = platform.capture->content(everyWindow);
  if (!content) return rtcRejected(content.error());

  std::vector<RTCSource> out;
  for (const CaptureDisplay& display : content->displays) {
    const std::string number = std::to_string(display.id);
    out.push_back({"display:" + number, "Display " + number, display, std::nullopt, display.bounds});
  }
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  std::size_t windows = 0;
  for (const CaptureWindow& window : content->windows) {
    if (!everyWindow && windows == kWindowSourcesMax) break;
    if (!offered(window, applicationPIDs, self)) continue;
    out.push_back({"window:" + std::to_string(window.id), windowName(window), std::nullopt, window, window.frame});
    ++windows;
  }
  return out;
}

double pixelScale(const ScreenPlatform& platform, const RTCSource& source) {
  if (source.display) {
    const auto& mode = source.display->modePixelWidth;
    if (!mode || !(source.bounds.width > 0)) return 1;
    return atLeastOne(static_cast<double>(*mode) / source.bounds.width);
  }
  if (!source.window) return 1;
  const std::vector<CaptureScreen> screens = platform.capture->screens();
  if (screens.empty()) return 1;
  // The window in bottom-up coordinates, against the first screen's height.
  const CaptureRect& b = source.bounds;
  const CaptureRect rect{b.x, screens.front().frame.height - (b.y + b.height), b.width, b.height};
  const CaptureScreen* best = &screens.front();
  double bestArea = intersectionArea(rect, best->frame);
  for (const CaptureScreen& screen : screens) {
    const double area = intersectionArea(rect, screen.frame);
    if (area > bestArea) {
      best = &screen;
      bestArea = area;
    }
  }
  return atLeastOne(best->backingScale);
}

PixelSize pictureSize(const CaptureRect& rect, double scale) {
  const double s = atLeastOne(scale);
  const double w = rect.width * s;
  const double h = rect.height * s;
  const double longest = std::max(w, h);
  // Rounded halves away from zero; the result is whole, so evenSide's cut
  // only makes it even.
  return {evenSide(std::round(fitted(w, longest, kStreamSideMax))),
          evenSide(std::round(fitted(h, longest, kStreamSideMax)))};
}

PixelSize snapshotSize(double width, double height, double scale) {
  const double w = atLeastOne(width * scale);
  const double h = atLeastOne(height * scale);
  const double longest = std::max(w, h);
  return {evenSide(fitted(w, longest, kSnapshotSideMax)), evenSide(fitted(h, longest, kSnapshotSideMax))};
}

RTCResult<std::unique_ptr<CaptureStream>> stream(const ScreenPlatform& platform, const RTCSource& source,
                                                 std::shared_ptr<RTCFrames> frames) {
  if (!platform.permissions->screenRecording()) return rtcRejected(kCapturePermissionMessage);
  auto filter = filterOf(source);
  if (!filter) return std::unexpected(filter.error());
  CaptureConfig config = configOf(pictureSize(source.bounds, pixelScale(platform, source)));
  config.minFrameInterval = kStreamFrameInterval;
  config.queueDepth = kStreamQueueDepth;
  auto made = platform.capture->stream(*filter, config, std::move(frames));
  if (!made) return rtcRejected(made.error());
  return std::move(*made);
}

RTCResult<ScreenFrame> snapshot(const ScreenPlatform& platform, const RTCSource& source,
                                const std::optional<CaptureRect>& crop, double scale, const SnapshotWait& wait) {
  if (!platform.permissions->screenRecording() || !source.display) return rtcRejected(kCapturePermissionMessage);
  const PixelSize size = crop ? snapshotSize(crop->width, crop->height, scale)
                              : snapshotSize(source.bounds.width, source.bounds.height, 1);
  const CaptureFilter filter{CaptureFilter::Kind::display, source.display->id};
  ScreenCapture& capture = *platform.capture;
  if (capture.grabs()) {
    auto image = capture.grab(filter.id, crop, std::pair{size.width, size.height});
    if (!image) return rtcRejected(image.error());
    return pictureOf(std::move(*image), size);
  }
  CaptureConfig config = configOf(size);
  config.sourceRect = crop;
  return streamedPicture(capture, filter, config, wait);
}

}  // namespace zorvik::screen::ScreenCaptureBackend
