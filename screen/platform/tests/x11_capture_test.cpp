// The X11 capture primitives against a real Xvfb and the tests' X client:
// display grabs through shared memory and plain requests, a window's own
// pixels through XComposite while it is covered, the pointer drawn in,
// streams of monitors and windows with their stop failures, and the window
// list. One display for the whole program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_string.hpp"
#include "screen_platform/x11/x11_capture.hpp"
#include "screen_platform/x11/x11_stream.hpp"
#include "screen_platform/x11/x11_windows.hpp"
#include "support/active_displays.hpp"
#include "testing/as_user.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

// Xlib after the project's headers: it defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;
using testing::must;
using Bgra = std::array<std::uint8_t, 4>;

constexpr const char* kRed = "ff0000";
constexpr const char* kGreen = "00ff00";
constexpr const char* kBlue = "0000ff";
constexpr const char* kYellow = "ffff00";

// "rrggbb" as an opaque BGRA pixel.
Bgra bgra(const std::string& rgb) {
  const auto v = std::stoul(rgb, nullptr, 16);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), 255};
}

Bgra at(const X11PictureView& view, int x, int y) {
  const std::uint8_t* p = view.data + static_cast<std::size_t>(y) * view.stride + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Bgra at(const X11Picture& picture, int x, int y) {
  return at(X11PictureView{picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4,
                           const_cast<std::uint8_t*>(picture.bytes.data())},
            x, y);
}

// The quadrant colours at each quadrant's centre, and the area's corners.
void expect_quadrants(const X11PictureView& view, X11Rect where, const std::vector<std::string>& colours,
                      const std::string& context) {
  const int w = where.width, h = where.height;
  const std::array<std::array<int, 2>, 4> centres{
      {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(at(view, where.x + centres[i][0], where.y + centres[i][1]), bgra(colours[i]))
        << context << ", quadrant " << i;
  EXPECT_EQ(at(view, where.x, where.y), bgra(colours[0])) << context << ", top left corner";
  EXPECT_EQ(at(view, where.x + w - 1, where.y + h - 1), bgra(colours[3])) << context << ", bottom right corner";
}

// What a stream delivered, waited for without sleeping.
struct StreamRecord {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<X11Picture> frames;
  std::size_t delivered = 0;
  std::optional<std::string> stopped;

  X11FrameSink sink() {
    return [this](const X11PictureView& frame) {
      std::lock_guard lock(mu);
      if (frames.size() == 8) frames.erase(frames.begin());  // the newest ones
      frames.push_back(frame.packed());
      ++delivered;
      changed.notify_all();
    };
  }
  // Waits for a frame, newer than those delivered so far, that `shows`.
  bool wait_frame(const std::function<bool(const X11Picture&)>& shows) {
    std::unique_lock lock(mu);
    const std::size_t after = delivered;
    return changed.wait_for(lock, 20s, [&] { return stopped || (delivered > after && shows(frames.back())); }) &&
           !stopped;
  }
  X11StreamStopped on_stop() {
    return [this](const std::string& error) {
      std::lock_guard lock(mu);
      stopped = error;
      changed.notify_all();
    };
  }
  bool wait_frames(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return frames.size() >= n || stopped; }) && frames.size() >= n;
  }
  bool wait_stopped() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return stopped.has_value(); });
  }
};

class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = must(testing::DisplaySession::start()).release();
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    client_ = must(testing::XTestClient::start(*session_)).release();
  }
  static void TearDownTestSuite() {
    delete client_;
    delete session_;
    ::unsetenv("DISPLAY");
  }

  static std::uint32_t only_monitor() {
    const auto monitors = lumbra::activeMonitors(session_->display());
    if (!monitors || monitors->size() != 1) throw std::runtime_error("the display has not exactly one monitor");
    return monitors->front().name;
  }

  static testing::DisplaySession* session_;
  static testing::XTestClient* client_;
};

testing::DisplaySession* X11Capture::session_ = nullptr;
testing::XTestClient* X11Capture::client_ = nullptr;

