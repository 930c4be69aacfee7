#include "rtc/lumbra/frame_pump.hpp"

#include <fmt/format.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <thread>

#include "common/log.hpp"

namespace zorvik_agent::rtc::lumbra {

namespace {

using Clock = std::chrono::steady_clock;

std::string one_decimal(double v) {
  return fmt::format("{:.1f}", v);
}

double millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

I420Frame to_i420(const Frame& frame) {
  I420Frame out{.width = frame.width, .height = frame.height, .data = {}};
  const std::size_t luma = std::size_t{out.width} * out.height;
  const std::size_t chroma = std::size_t{out.chroma_width()} * out.chroma_height();
  out.data.assign(luma + 2 * chroma, 0);
  std::uint8_t* y = out.data.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  // libyuv's "ARGB" is B, G, R, A in memory: the screen host's BGRA.
  libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(frame.pixels.data()), static_cast<int>(frame.width * 4), y,
                     static_cast<int>(out.width), u, static_cast<int>(out.chroma_width()), v,
                     static_cast<int>(out.chroma_width()), static_cast<int>(out.width), static_cast<int>(out.height));
  return out;
}

std::vector<std::pair<std::string, std::string>> PumpStatistics::fields(Clock::time_point now) const {
  const double seconds = std::max(std::chrono::duration<double>(now - started).count(), 0.001);
  const double fps = frames_sent / seconds;
  const double fetch_ms = frames_sent ? millis(fetch_total) / frames_sent : 0.0;
  const double convert_ms = frames_sent ? millis(convert_total) / frames_sent : 0.0;
  return {{"fps", one_decimal(fps)},
          {"fetch_ms", one_decimal(fetch_ms)},
          {"convert_ms", one_decimal(convert_ms)},
          {"empty", std::to_string(empty_polls)}};
}

void run_frame_pump(FramePump pump) {
  PumpStatistics window{.started = Clock::now()};
  while (true) {
    if (pump.stop && pump.stop->load()) break;
    if (!still_valid(pump.permit)) break;
    const auto t0 = Clock::now();
    zorvik::Result<std::optional<Frame>> fetched;
    if (pump.first_frame) {
      fetched = std::optional<Frame>(std::move(*pump.first_frame));
      pump.first_frame.reset();
    } else {
      fetched = frame(pump.permit);
    }
    const auto fetch = Clock::now() - t0;
    if (!fetched) {
      zorvik::log::warn(kLiveLogTarget, "Lumbra screen capture stopped", {{"reason", "capture_bridge_failed"}});
      disconnect(pump.permit);
      break;
    }
    if (!*fetched) {
      ++window.empty_polls;
    } else if (const Frame& f = **fetched; frame_header_valid(f.width, f.height, f.pixels.size())) {
      I420Frame converted = to_i420(f);
      if (!still_valid(pump.permit)) break;
      window.fetch_total += fetch;
      window.convert_total += (Clock::now() - t0) - fetch;
      ++window.frames_sent;
      if (pump.source) pump.source->capture(std::move(converted));
    }
    if (const auto now = Clock::now(); now - window.started >= kPumpStatisticsWindow) {
      const auto f = window.fields(now);
      zorvik::log::info(
          kLiveLogTarget, "Lumbra screen pump",
          {{"fps", f[0].second}, {"fetch_ms", f[1].second}, {"convert_ms", f[2].second}, {"empty", f[3].second}});
      window = PumpStatistics{.started = now};
    }
    const auto spent = Clock::now() - t0;
    if (spent < kPumpPeriod) std::this_thread::sleep_for(kPumpPeriod - spent);
  }
}

}  // namespace zorvik_agent::rtc::lumbra
