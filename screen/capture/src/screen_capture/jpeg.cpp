// The capture backend's JPEG: two ladders, sizes outside and factors
// inside, the first pair within the byte cap kept.

#include <array>

#include "screen_capture/backend.hpp"
#include "screen_image/image.hpp"

namespace zorvik::screen::ScreenCaptureBackend {

namespace {

constexpr std::array kScales{1.0, 0.85, 0.7, 0.55, 0.4, 0.3};
constexpr std::array kFactors{0.7, 0.55, 0.4, 0.3, 0.2};

}  // namespace

RTCResult<ScreenJPEG> jpeg(const ScreenFrame& frame) {
  const auto side = static_cast<std::int64_t>(kSnapshotSideMax);
  if (frame.width < 1 || frame.width > side || frame.height < 1 || frame.height > side || !frame.bytes ||
      frame.bytes->size() != static_cast<std::size_t>(frame.width) * 4 * static_cast<std::size_t>(frame.height))
    return rtcRejected(kFrameInvalidMessage);
  const BGRAView picture = BGRAView::packed(frame.width, frame.height, *frame.bytes);
  if (!picture.isPacked()) return rtcRejected(kFrameInvalidMessage);

  for (const double f : kScales) {
    const std::int64_t w = evenSide(f * static_cast<double>(frame.width));
    const std::int64_t h = evenSide(f * static_cast<double>(frame.height));
    // Every rung is drawn at the size it reports, the full one too: a frame
    // with an odd side is drawn into its even size, so that the JPEG is
    // never a pixel wider or higher than the width and height given with it.
    std::optional<BGRAImage> drawn;
    if (w != frame.width || h != frame.height) {
      drawn = scale(picture, w, h);
      if (!drawn) continue;
    }
    const BGRAView image = drawn ? drawn->view() : picture;
    for (const double q : kFactors) {
      auto data = encodeJPEG(image, q);
      if (data && data->size() <= kJPEGBytesMax) return ScreenJPEG{w, h, std::move(*data), q};
    }
  }
  return rtcRejected(kPictureTooLargeMessage);
}

}  // namespace zorvik::screen::ScreenCaptureBackend