TEST_F(X11Capture, DisplayGrabShowsTheClientsColoursWhereItsWindowsAre) {
  const std::vector<std::string> quadrants{kRed, kGreen, kBlue, kYellow};
  const X11Rect q{40, 30, 200, 120};
  const auto quad =
      must(client_->map({.x = q.x, .y = q.y, .width = q.width, .height = q.height, .colours = quadrants}));
  const auto solid = must(client_->map({.x = 400, .y = 300, .width = 50, .height = 50, .colours = {"336699"}}));
  auto connection = must(X11Connection::open(""));
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    X11Grabber grabber(connection->get());
    if (!shm) grabber.disable_shm();
    const auto screen = must(grabber.grab_area({0, 0, session_->width(), session_->height()}));
    EXPECT_EQ(grabber.used_shm(), shm);
    ASSERT_EQ(screen.width, session_->width());
    ASSERT_EQ(screen.height, session_->height());
    expect_quadrants(screen, q, quadrants, "whole screen");
    EXPECT_NE(at(screen, q.x - 1, q.y), bgra(kRed)) << "left of the window";
    EXPECT_EQ(at(screen, 425, 325), bgra("336699"));

    // An area of its own: the window's corner is the picture's; every pixel opaque.
    const auto part = must(grabber.grab_area(q));
    ASSERT_EQ(part.width, q.width);
    ASSERT_GE(part.stride, static_cast<std::size_t>(q.width) * 4);
    expect_quadrants(part, {0, 0, q.width, q.height}, quadrants, "the window's area");
    for (int y = 0; y < part.height; ++y)
      for (int x = 0; x < part.width; ++x) ASSERT_EQ(at(part, x, y)[3], 255) << x << "," << y;
  }
  X11Grabber grabber(connection->get());
  EXPECT_EQ(testing::outcome(X11Connection::open("localhost:0")), "the X display localhost:0 is not a local one");
  const int w = session_->width(), h = session_->height();
  for (const X11Rect& bad :
       {X11Rect{-1, 0, 10, 10}, X11Rect{w - 5, 0, 10, 10}, X11Rect{0, h - 1, 1, 2}, X11Rect{0, 0, 0, 5}})
    EXPECT_FALSE(grabber.grab_area(bad).has_value()) << bad.x << "," << bad.y << " " << bad.width << "x" << bad.height;
  ASSERT_TRUE(client_->destroy(quad).has_value());
  ASSERT_TRUE(client_->destroy(solid).has_value());
}

TEST_F(X11Capture, WindowCaptureKeepsTheWindowsOwnPixelsWhileCoveredAndFailsOnceItIsGone) {
  const std::vector<std::string> quadrants{kBlue, kYellow, kRed, kGreen};
  const X11Rect q{100, 400, 160, 100};
  const auto window =
      must(client_->map({.x = q.x, .y = q.y, .width = q.width, .height = q.height, .colours = quadrants}));
  auto connection = must(X11Connection::open(""));
  X11Grabber shm(connection->get());
  X11Grabber plain(connection->get());
  plain.disable_shm();

  X11Rect frame;
  auto own = must(shm.grab_window(window, &frame));
  EXPECT_EQ(frame, q);
  expect_quadrants(own, {0, 0, q.width, q.height}, quadrants, "uncovered");

  const auto cover = must(client_->map({.x = 80, .y = 380, .width = 300, .height = 200, .colours = {"808080"}}));
  const auto screen = must(shm.grab_area({0, 0, session_->width(), session_->height()}));
  EXPECT_EQ(at(screen, q.x + 10, q.y + 10), bgra("808080")) << "the cover is on top on the screen";
  for (X11Grabber* grabber : {&shm, &plain}) {
    SCOPED_TRACE(grabber == &shm ? "MIT-SHM" : "XGetImage");
    expect_quadrants(must(grabber->grab_window(window)), {0, 0, q.width, q.height}, quadrants, "covered");
  }
  // Drawn while covered: the window's pixmap has it.
  const std::vector<std::string> redrawn{kGreen, kRed, kYellow, kBlue};
  ASSERT_TRUE(client_->fill(window, redrawn).has_value());
  expect_quadrants(must(shm.grab_window(window)), {0, 0, q.width, q.height}, redrawn, "redrawn while covered");

  ASSERT_TRUE(client_->unmap(window).has_value());
  EXPECT_EQ(testing::outcome(shm.grab_window(window)), fmt::format("the window {} is not on screen", window));
  ASSERT_TRUE(client_->destroy(window).has_value());
  EXPECT_EQ(testing::outcome(shm.grab_window(window)), fmt::format("the window {} no longer exists", window));
  EXPECT_EQ(testing::outcome(plain.grab_window(window)), fmt::format("the window {} no longer exists", window));
  ASSERT_TRUE(client_->destroy(cover).has_value());
}

