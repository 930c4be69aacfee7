// Streams a few frames through the screen track's video source and prints
// whether GStreamer and the shared C++ runtime were mapped into this process
// before the first frame and after streaming (from /proc/self/maps).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/fs.hpp"
#include "rtc/lumbra/frame_pump.hpp"
#include "rtc/media/screen_source.hpp"

namespace {

void report(const char* when) {
  auto maps = zorvik::read_file("/proc/self/maps");
  const std::string text = maps ? *maps : std::string();
  std::printf("%s gstreamer=%d libstdc++=%d\n", when, text.find("libgstreamer-1.0") != std::string::npos,
              text.find("libstdc++") != std::string::npos);
}

}  // namespace

int main() {
  report("before");
  std::mutex mu;
  std::condition_variable cv;
  std::size_t encoded = 0;
  zorvik_agent::rtc::media::ScreenSourceOptions options;
  options.lower_layers = {{640, 360}};
  options.on_encoded = [&](zorvik_agent::rtc::media::EncodedFrame) {
    std::lock_guard l(mu);
    ++encoded;
    cv.notify_all();
  };
  auto source = zorvik_agent::rtc::media::ScreenTrackSource::create(options);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().render().c_str());
    return 1;
  }
  zorvik_agent::rtc::lumbra::Frame frame{.width = 1280, .height = 720, .pixels = std::string(1280 * 720 * 4, '\x40')};
  for (std::size_t i = 1; i <= 3; ++i) {
    (*source)->capture(zorvik_agent::rtc::lumbra::to_i420(frame));
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return encoded >= 2 * i; })) {
      std::fprintf(stderr, "no encoded frame\n");
      return 1;
    }
  }
  (*source)->close();
  report("after");
  return 0;
}
