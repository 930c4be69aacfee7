// The capture backend on the product's X11 platform, end to end under Xvfb:
// the sources it offers for the tests' X client, a display stream and a
// window stream into frame holders, and one-shot pictures of the display.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <string>
#include <vector>

#include "screen_capture/backend.hpp"
#include "screen_platform/x11/x11_platform.hpp"
#include "support/active_displays.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"
#include "testing/x_test_client.hpp"

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;
using testing::must;
using Bgra = std::array<std::uint8_t, 4>;

const std::vector<std::string> kQuadrants{"ff0000", "00ff00", "0000ff", "ffff00"};

Bgra bgra(const std::string& rgb) {
  const auto v = std::stoul(rgb, nullptr, 16);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), 255};
}

Bgra at(const ScreenFrame& frame, std::int64_t x, std::int64_t y) {
  const auto* p = frame.bytes->data() + (y * frame.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The quadrant colours at the quadrants' centres of the area at (x, y).
void expect_quadrants(const ScreenFrame& frame, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                      const std::string& what) {
  ASSERT_EQ(frame.bytes->size(), static_cast<std::size_t>(frame.width * frame.height * 4)) << what;
  const std::array<std::array<std::int64_t, 2>, 4> centres{
      {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(at(frame, x + centres[i][0], y + centres[i][1]), bgra(kQuadrants[i])) << what << ", quadrant " << i;
}

ScreenFrame streamed(const ScreenPlatform& platform, const RTCSource& source) {
  auto frames = std::make_shared<RTCFrames>();
  auto made = ScreenCaptureBackend::stream(platform, source, frames);
  if (!made) throw std::runtime_error(made.error().message);
  auto stream = std::move(*made);
  if (auto started = stream->start(); !started) throw std::runtime_error(started.error());
  const bool arrived = testing::eventually([&] { return frames->frame().has_value(); }, 20s);
  (void)stream->stop();
  if (!arrived) throw std::runtime_error("no frame of " + source.id);
  return *frames->frame();
}

TEST(X11Backend, SourcesStreamsAndSnapshotsOfTheX11Platform) {
  const auto session = must(testing::DisplaySession::start());
  testing::TempDir standins;  // no grants file: the display decides
  testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", standins.path().string()).set("DISPLAY", session->display());
  const auto client = must(testing::XTestClient::start(*session));
  const auto window = must(client->map(
      {.x = 200, .y = 150, .width = 300, .height = 200, .colours = kQuadrants, .title = "Backend", .own_pid = true}));
  const auto untitled = must(client->map({.x = 900, .y = 500, .width = 80, .height = 60, .colours = {"777777"}}));
  ASSERT_TRUE(client->warp(1200, 750).has_value());  // the pointer away from what is checked
  const ScreenPlatform platform = x11ScreenPlatform();

  const auto sources = ScreenCaptureBackend::sources(platform, std::nullopt, false);
  ASSERT_TRUE(sources.has_value()) << sources.error().message;
  const auto monitors = lumbra::activeMonitors(session->display());
  ASSERT_TRUE(monitors && monitors->size() == 1);
  const std::string display_id = std::to_string(monitors->front().name);
  ASSERT_GE(sources->size(), 3u);
  const RTCSource& display = sources->front();
  EXPECT_EQ(display.id, "display:" + display_id);
  EXPECT_EQ(display.name, "Display " + display_id);
  EXPECT_EQ(display.bounds, (CaptureRect{0, 0, 1280, 800}));
  auto find = [&](unsigned long xid) -> const RTCSource* {
    for (const auto& s : *sources)
      if (s.id == fmt::format("window:{}", xid)) return &s;
    return nullptr;
  };
  const RTCSource* own = find(window);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->name, "zorvik-x-client \u2014 Backend");
  EXPECT_EQ(own->bounds, (CaptureRect{200, 150, 300, 200}));
  ASSERT_NE(find(untitled), nullptr);
  EXPECT_EQ(find(untitled)->name, "App \u2014 Window") << "neither an owner nor a title";
  const auto only_client = ScreenCaptureBackend::sources(platform, std::set<std::int32_t>{client->pid()}, false);
  ASSERT_TRUE(only_client.has_value());
  ASSERT_EQ(only_client->size(), 2u) << "the display and the client's one window with a process";
  EXPECT_EQ(only_client->back().id, own->id);
  EXPECT_EQ(ScreenCaptureBackend::pixelScale(platform, display), 1);
  EXPECT_EQ(ScreenCaptureBackend::pixelScale(platform, *own), 1);

  const ScreenFrame whole = streamed(platform, display);
  EXPECT_EQ(whole.width, 1280);
  EXPECT_EQ(whole.height, 800);
  expect_quadrants(whole, 200, 150, 300, 200, "display stream");
  const ScreenFrame alone = streamed(platform, *own);
  EXPECT_EQ(alone.width, 300);
  EXPECT_EQ(alone.height, 200);
  expect_quadrants(alone, 0, 0, 300, 200, "window stream");

  const auto picture = ScreenCaptureBackend::snapshot(platform, display, std::nullopt, 1);
  ASSERT_TRUE(picture.has_value()) << picture.error().message;
  EXPECT_EQ(picture->count, 1);
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 800);
  expect_quadrants(*picture, 200, 150, 300, 200, "one-shot picture");
  const auto cropped = ScreenCaptureBackend::snapshot(platform, display, CaptureRect{200, 150, 300, 200}, 1);
  ASSERT_TRUE(cropped.has_value()) << cropped.error().message;
  EXPECT_EQ(cropped->width, 300);
  EXPECT_EQ(cropped->height, 200);
  expect_quadrants(*cropped, 0, 0, 300, 200, "cropped one-shot picture");
  // At half the size the grab itself scales: the quadrants stay in place.
  const auto halved = ScreenCaptureBackend::snapshot(platform, display, CaptureRect{200, 150, 300, 200}, 0.5);
  ASSERT_TRUE(halved.has_value()) << halved.error().message;
  EXPECT_EQ(halved->width, 150);
  EXPECT_EQ(halved->height, 100);
  expect_quadrants(*halved, 0, 0, 150, 100, "halved one-shot picture");
}

}  // namespace
}  // namespace zorvik::screen