// The pointer over a picture: premultiplied "over", only the low 32 bits of
// each entry, clipped at every edge of an exactly sized buffer.
TEST(X11Cursor, IsDrawnOverThePicturePremultipliedAndClippedAtItsEdges) {
  // 2 × 2: opaque red, half-transparent grey (premultiplied), clear, and an
  // opaque green whose entry carries junk above its 32 bits.
  const unsigned long junk = sizeof(unsigned long) > 4 ? static_cast<unsigned long>(0xdeadbeefull << 32) : 0;
  const X11Cursor base{0, 0, 2, 2, 0, 0, {0xffff0000ul, 0x80404040ul, 0ul, junk | 0xff00ff00ul}};
  const Bgra background{100, 100, 100, 255};
  const Bgra red{0, 0, 255, 255}, grey{0x40 + 50, 0x40 + 50, 0x40 + 50, 255}, green{0, 255, 0, 255};
  struct Case {
    const char* name;
    int x, y;                                                   // hot spot in root coordinates (hot spot 1,1)
    X11Rect area;                                               // the picture's area in root coordinates
    std::vector<std::pair<std::array<int, 2>, Bgra>> expected;  // picture pixels
  };
  const std::vector<Case> cases{
      {"inside", 11, 21, {10, 20, 4, 4}, {{{0, 0}, red}, {{1, 0}, grey}, {{0, 1}, background}, {{1, 1}, green}}},
      {"over the top left edge", 10, 20, {10, 20, 4, 4}, {{{0, 0}, green}, {{1, 0}, background}}},
      {"over the bottom right edge", 14, 24, {10, 20, 4, 4}, {{{3, 3}, red}, {{2, 2}, background}}},
      {"outside", 30, 30, {10, 20, 4, 4}, {{{3, 3}, background}, {{0, 0}, background}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pixels(4 * 4 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(background.begin(), background.end(), &pixels[i]);
    X11Cursor cursor = base;
    cursor.x = c.x;
    cursor.y = c.y;
    cursor.xhot = 1;
    cursor.yhot = 1;
    const X11PictureView view{4, 4, 16, pixels.data()};
    draw_cursor(cursor, c.area, view);
    for (const auto& [xy, colour] : c.expected) EXPECT_EQ(at(view, xy[0], xy[1]), colour) << xy[0] << "," << xy[1];
  }
}

TEST_F(X11Capture, DisplayStreamDeliversFramesOfItsSizeWithThePointerDrawnInAlsoOfAnArea) {
  // A known background under the pointer.
  const auto back = must(
      client_->map({.x = 0, .y = 0, .width = session_->width(), .height = session_->height(), .colours = {"204060"}}));
  ASSERT_TRUE(client_->warp(301, 203).has_value());
  auto connection = must(X11Connection::open(""));
  const auto cursor = current_cursor(connection->get());
  ASSERT_TRUE(cursor.has_value());
  ASSERT_EQ(cursor->x, 301);
  ASSERT_EQ(cursor->y, 203);
  ASSERT_GT(cursor->width, 0);

  struct Size {
    int width, height;
  };
  for (const Size size : {Size{session_->width(), session_->height()}, Size{640, 400}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    StreamRecord record;
    auto stream = must(X11Stream::start({.monitor = only_monitor(), .width = size.width, .height = size.height},
                                        record.sink(), record.on_stop()));
    ASSERT_TRUE(record.wait_frames(3)) << record.stopped.value_or("no stop");
    stream->stop();
    std::lock_guard lock(record.mu);
    for (const X11Picture& f : record.frames) {
      ASSERT_EQ(f.width, size.width);
      ASSERT_EQ(f.height, size.height);
      ASSERT_EQ(f.bytes.size(), static_cast<std::size_t>(size.width) * size.height * 4);
    }
    const X11Picture& f = record.frames.back();
    EXPECT_EQ(at(f, 20, 20), bgra("204060"));
    if (size.width != session_->width()) continue;
    // At full size: where the pointer's image is opaque the frame shows it,
    // where it is clear the background.
    int opaque = 0;
    for (int r = 0; r < cursor->height; ++r)
      for (int c = 0; c < cursor->width; ++c) {
        const auto argb = static_cast<std::uint32_t>(cursor->pixels[static_cast<std::size_t>(r) * cursor->width + c]);
        const int x = cursor->x - cursor->xhot + c, y = cursor->y - cursor->yhot + r;
        if ((argb >> 24) == 255) {
          ++opaque;
          EXPECT_EQ(at(f, x, y), (Bgra{static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8),
                                       static_cast<std::uint8_t>(argb >> 16), 255}))
              << x << "," << y;
        } else if (argb == 0) {
          EXPECT_EQ(at(f, x, y), bgra("204060")) << x << "," << y;
        }
      }
    EXPECT_GT(opaque, 0) << "the pointer has an opaque part";
  }
  // An area of the monitor alone, at its own size and scaled to half.
  const std::vector<std::string> quadrants{kRed, kGreen, kBlue, kYellow};
  const auto quad = must(client_->map({.x = 40, .y = 30, .width = 200, .height = 120, .colours = quadrants}));
  for (const Size size : {Size{200, 120}, Size{100, 60}}) {
    SCOPED_TRACE(fmt::format("area at {}x{}", size.width, size.height));
    StreamRecord record;
    auto stream = must(X11Stream::start({.monitor = only_monitor(),
                                         .crop = X11Rect{40, 30, 200, 120},
                                         .width = size.width,
                                         .height = size.height,
                                         .show_cursor = false},
                                        record.sink(), record.on_stop()));
    ASSERT_TRUE(record.wait_frames(1));
    stream->stop();
    std::lock_guard lock(record.mu);
    const X11Picture& f = record.frames.back();
    ASSERT_EQ(f.width, size.width);
    const X11PictureView view{f.width, f.height, static_cast<std::size_t>(f.width) * 4,
                              const_cast<std::uint8_t*>(f.bytes.data())};
    expect_quadrants(view, {0, 0, size.width, size.height}, quadrants, "the area");
  }
  ASSERT_TRUE(client_->destroy(quad).has_value());
  ASSERT_TRUE(client_->destroy(back).has_value());
}

// Only what changed is grabbed again: a repainted window, a window mapped
// over another, and the pixels a moved pointer no longer covers all show.
TEST_F(X11Capture, DisplayStreamFollowsWhatChangesAndThePointerLeavesNoTrail) {
  const auto back = must(
      client_->map({.x = 0, .y = 0, .width = session_->width(), .height = session_->height(), .colours = {"204060"}}));
  const auto small = must(client_->map({.x = 700, .y = 500, .width = 40, .height = 30, .colours = {kRed}}));
  ASSERT_TRUE(client_->warp(100, 100).has_value());
  StreamRecord record;
  auto stream =
      must(X11Stream::start({.monitor = only_monitor(), .width = session_->width(), .height = session_->height()},
                            record.sink(), record.on_stop()));
  const Bgra background = bgra("204060");
  // The pointer's image reaches right and down from its hot spot.
  auto pointer_at = [&](int x, int y) {
    return [=](const X11Picture& f) { return at(f, x + 2, y + 4) != background; };
  };
  ASSERT_TRUE(record.wait_frame([&](const X11Picture& f) { return at(f, 710, 510) == bgra(kRed); }));
  ASSERT_TRUE(record.wait_frame(pointer_at(100, 100)));

  ASSERT_TRUE(client_->fill(small, {kGreen}).has_value());
  ASSERT_TRUE(record.wait_frame([&](const X11Picture& f) { return at(f, 710, 510) == bgra(kGreen); }))
      << "the repainted window";
  const auto over = must(client_->map({.x = 300, .y = 300, .width = 64, .height = 48, .colours = {kBlue}}));
  ASSERT_TRUE(record.wait_frame([&](const X11Picture& f) { return at(f, 330, 320) == bgra(kBlue); }))
      << "the newly mapped window";

  ASSERT_TRUE(client_->warp(900, 200).has_value());
  ASSERT_TRUE(record.wait_frame(pointer_at(900, 200)));
  {
    std::lock_guard lock(record.mu);
    const X11Picture& f = record.frames.back();
    for (int y = 90; y < 140; ++y)
      for (int x = 90; x < 140; ++x) ASSERT_EQ(at(f, x, y), background) << "where the pointer was: " << x << "," << y;
    EXPECT_EQ(at(f, 710, 510), bgra(kGreen));
    EXPECT_EQ(at(f, 330, 320), bgra(kBlue));
  }
  stream->stop();
  for (const auto w : {over, small, back}) ASSERT_TRUE(client_->destroy(w).has_value());
}

// The tracker by itself, step by step: each update follows what the client
// drew before it, through the shared segment and through plain requests,
// and a pointer drawn in is gone again once it is no longer given.
TEST_F(X11Capture, DamageTrackerKeepsItsPictureCurrentWithAndWithoutSharedMemory) {
  const auto back = must(
      client_->map({.x = 0, .y = 0, .width = session_->width(), .height = session_->height(), .colours = {"102030"}}));
  const auto small = must(client_->map({.x = 600, .y = 400, .width = 40, .height = 30, .colours = {kRed}}));
  const X11Rect area{0, 0, session_->width(), session_->height()};
  const Bgra background = bgra("102030");
  const X11Cursor pointer{50, 60, 2, 2, 0, 0, {0xff00ff00ul, 0xff00ff00ul, 0xff00ff00ul, 0xff00ff00ul}};
  auto connection = must(X11Connection::open(""));
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    X11Grabber grabber(connection->get());
    if (!shm) grabber.disable_shm();
    X11DamageTracker tracker(connection->get(), grabber);
    EXPECT_TRUE(tracker.uses_damage());
    auto view = must(tracker.update(area, &pointer));
    EXPECT_EQ(at(view, 610, 410), bgra(kRed));
    EXPECT_EQ(at(view, 51, 61), bgra(kGreen)) << "the pointer drawn in";

    ASSERT_TRUE(client_->fill(small, {kBlue}).has_value());
    view = must(tracker.update(area, nullptr));
    EXPECT_EQ(at(view, 610, 410), bgra(kBlue)) << "a repainted window";
    EXPECT_EQ(at(view, 51, 61), background) << "where the pointer was";
    EXPECT_EQ(at(view, 5, 5), background);
    for (int y = 0; y < view.height; y += 7)
      for (int x = 0; x < view.width; x += 7) ASSERT_EQ(at(view, x, y)[3], 255) << x << "," << y;

    const auto over = must(client_->map({.x = 620, .y = 420, .width = 100, .height = 50, .colours = {kYellow}}));
    view = must(tracker.update(area, nullptr));
    EXPECT_EQ(at(view, 605, 405), bgra(kBlue));
    EXPECT_EQ(at(view, 700, 450), bgra(kYellow)) << "a window mapped over it";
    ASSERT_TRUE(client_->destroy(over).has_value());
    // Windows without a background show what they drew: drawn again here
    // rather than whenever the client handles the exposure.
    ASSERT_TRUE(client_->fill(back, {"102030"}).has_value());
    ASSERT_TRUE(client_->fill(small, {kRed}).has_value());
    view = must(tracker.update(area, nullptr));
    EXPECT_EQ(at(view, 700, 450), background) << "the window gone again";
    EXPECT_EQ(at(view, 610, 410), bgra(kRed));
  }
  ASSERT_TRUE(client_->destroy(small).has_value());
  ASSERT_TRUE(client_->destroy(back).has_value());
}

TEST_F(X11Capture, RemovingTheStreamedMonitorEndsTheStreamWithItsStopFailure) {
  ASSERT_TRUE(session_->add_second_monitor().has_value());
  const auto found = lumbra::activeMonitors(session_->display());
  ASSERT_TRUE(found.has_value());
  const auto& monitors = *found;
  ASSERT_EQ(monitors.size(), 2u);
  const auto second = std::ranges::find_if(monitors, [&](const auto& m) { return m.x > 0; });
  ASSERT_NE(second, monitors.end());
  StreamRecord record;
  auto stream = must(X11Stream::start({.monitor = second->name, .width = second->width, .height = second->height},
                                      record.sink(), record.on_stop()));
  ASSERT_TRUE(record.wait_frames(1));
  const auto removed = testing::run_process(
      {.args = {"/usr/bin/xrandr", "--delmonitor", "second"}, .env = session_->child_env(), .timeout_ms = 15000});
  ASSERT_EQ(removed.status, 0) << removed.err;
  ASSERT_TRUE(record.wait_stopped());
  EXPECT_EQ(*record.stopped, x11_monitor_gone);
  stream->stop();
  EXPECT_EQ(testing::outcome(X11Stream::start({.monitor = second->name, .width = 2, .height = 2}, {}, {})),
            x11_monitor_gone);

  // Back to the one automatic monitor for the cases after this one.
  const auto back = testing::run_process(
      {.args = {"/usr/bin/xrandr", "--delmonitor", "first"}, .env = session_->child_env(), .timeout_ms = 15000});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NO_THROW(only_monitor());
}

TEST_F(X11Capture, WindowStreamEndsThroughItsStopCallbackWhenTheWindowIsUnmapped) {
  const auto window = must(client_->map({.x = 500, .y = 100, .width = 120, .height = 90, .colours = {kGreen}}));
  StreamRecord record;
  std::unique_ptr<X11Stream> stream;
  std::mutex stream_mu;
  // The owner stops its stream from inside the stop callback.
  stream = must(X11Stream::start({.window = window, .width = 120, .height = 90, .show_cursor = false}, record.sink(),
                                 [&](const std::string& error) {
                                   {
                                     std::lock_guard lock(stream_mu);
                                     stream->stop();
                                   }
                                   record.on_stop()(error);
                                 }));
  ASSERT_TRUE(record.wait_frames(2));
  {
    std::lock_guard lock(record.mu);
    EXPECT_EQ(at(record.frames.back(), 60, 45), bgra(kGreen));
  }
  ASSERT_TRUE(client_->unmap(window).has_value());
  ASSERT_TRUE(record.wait_stopped());
  EXPECT_NE(record.stopped->find("is not on screen"), std::string::npos) << *record.stopped;
  std::lock_guard lock(stream_mu);
  stream.reset();
  EXPECT_EQ(testing::outcome(X11Stream::start({.window = window, .width = 2, .height = 2}, {}, {})),
            fmt::format("the window {} is not on screen", window));
  ASSERT_TRUE(client_->destroy(window).has_value());
}

TEST_F(X11Capture, WindowListGivesTitlesOwnersFramesLayersAndTheStackingOrder) {
  // A client of the unprivileged user, as the desktop's own applications are.
  std::unique_ptr<testing::XTestClient> user_client;
  if (testing::test_user_available())
    user_client = must(testing::XTestClient::start(*session_, std::string("zorvik-test")));
  testing::XTestClient& client = user_client ? *user_client : *client_;
  const auto a = must(client.map(
      {.x = 10, .y = 15, .width = 120, .height = 80, .title = "Grüße \u2713", .wm_name = "legacy", .own_pid = true}));
  const auto b = must(client.map({.x = 50, .y = 60, .width = 100, .height = 64, .wm_name = "plain B"}));
  const auto menu =
      must(client.map({.x = 5, .y = 5, .width = 30, .height = 30, .title = "menu", .override_redirect = true}));
  const auto dock = must(client.map({.x = 0, .y = 700, .width = 300, .height = 40, .title = "panel", .type = "DOCK"}));
  const auto hidden = must(client.map({.x = 0, .y = 0, .width = 40, .height = 40, .title = "hidden"}));
  ASSERT_TRUE(client.unmap(hidden).has_value());

  auto connection = must(X11Connection::open(""));
  auto ours = [&] {
    std::vector<X11WindowInfo> out;
    for (auto& w : must(list_windows(connection->get())))
      if (w.id == a || w.id == b || w.id == menu || w.id == dock || w.id == hidden) out.push_back(w);
    return out;
  };
  const auto pid = static_cast<std::uint32_t>(client.pid());
  const X11WindowInfo wa{a, "Grüße \u2713", pid, "zorvik-x-client", {10, 15, 120, 80}, 0, true, false, true, false, ""};
  const X11WindowInfo wb{b, "plain B", std::nullopt, "", {50, 60, 100, 64}, 0, true, false, true, false, ""};
  const X11WindowInfo wd{dock,  "panel", std::nullopt, "", {0, 700, 300, 40}, x11_dock_layer, true,
                         false, false,   false,        ""};
  EXPECT_EQ(ours(), (std::vector<X11WindowInfo>{wd, wb, wa})) << "topmost first, the override-redirect and the "
                                                                 "unmapped window left out";
  ASSERT_TRUE(client.raise(a).has_value());
  ASSERT_TRUE(client.move(b, 70, 90).has_value());
  X11WindowInfo moved = wb;
  moved.frame = {70, 90, 100, 64};
  EXPECT_EQ(ours(), (std::vector<X11WindowInfo>{wa, wd, moved}));
  for (const auto w : {a, b, menu, dock, hidden}) ASSERT_TRUE(client.destroy(w).has_value());
}

TEST(X11Format, OnlyTheBgraLayoutOfThe24BitVisualIsRead) {
  struct Case {
    const char* name;
    X11ImageLayout layout;
    bool read;
  };
  const std::vector<Case> cases{
      {"24-bit TrueColor", {32, true, 0xff0000, 0xff00, 0xff}, true},
      {"16-bit", {16, true, 0xf800, 0x7e0, 0x1f}, false},
      {"24 bits per pixel", {24, true, 0xff0000, 0xff00, 0xff}, false},
      {"most significant byte first", {32, false, 0xff0000, 0xff00, 0xff}, false},
      {"red and blue swapped", {32, true, 0xff, 0xff00, 0xff0000}, false},
      {"30-bit colour", {32, true, 0x3ff00000, 0xffc00, 0x3ff}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_bgra_layout(c.layout).has_value(), c.read) << c.name;
}

// A window manager names itself through a check window that points to
// itself; then its client list, bottom first, is the list, minimised
// (unmapped) clients included as off screen.
TEST_F(X11Capture, WithAWindowManagerTheListIsItsClientListInStackingOrder) {
  const auto check = must(client_->map({.x = 0, .y = 0, .width = 10, .height = 10, .title = "wm"}));
  const auto a = must(client_->map({.x = 20, .y = 20, .width = 50, .height = 40, .title = "A"}));
  const auto b = must(client_->map({.x = 90, .y = 20, .width = 50, .height = 40, .title = "B"}));
  const auto hidden = must(client_->map({.x = 160, .y = 20, .width = 50, .height = 40, .title = "minimised"}));
  ASSERT_TRUE(client_->unmap(hidden).has_value());
  auto connection = must(X11Connection::open(""));
  Display* d = connection->get();
  const Window root = DefaultRootWindow(d);
  const Atom supporting = ::XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom stacking = ::XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  auto set_windows = [&](Window on, Atom name, std::vector<unsigned long> windows) {
    ::XChangeProperty(d, on, name, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(windows.data()), static_cast<int>(windows.size()));
    ::XSync(d, False);
  };
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& w : must(list_windows(d)))
      if (w.id == a || w.id == b || w.id == hidden) out.push_back(w.title + (w.on_screen ? "" : " (off screen)"));
    return out;
  };
  // B is above A on the screen; the manager's list says otherwise and wins.
  set_windows(root, stacking, {b, hidden, a});
  set_windows(root, supporting, {check});
  EXPECT_EQ(titles(), (std::vector<std::string>{"B", "A"})) << "a check window that does not point to itself";
  set_windows(check, supporting, {check});
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "minimised (off screen)", "B"}));
  ::XDeleteProperty(d, root, supporting);
  ::XDeleteProperty(d, root, stacking);
  ::XSync(d, False);
  EXPECT_EQ(titles(), (std::vector<std::string>{"B", "A"}));
  for (const auto w : {check, a, b, hidden}) ASSERT_TRUE(client_->destroy(w).has_value());
}

TEST(X11Text, MalformedUtf8IsReplacedAndWellFormedTextKept) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
      {"cut \xc3", "cut \xef\xbf\xbd"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << in;
}

}  // namespace
}  // namespace zorvik::screen
