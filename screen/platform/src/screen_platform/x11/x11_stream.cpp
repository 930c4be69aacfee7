#include "screen_platform/x11/x11_stream.hpp"

// The project's headers come before Xlib's, which defines Status as a macro.
#include "screen_image/image.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zorvik::screen {

struct X11Stream::State {
  X11StreamOptions options;
  X11FrameSink sink;
  X11StreamStopped stopped;
  std::unique_ptr<X11Connection> connection;
  std::mutex mu;
  std::condition_variable_any wake;
  std::vector<std::uint8_t> scaled;

  void run(std::stop_token stop);
  Result<X11PictureView> frame(X11Grabber& grabber, std::optional<X11DamageTracker>& tracker);
};

std::optional<X11Rect> monitor_area(XDisplay* display, std::uint32_t monitor) {
  int count = 0;
  XRRMonitorInfo* info = ::XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (info == nullptr) return std::nullopt;
  std::optional<X11Rect> area;
  for (int i = 0; i < count; ++i)
    if (static_cast<std::uint32_t>(info[i].name) == monitor)
      area = X11Rect{info[i].x, info[i].y, info[i].width, info[i].height};
  ::XRRFreeMonitors(info);
  return area;
}

namespace {

bool randr_monitors(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  return ::XRRQueryExtension(d, &event, &error) && ::XRRQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

}  // namespace

Result<X11PictureView> X11Stream::State::frame(X11Grabber& grabber, std::optional<X11DamageTracker>& tracker) {
  Display* d = connection->get();
  const auto cursor = options.show_cursor ? current_cursor(d) : std::nullopt;
  X11Rect area;
  Result<X11PictureView> view;
  if (options.monitor) {
    const auto found = monitor_area(d, *options.monitor);
    if (!found) return fail(x11_monitor_gone);
    area = *found;
    if (options.crop) {
      const auto part = cropped_to(area, *options.crop);
      if (!part) return fail("the area is not on the display");
      area = {area.x + part->x, area.y + part->y, part->width, part->height};
    }
    view = tracker->update(area, cursor ? &*cursor : nullptr);
  } else {
    view = grabber.grab_window(*options.window, &area);
    if (view && cursor) draw_cursor(*cursor, area, *view);
  }
  if (!view) return view;
  if (view->width == options.width && view->height == options.height) return view;
  const std::size_t stride = static_cast<std::size_t>(options.width) * 4;
  scaled.resize(stride * static_cast<std::size_t>(options.height));
  const BGRAView source{view->width, view->height, static_cast<std::int64_t>(view->stride), view->data,
                        view->stride * static_cast<std::size_t>(view->height)};
  if (!scaleInto(source, options.width, options.height, scaled))
    return fail(fmt::format("cannot scale a {}x{} picture to {}x{}", view->width, view->height, options.width,
                            options.height));
  return X11PictureView{options.width, options.height, stride, scaled.data()};
}

void X11Stream::State::run(std::stop_token stop) {
  X11Grabber grabber(connection->get());
  // Only a monitor's picture is kept between frames.
  std::optional<X11DamageTracker> tracker;
  if (options.monitor) tracker.emplace(connection->get(), grabber);
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
    }
    auto view = frame(grabber, tracker);
    if (stop.stop_requested()) break;
    if (!view) {
      if (stopped) stopped(view.error().render());
      return;
    }
    if (sink) sink(*view);
    // At most one frame per interval; a late frame moves the schedule
    // rather than bunching the next ones.
    const auto now = std::chrono::steady_clock::now();
    next += options.min_interval;
    if (next < now) next = now;
  }
}

Result<std::unique_ptr<X11Stream>> X11Stream::start(X11StreamOptions options, X11FrameSink sink,
                                                    X11StreamStopped stopped) {
  if (options.monitor.has_value() == options.window.has_value())
    return fail("a stream captures exactly one monitor or one window");
  if (options.width < 1 || options.height < 1) return fail("a stream needs a size");
  if (options.min_interval < std::chrono::nanoseconds(1'000'000'000 / 30))
    options.min_interval = std::chrono::nanoseconds(1'000'000'000 / 30);
  auto state = std::make_shared<State>();
  state->connection = ZV_TRY(X11Connection::open(options.display));
  Display* d = state->connection->get();
  if (options.monitor) {
    if (!randr_monitors(d)) return fail("the X server has no RandR 1.5 monitors");
    if (!monitor_area(d, *options.monitor)) return fail(x11_monitor_gone);
  } else {
    X11ErrorTrap trap(d);
    XWindowAttributes attributes{};
    if (!::XGetWindowAttributes(d, *options.window, &attributes) || trap.sync() ||
        attributes.map_state != IsViewable)
      return fail(fmt::format("the window {} is not on screen", *options.window));
  }
  state->options = std::move(options);
  state->sink = std::move(sink);
  state->stopped = std::move(stopped);
  std::unique_ptr<X11Stream> stream(new X11Stream(state));
  // The thread keeps the state alive while it runs, also past the stream.
  stream->thread_ = std::jthread([state](std::stop_token stop) { state->run(stop); });
  return stream;
}

X11Stream::X11Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}

X11Stream::~X11Stream() {
  stop();
}

void X11Stream::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Called from the sink or the stop callback: the thread ends once they return.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace zorvik::screen
