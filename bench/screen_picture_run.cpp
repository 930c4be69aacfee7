// One screenshot as the screen host takes it, as a whole process: the X11
// platform, the first display's source, its one-shot picture (the direct
// grab brought to at most 1,600 pixels a side) and that picture's JPEG,
// written to standard output. The side of screen_picture.sh.
#include <cstdio>

#include "screen_capture/backend.hpp"
#include "screen_platform/x11/x11_platform.hpp"

int main() {
  using namespace zorvik::screen;
  const ScreenPlatform platform = x11ScreenPlatform();
  auto sources = ScreenCaptureBackend::sources(platform, std::nullopt, false);
  if (!sources || sources->empty() || !sources->front().display) {
    std::fputs(sources ? "no display\n" : (sources.error().message + "\n").c_str(), stderr);
    return 1;
  }
  auto frame = ScreenCaptureBackend::snapshot(platform, sources->front(), std::nullopt, 1);
  if (!frame) {
    std::fprintf(stderr, "%s\n", frame.error().message.c_str());
    return 1;
  }
  auto jpeg = ScreenCaptureBackend::jpeg(*frame);
  if (!jpeg) {
    std::fprintf(stderr, "%s\n", jpeg.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "%lldx%lld at %.2f, %zu bytes\n", static_cast<long long>(jpeg->width),
               static_cast<long long>(jpeg->height), jpeg->quality, jpeg->data.size());
  return std::fwrite(jpeg->data.data(), 1, jpeg->data.size(), stdout) == jpeg->data.size() ? 0 : 1;
}
