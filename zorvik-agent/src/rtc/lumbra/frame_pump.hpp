#pragma once
// The frame pump of a published screen track: about 30 frames a second from
// the screen host, converted from BGRA to I420 and handed to the track's
// video source, until the track is halted, the permit goes away or a frame
// request fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/lumbra/permit.hpp"
#include "rtc/lumbra/screen_socket.hpp"

namespace zorvik_agent::rtc::lumbra {

inline constexpr std::string_view kLiveLogTarget = "zorvik_agent::rtc_join::live";
inline constexpr std::chrono::nanoseconds kPumpPeriod{33'333'000};
inline constexpr std::chrono::seconds kPumpStatisticsWindow{30};

// One I420 picture: the Y plane (stride width), then U and V (stride
// (width + 1) / 2, (height + 1) / 2 rows each).
struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;

  std::uint32_t chroma_width() const { return (width + 1) / 2; }
  std::uint32_t chroma_height() const { return (height + 1) / 2; }
  const std::uint8_t* y() const { return data.data(); }
  const std::uint8_t* u() const { return y() + std::size_t{width} * height; }
  const std::uint8_t* v() const { return u() + std::size_t{chroma_width()} * chroma_height(); }
};

// libyuv's ARGB-to-I420 conversion of BGRA pixels (stride width x 4) into a
// buffer of the frame's own size.
I420Frame to_i420(const Frame& frame);

// Where converted frames go: the video source of the screen track.
class VideoFrameSink {
 public:
  virtual ~VideoFrameSink() = default;
  virtual void capture(I420Frame frame) = 0;
};

// The pump's statistics window and the fields of its "Lumbra screen pump" line.
struct PumpStatistics {
  std::chrono::steady_clock::time_point started;
  std::uint32_t frames_sent = 0;
  std::uint32_t empty_polls = 0;
  std::chrono::nanoseconds fetch_total{0};
  std::chrono::nanoseconds convert_total{0};

  // fps, fetch_ms, convert_ms (one decimal place) and empty, for a window
  // that ends at `now`.
  std::vector<std::pair<std::string, std::string>> fields(std::chrono::steady_clock::time_point now) const;
};

struct FramePump {
  Permit permit;
  std::optional<Frame> first_frame;  // handed over by the publisher, sent first
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<VideoFrameSink> source;
};

// Runs the pump on the calling thread until it ends by itself.
void run_frame_pump(FramePump pump);

}  // namespace zorvik_agent::rtc::lumbra
