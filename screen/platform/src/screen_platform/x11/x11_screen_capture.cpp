#include "screen_platform/x11/x11_screen_capture.hpp"

// The project's headers come before Xlib's, which defines Status as a macro.
#include "screen_image/image.hpp"
#include "screen_platform/x11/x11_capture.hpp"
#include "screen_platform/x11/x11_monitors.hpp"
#include "screen_platform/x11/x11_stream.hpp"
#include "screen_platform/x11/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zorvik::screen {

namespace {

CaptureRect points(const X11Rect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

// Whole pixels covering a rectangle of points.
X11Rect pixels(const CaptureRect& r) {
  const double x0 = std::floor(r.x), y0 = std::floor(r.y);
  const double x1 = std::ceil(r.x + r.width), y1 = std::ceil(r.y + r.height);
  auto side = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
  return {side(x0), side(y0), side(x1 - x0), side(y1 - y0)};
}

std::unexpected<std::string> failed(const Error& e) {
  return std::unexpected(e.render());
}

class X11CaptureStream final : public CaptureStream {
 public:
  X11CaptureStream(X11StreamOptions options, std::shared_ptr<CaptureSink> sink)
      : options_(std::move(options)), sink_(std::move(sink)) {}
  ~X11CaptureStream() override { (void)stop(); }

  CaptureResult<void> start() override {
    std::lock_guard guard(mu_);
    if (stream_) return std::unexpected(std::string("The stream is already running."));
    auto sink = sink_;
    auto started = X11Stream::start(
        options_,
        [sink](const X11PictureView& frame) {
          CaptureSample sample;
          sample.status = kCaptureFrameComplete;
          sample.image = CapturePixelBuffer{frame.width,
                                            frame.height,
                                            kCapturePixelFormatBGRA,
                                            static_cast<std::int64_t>(frame.stride),
                                            frame.data,
                                            frame.stride * static_cast<std::size_t>(frame.height)};
          sink->sample(sample);
        },
        [sink](const std::string& error) { sink->stopped(error); });
    if (!started) return failed(started.error());
    stream_ = std::move(*started);
    return {};
  }

  CaptureResult<void> stop() override {
    std::unique_ptr<X11Stream> stream;
    {
      std::lock_guard guard(mu_);
      stream = std::move(stream_);
    }
    if (stream) stream->stop();
    return {};
  }

 private:
  X11StreamOptions options_;
  std::shared_ptr<CaptureSink> sink_;
  std::mutex mu_;
  std::unique_ptr<X11Stream> stream_;
};

class X11Capture final : public ScreenCapture {
 public:
  CaptureResult<ShareableContent> content(bool everyWindow) override {
    auto connection = X11Connection::open("");
    if (!connection) return failed(connection.error());
    Display* d = (*connection)->get();
    ShareableContent content;
    for (const X11Monitor& m : x11_monitors(d))
      content.displays.push_back(
          {m.id, points(m.area), m.outputs > 0 ? std::optional<std::int64_t>(m.area.width) : std::nullopt});
    auto windows = list_windows(d);
    if (!windows) return failed(windows.error());
    for (X11WindowInfo& w : *windows) {
      if (w.layer == x11_desktop_layer) continue;  // desktop windows are never offered
      if (!everyWindow && !w.on_screen) continue;
      CaptureWindow window;
      window.id = static_cast<std::uint32_t>(w.id);
      if (!w.title.empty()) window.title = std::move(w.title);
      if (w.pid)
        window.owner = CaptureApp{w.owner_name.empty() ? std::string("App") : std::move(w.owner_name),
                                  static_cast<std::int32_t>(*w.pid)};
      window.frame = points(w.frame);
      window.layer = w.layer;
      window.onScreen = w.on_screen;
      content.windows.push_back(std::move(window));
    }
    return content;
  }

  std::vector<CaptureScreen> screens() override {
    auto connection = X11Connection::open("");
    if (!connection) return {};
    const auto all = x11_monitors((*connection)->get());
    std::vector<CaptureScreen> out;
    if (all.empty()) return out;
    // Frames counted from the bottom of the first screen.
    const int base = all.front().area.y + all.front().area.height;
    for (const X11Monitor& m : all)
      out.push_back({{static_cast<double>(m.area.x), static_cast<double>(base - (m.area.y + m.area.height)),
                      static_cast<double>(m.area.width), static_cast<double>(m.area.height)},
                     1});
    return out;
  }

  CaptureResult<std::unique_ptr<CaptureStream>> stream(const CaptureFilter& filter, const CaptureConfig& config,
                                                       std::shared_ptr<CaptureSink> sink) override {
    if (config.pixelFormat != kCapturePixelFormatBGRA)
      return std::unexpected(fmt::format("The pixel format {} is not available.", config.pixelFormat));
    if (config.width < 1 || config.height < 1 || config.width > 16384 || config.height > 16384)
      return std::unexpected(fmt::format("A {}x{} stream is not available.", config.width, config.height));
    if (!sink) return std::unexpected(std::string("A stream needs a sink."));
    X11StreamOptions options;
    if (filter.kind == CaptureFilter::Kind::display)
      options.monitor = filter.id;
    else
      options.window = filter.id;
    if (config.sourceRect) {
      if (filter.kind != CaptureFilter::Kind::display)
        return std::unexpected(std::string("Only a display stream takes an area."));
      options.crop = pixels(*config.sourceRect);
    }
    options.width = static_cast<int>(config.width);
    options.height = static_cast<int>(config.height);
    // Never faster than 30 frames a second.
    const double interval = std::max(config.minFrameInterval, 1.0 / 30);
    options.min_interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(interval, 3600.0) * 1e9));
    options.show_cursor = config.showsCursor;
    return std::make_unique<X11CaptureStream>(std::move(options), std::move(sink));
  }

  bool grabs() override { return true; }

  CaptureResult<CaptureImage> grab(std::uint32_t display, const std::optional<CaptureRect>& crop,
                                   std::optional<std::pair<std::int64_t, std::int64_t>> size) override {
    auto connection = X11Connection::open("");
    if (!connection) return failed(connection.error());
    Display* d = (*connection)->get();
    auto area = monitor_area(d, display);
    if (!area) return std::unexpected(std::string(x11_monitor_gone));
    if (crop) {
      const auto part = cropped_to(*area, pixels(*crop));
      if (!part) return std::unexpected(std::string("The area is not on the display."));
      area = X11Rect{area->x + part->x, area->y + part->y, part->width, part->height};
    }
    X11Grabber grabber(d);
    auto view = grabber.grab_area(*area);
    if (!view) return failed(view.error());
    if (const auto cursor = current_cursor(d)) draw_cursor(*cursor, *area, *view);
    // Scaled straight out of the grabbed image: no packed copy at the
    // display's own size first.
    if (size && (size->first != view->width || size->second != view->height)) {
      const BGRAView grabbed{view->width, view->height, static_cast<std::int64_t>(view->stride), view->data,
                             view->stride * static_cast<std::size_t>(view->height)};
      auto scaled = scale(grabbed, size->first, size->second);
      if (!scaled) return std::unexpected(std::string("The grabbed area could not be scaled."));
      return CaptureImage{scaled->width, scaled->height, std::move(scaled->bytes)};
    }
    X11Picture picture = view->packed();
    return CaptureImage{picture.width, picture.height, std::move(picture.bytes)};
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> x11ScreenCapture() {
  return std::make_shared<X11Capture>();
}

}  // namespace zorvik::screen
