#include "screen_live/live_screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


namespace zorvik::screen {

namespace {

constexpr std::string_view kIdPrefix = "display:";

std::int64_t side(std::int64_t value) {
  return std::clamp<std::int64_t>(value, 1, kDisplaySideMax);
}

CaptureRect boundsOf(const ActiveDisplay& d) {
  return {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
          static_cast<double>(d.height)};
}

// The number of a display id: the text after "display:", a decimal number
// that fits 32 bits. An id of another form names no display, whatever its
// tail.
std::optional<std::uint32_t> displayNumber(std::string_view id) {
  if (id.size() <= kIdPrefix.size() || !id.starts_with(kIdPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kIdPrefix.size());
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::unexpected<GUIError> rejected(const char* message) {
  return std::unexpected(GUIError{GUIKnownRejection{message}});
}

std::unexpected<GUIError> passedOn(RTCFailure failure) {
  return std::unexpected(GUIError{std::move(failure)});
}

}  // namespace

bool ScreenDisplay::valid(std::string_view id) {
  if (!id.starts_with(kIdPrefix)) return false;
  const std::string_view digits = id.substr(kIdPrefix.size());
  return !digits.empty() && digits.size() <= 10 &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

std::string screenNameCut(std::string_view text, std::size_t units) {
  return rtcPrefixUTF16(text, units, SplitPair::replaced);
}

std::vector<ScreenDisplay> LiveScreenSystem::displays() {
  std::vector<ActiveDisplay> active = platform_.displays->active();
  if (active.size() > kDisplaysMax) active.resize(kDisplaysMax);
  std::vector<ScreenDisplay> out;
  out.reserve(active.size());
  for (const ActiveDisplay& d : active) {
    ScreenDisplay display;
    display.id = std::string(kIdPrefix) + std::to_string(d.id);
    display.name = screenNameCut(d.name.empty() ? "Display " + std::to_string(d.id) : d.name, kDisplayNameUnits);
    display.bounds = boundsOf(d);
    // Without a mode, the size in points (whole already here).
    display.width = side(d.mode ? d.mode->pixelWidth : d.width);
    display.height = side(d.mode ? d.mode->pixelHeight : d.height);
    display.primary = d.primary;
    out.push_back(std::move(display));
  }
  return out;
}

bool LiveScreenSystem::available(const ScreenDisplay& display) {
  const auto number = displayNumber(display.id);
  if (!number) return false;
  for (const ActiveDisplay& d : platform_.displays->active())
    if (d.id == *number) return boundsOf(d) == display.bounds;
  return false;
}

ScreenResult<RTCSource> LiveScreenSystem::source(const ScreenDisplay& display) {
  if (!platform_.permissions->screenRecording()) return rejected(kScreenRecordingRequired);
  auto content = platform_.capture->content(false);
  if (!content) return passedOn(RTCFailure{content.error()});
  for (const CaptureDisplay& d : content->displays)
    if (std::string(kIdPrefix) + std::to_string(d.id) == display.id)
      return RTCSource{display.id, display.name, d, std::nullopt, d.bounds};
  return rejected(kDisplayNotConnected);
}

ScreenResult<std::unique_ptr<ScreenCapturing>> LiveScreenSystem::capture(
    const ScreenDisplay& display, std::function<void(const std::string&)> failed) {
  auto found = source(display);
  if (!found) return std::unexpected(found.error());
  auto frames = std::make_shared<RTCFrames>();
  frames->setFailure(std::move(failed));
  auto stream = ScreenCaptureBackend::stream(platform_, *found, frames);
  if (!stream) return passedOn(stream.error());
  if (auto started = (*stream)->start(); !started) return passedOn(RTCFailure{started.error()});
  // The size the stream was configured for.
  const PixelSize size =
      ScreenCaptureBackend::pictureSize(found->bounds, ScreenCaptureBackend::pixelScale(platform_, *found));
  return std::make_unique<LiveScreenCapture>(size, std::move(*stream), std::move(frames));
}

ScreenResult<ScreenFrame> LiveScreenSystem::snapshot(const ScreenDisplay& display,
                                                     const std::optional<CaptureRect>& crop) {
  auto found = source(display);
  if (!found) return std::unexpected(found.error());
  // The listed pixel width over the current width in points; a display
  // without width counts one pixel a point rather than dividing by zero.
  const double scale = found->bounds.width > 0 ? static_cast<double>(display.width) / found->bounds.width : 1;
  auto picture = ScreenCaptureBackend::snapshot(platform_, *found, crop, scale);
  if (!picture) return passedOn(picture.error());
  return std::move(*picture);
}

RTCResult<void> LiveScreenSystem::post(const std::vector<ScreenInput>& inputs) {
  if (inputs.empty()) return {};
  if (!platform_.input) return rtcRejected(kInputEventUnavailable);
  // Every event is made before the first one is posted.
  auto events = inputEvents(inputs, *platform_.input);
  if (!events) return rtcRejected(kInputEventUnavailable);
  if (auto posted = platform_.input->post(*events); !posted) return rtcRejected(posted.error());
  return {};
}

LiveScreenCapture::LiveScreenCapture(PixelSize size, std::unique_ptr<CaptureStream> stream,
                                     std::shared_ptr<RTCFrames> frames)
    : width_(size.width), height_(size.height), stream_(std::move(stream)), frames_(std::move(frames)) {}

std::optional<ScreenFrame> LiveScreenCapture::frame() const {
  return frames_->frame();
}

void LiveScreenCapture::stop() {
  (void)stream_->stop();
  frames_->clear();
}

}  // namespace zorvik::screen
