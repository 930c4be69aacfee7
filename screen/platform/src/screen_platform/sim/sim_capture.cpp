// The simulated capture facility: content and screens from the scenario,
// streams that deliver the scenario's frames on a thread of their own, and
// grabs of one flat colour.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "screen_platform/sim/sim_scenario.hpp"

namespace zorvik::screen {

namespace {

Json filterJson(const CaptureFilter& filter, const char* what) {
  return Json{{"stream", what},
              {"kind", filter.kind == CaptureFilter::Kind::display ? "display" : "window"},
              {"id", filter.id}};
}

Json rectJson(const std::optional<CaptureRect>& r) {
  if (!r) return nullptr;
  return Json::array({r->x, r->y, r->width, r->height});
}

void fill(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t pixels, std::uint32_t color) {
  const std::uint8_t bgra[4] = {static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 8),
                                static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 24)};
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(bytes.data() + offset + i * 4, bgra, 4);
}

// Delivers one scenario frame from a buffer of exactly its rows' bytes, so
// that a read past it is a heap overflow the sanitizers see.
void deliver(CaptureSink& sink, const SimFrame& f, const CaptureConfig& config) {
  CaptureSample sample;
  sample.status = f.status;
  if (!f.image) {
    sink.sample(sample);
    return;
  }
  const std::int64_t width = f.width.value_or(config.width);
  const std::int64_t height = f.height.value_or(config.height);
  const std::int64_t stride = f.bytesPerRow.value_or(width * 4 + f.padding);
  std::vector<std::uint8_t> bytes;
  if (width > 0 && height > 0 && stride > 0 && width <= 8192 && height <= 8192 && stride <= 65536) {
    bytes.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0xee);
    const std::size_t row = static_cast<std::size_t>(std::min(width * 4, stride)) / 4;
    for (std::int64_t y = 0; y < height; ++y) fill(bytes, static_cast<std::size_t>(y * stride), row, f.color);
  }
  sample.image = CapturePixelBuffer{
      width, height, f.format, stride, f.base && !bytes.empty() ? bytes.data() : nullptr, bytes.size()};
  sink.sample(sample);
}

class SimStream final : public CaptureStream {
 public:
  SimStream(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record, CaptureFilter filter,
            CaptureConfig config, std::shared_ptr<CaptureSink> sink)
      : scenario_(std::move(scenario)),
        record_(std::move(record)),
        filter_(filter),
        config_(std::move(config)),
        sink_(std::move(sink)) {}
  ~SimStream() override { (void)stop(); }

  CaptureResult<void> start() override {
    std::lock_guard guard(control_);
    if (thread_.joinable()) return std::unexpected(std::string("The stream is already running."));
    SimScenario s = scenario_->current();
    if (s.startError) return std::unexpected(*s.startError);
    Json entry = filterJson(filter_, "start");
    entry.update({{"width", config_.width},
                  {"height", config_.height},
                  {"format", config_.pixelFormat},
                  {"interval", config_.minFrameInterval},
                  {"queue", config_.queueDepth},
                  {"cursor", config_.showsCursor},
                  {"sourceRect", rectJson(config_.sourceRect)}});
    record_->add(entry);
    stopping_ = false;
    thread_ = std::thread([this, s = std::move(s)] { run(s); });
    return {};
  }

  CaptureResult<void> stop() override {
    std::lock_guard guard(control_);
    if (!thread_.joinable()) return {};
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    record_->add(filterJson(filter_, "stop"));
    return {};
  }

 private:
  // Waits up to `d`; false once a stop was asked for.
  bool pause(std::chrono::duration<double> d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [&] { return stopping_; });
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void run(const SimScenario& s) {
    const auto interval = std::chrono::duration<double>(config_.minFrameInterval);
    do {
      for (const SimFrame& f : s.frames) {
        if (stopping()) return;
        deliver(*sink_, f, config_);
        if (s.repeat && !pause(interval)) return;
      }
    } while (s.repeat && !s.frames.empty());
    if (s.stopError && !stopping()) {
      sink_->stopped(*s.stopError);
      return;
    }
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopping_; });
  }

  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
  CaptureFilter filter_;
  CaptureConfig config_;
  std::shared_ptr<CaptureSink> sink_;
  std::mutex control_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

class SimCapture final : public ScreenCapture {
 public:
  SimCapture(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  CaptureResult<ShareableContent> content(bool everyWindow) override {
    SimScenario s = scenario_->current();
    if (s.contentError) return std::unexpected(*s.contentError);
    ShareableContent out;
    for (std::size_t i = 0; i < s.displays.size(); ++i) {
      const ActiveDisplay& d = s.displays[i];
      out.displays.push_back({d.id,
                              {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
                               static_cast<double>(d.height)},
                              d.mode ? std::optional<std::int64_t>(d.mode->pixelWidth) : std::nullopt});
    }
    for (const CaptureWindow& w : s.windows)
      if (everyWindow || w.onScreen) out.windows.push_back(w);
    return out;
  }

  std::vector<CaptureScreen> screens() override { return scenario_->current().screens; }

  CaptureResult<std::unique_ptr<CaptureStream>> stream(const CaptureFilter& filter, const CaptureConfig& config,
                                                       std::shared_ptr<CaptureSink> sink) override {
    return std::make_unique<SimStream>(scenario_, record_, filter, config, std::move(sink));
  }

  bool grabs() override { return scenario_->current().grabs; }

  // The area at the display's own pixels (its mode's width over its width
  // in points), in the scenario's grab colour: never scaled here, so the
  // backend's own scaling is what the tests see.
  CaptureResult<CaptureImage> grab(std::uint32_t display, const std::optional<CaptureRect>& crop,
                                   std::optional<std::pair<std::int64_t, std::int64_t>> /*size*/) override {
    SimScenario s = scenario_->current();
    record_->add(Json{{"grab", display}, {"crop", rectJson(crop)}});
    for (std::size_t i = 0; i < s.displays.size(); ++i) {
      const ActiveDisplay& d = s.displays[i];
      if (d.id != display) continue;
      const double scale = d.mode && d.width > 0 ? static_cast<double>(d.mode->pixelWidth) / d.width : 1.0;
      const CaptureRect area =
          crop.value_or(CaptureRect{0, 0, static_cast<double>(d.width), static_cast<double>(d.height)});
      const auto width = static_cast<std::int64_t>(std::lround(area.width * scale));
      const auto height = static_cast<std::int64_t>(std::lround(area.height * scale));
      if (width < 1 || height < 1 || width > 16384 || height > 16384)
        return std::unexpected(std::string("The area lies outside the display."));
      CaptureImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
      fill(image.bgra, 0, static_cast<std::size_t>(width * height), s.grabColor);
      if (s.grabTrim > 0) image.bgra.resize(image.bgra.size() - std::min(image.bgra.size(), std::size_t(s.grabTrim)));
      return image;
    }
    return std::unexpected(std::string("The display is not available."));
  }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
};

}  // namespace

std::shared_ptr<ScreenCapture> simScreenCapture(std::shared_ptr<SimScenarioFile> scenario,
                                                std::shared_ptr<SimRecord> record) {
  return std::make_shared<SimCapture>(std::move(scenario), std::move(record));
}

}  // namespace zorvik::screen
