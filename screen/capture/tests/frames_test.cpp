// The frame holder: packing padded rows from buffers of exactly their own
// size (a read past one is a sanitizer error), the one refusal report, what
// is dropped silently, the sample statuses, the stop report and clearing;
// then a simulated stream feeding a holder from its own thread.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "screen_capture/frames.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

// A buffer of `rows` rows `stride` bytes apart, holding exactly `size`
// bytes (default: rows × stride); pixel (x, y) is (x, y, x ^ y, 255) in its
// low bytes, padding is 0xee.
struct Pixels {
  std::vector<std::uint8_t> bytes;
  CapturePixelBuffer buffer;

  Pixels(std::int64_t width, std::int64_t height, std::int64_t stride, std::optional<std::size_t> size = {},
         std::uint32_t format = kCapturePixelFormatBGRA) {
    bytes.assign(size.value_or(static_cast<std::size_t>(stride * height)), 0xee);
    for (std::int64_t y = 0; y < height; ++y)
      for (std::int64_t x = 0; x < width && x * 4 < stride; ++x) {
        const auto at = static_cast<std::size_t>(y * stride + x * 4);
        if (at + 4 > bytes.size()) break;
        bytes[at] = static_cast<std::uint8_t>(x);
        bytes[at + 1] = static_cast<std::uint8_t>(y);
        bytes[at + 2] = static_cast<std::uint8_t>(x ^ y);
        bytes[at + 3] = 255;
      }
    buffer = {width, height, format, stride, bytes.data(), bytes.size()};
  }
};

bool packedPattern(const ScreenFrame& f) {
  const auto& b = *f.bytes;
  if (b.size() != static_cast<std::size_t>(f.width * f.height * 4)) return false;
  for (std::int64_t y = 0; y < f.height; ++y)
    for (std::int64_t x = 0; x < f.width; ++x) {
      const auto at = static_cast<std::size_t>((y * f.width + x) * 4);
      if (b[at] != static_cast<std::uint8_t>(x) || b[at + 1] != static_cast<std::uint8_t>(y) ||
          b[at + 2] != static_cast<std::uint8_t>(x ^ y) || b[at + 3] != 255)
        return false;
    }
  return true;
}

struct Reports {
  std::vector<std::string> texts;
  RTCFrames::Failure callback() {
    return [this](const std::string& text) { texts.push_back(text); };
  }
};

TEST(FrameHolder, StoresPaddedAndPackedRowsAsPackedFrames) {
  struct Case {
    const char* what;
    std::int64_t width, height, stride;
    std::optional<std::size_t> size;
  };
  const Case cases[] = {
      {"1920 x 1080 with 64 bytes of padding per row", 1920, 1080, 1920 * 4 + 64, {}},
      {"the last row without its padding", 33, 7, 33 * 4 + 12, std::size_t{6 * (33 * 4 + 12) + 33 * 4}},
      {"packed rows", 5, 3, 20, {}},
      {"the largest frame", 1920, 1920, 1920 * 4, {}},
      {"one pixel", 1, 1, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTCFrames frames;
    Reports reports;
    frames.setFailure(reports.callback());
    Pixels pixels(c.width, c.height, c.stride, c.size);
    ASSERT_TRUE(frames.take(pixels.buffer));
    auto frame = frames.frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->count, 1);
    EXPECT_TRUE(packedPattern(*frame));
    EXPECT_TRUE(reports.texts.empty());
  }
}

TEST(FrameHolder, RefusesSizesAndFormatsItCannotStoreReportingOnlyTheFirst) {
  struct Case {
    const char* what;
    std::int64_t width, height;
    std::uint32_t format;
  };
  const std::uint32_t yuv = 875704438;  // '420v'
  const Case cases[] = {
      {"1921 wide", 1921, 1080, kCapturePixelFormatBGRA},
      {"1921 high", 8, 1921, kCapturePixelFormatBGRA},
      {"YUV", 64, 32, yuv},
      {"zero wide", 0, 10, kCapturePixelFormatBGRA},
      {"negative high", 4, -2, kCapturePixelFormatBGRA},
  };
  RTCFrames frames;
  Reports reports;
  frames.setFailure(reports.callback());
  Pixels good(4, 2, 16);
  ASSERT_TRUE(frames.take(good.buffer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels pixels(std::max<std::int64_t>(c.width, 1), std::max<std::int64_t>(c.height, 1),
                  std::max<std::int64_t>(c.width, 1) * 4, {}, c.format);
    pixels.buffer.width = c.width;
    pixels.buffer.height = c.height;
    EXPECT_FALSE(frames.take(pixels.buffer));
    EXPECT_EQ(frames.frame()->count, 1) << "the stored frame stays";
  }
  EXPECT_EQ(reports.texts, std::vector<std::string>{"the screen's picture could not be used for a live view."});

  // A new holder reports again.
  RTCFrames next;
  Reports again;
  next.setFailure(again.callback());
  Pixels wide(1921, 1, 1921 * 4);
  EXPECT_FALSE(next.take(wide.buffer));
  EXPECT_EQ(again.texts.size(), 1u);
}

TEST(FrameHolder, DropsUnreadableBuffersSilently) {
  struct Case {
    const char* what;
    std::int64_t stride;  // as the buffer claims it
    std::int64_t filled;  // as the bytes are laid out
    std::optional<std::size_t> size;
    bool base;
  };
  const Case cases[] = {
      {"rows shorter than the width", 60, 60, {}, true},
      {"a negative stride", -64, 64, {}, true},
      {"no base address", 64, 64, {}, false},
      {"memory for fewer rows than claimed", 64, 64, std::size_t{64 * 3}, true},
      {"the last row one byte short", 64, 64, std::size_t{64 * 4 - 1}, true},
      {"a stride far past the memory", std::int64_t{1} << 61, 64, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTCFrames frames;
    Reports reports;
    frames.setFailure(reports.callback());
    Pixels pixels(16, 4, c.filled, c.size);
    pixels.buffer.bytesPerRow = c.stride;
    if (!c.base) pixels.buffer.base = nullptr;
    EXPECT_FALSE(frames.take(pixels.buffer));
    EXPECT_FALSE(frames.frame().has_value());
    EXPECT_TRUE(reports.texts.empty());
  }
}

TEST(FrameHolder, PassesOnlyCompleteSamplesAndSharesTheNewestFrame) {
  RTCFrames frames;
  Reports reports;
  frames.setFailure(reports.callback());
  Pixels first(8, 4, 32);
  frames.sample({kCaptureFrameComplete, first.buffer});
  auto a = frames.frame();
  auto b = frames.frame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes) << "two reads share one buffer";
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(b->count, 1);

  // Idle, blank, suspended, started, stopped, no status at all, no image.
  Pixels other(6, 2, 24);
  const CaptureSample dropped[] = {{1, other.buffer},  {2, other.buffer},
                                   {3, other.buffer},  {4, other.buffer},
                                   {5, other.buffer},  {std::nullopt, other.buffer},
                                   {-1, other.buffer}, {kCaptureFrameComplete, std::nullopt}};
  for (const CaptureSample& s : dropped) frames.sample(s);
  auto c = frames.frame();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes, a->bytes);
  EXPECT_EQ(c->width, 8);
  EXPECT_EQ(c->count, 1);

  Pixels second(6, 2, 24);
  frames.sample({kCaptureFrameComplete, second.buffer});
  auto d = frames.frame();
  EXPECT_EQ(d->width, 6);
  EXPECT_EQ(d->count, 2);
  EXPECT_EQ(a->width, 8) << "a reader's frame stays as it was";
  EXPECT_EQ(a->bytes->size(), 8u * 4 * 4);

  frames.stopped("The display went away.");
  EXPECT_EQ(reports.texts, std::vector<std::string>{"The display went away."});
}

// A frame handed out is never written again, however many frames follow;
// once no reader holds the replaced frame, its buffer is packed again
// instead of a new one made.
TEST(FrameHolder, AFrameHandedOutKeepsItsBytesWhileNewerFramesArrive) {
  RTCFrames frames;
  Pixels first(64, 32, 64 * 4);
  ASSERT_TRUE(frames.take(first.buffer));
  const ScreenFrame held = *frames.frame();
  const std::vector<std::uint8_t> before = *held.bytes;

  Pixels other(64, 32, 64 * 4);
  for (auto& b : other.bytes) b = 0x11;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames.take(other.buffer));
  EXPECT_EQ(*held.bytes, before);
  EXPECT_NE(frames.frame()->bytes, held.bytes);
  EXPECT_EQ(frames.frame()->count, 4);

  // Nobody holds the frames replaced since: the holder cycles between two
  // buffers, each frame still right.
  const auto* a = frames.frame()->bytes.get();
  ASSERT_TRUE(frames.take(first.buffer));
  const auto* b = frames.frame()->bytes.get();
  EXPECT_TRUE(packedPattern(*frames.frame()));
  ASSERT_TRUE(frames.take(other.buffer));
  EXPECT_EQ(frames.frame()->bytes.get(), a);
  EXPECT_EQ((*frames.frame()->bytes)[0], 0x11);
  ASSERT_TRUE(frames.take(first.buffer));
  EXPECT_EQ(frames.frame()->bytes.get(), b);
  EXPECT_TRUE(packedPattern(*frames.frame()));

  // Another size gets a buffer of its own.
  Pixels small(8, 8, 8 * 4);
  ASSERT_TRUE(frames.take(small.buffer));
  EXPECT_EQ(frames.frame()->bytes->size(), 8u * 8 * 4);
  EXPECT_TRUE(packedPattern(*frames.frame()));
}

// A reader that lets a replaced frame go late (a reply still being sent)
// hands its buffer back for a later frame; a frame that outlives its holder
// is only freed.
TEST(FrameHolder, AFrameLetGoLateIsPackedAgainAndOneOutlivingItsHolderIsFreed) {
  Pixels first(64, 32, 64 * 4);
  Pixels other(64, 32, 64 * 4);
  for (auto& b : other.bytes) b = 0x22;
  std::optional<ScreenFrame> late;
  {
    RTCFrames frames;
    ASSERT_TRUE(frames.take(first.buffer));
    std::optional<ScreenFrame> held = frames.frame();
    const auto* heldBytes = held->bytes.get();
    ASSERT_TRUE(frames.take(other.buffer));  // replaces the held frame
    held.reset();                            // the reader is done only now
    ASSERT_TRUE(frames.take(first.buffer));
    EXPECT_EQ(frames.frame()->bytes.get(), heldBytes);
    EXPECT_TRUE(packedPattern(*frames.frame()));
    late = frames.frame();
  }
  EXPECT_TRUE(packedPattern(*late));
  late.reset();  // freed without its holder (the sanitizers watch this)
}

TEST(FrameHolder, ClearingForgetsTheFrameAndCountButNotTheRefusal) {
  RTCFrames frames;
  Reports reports;
  frames.setFailure(reports.callback());
  Pixels good(4, 4, 16);
  Pixels yuv(4, 4, 16, {}, 875704438);
  ASSERT_TRUE(frames.take(good.buffer));
  EXPECT_FALSE(frames.take(yuv.buffer));
  frames.clear();
  EXPECT_FALSE(frames.frame().has_value());
  EXPECT_FALSE(frames.take(yuv.buffer));
  EXPECT_EQ(reports.texts.size(), 1u) << "refused stays set through clearing";
  ASSERT_TRUE(frames.take(good.buffer));
  EXPECT_EQ(frames.frame()->count, 1);
  frames.stopped("stopped");
  EXPECT_EQ(reports.texts.size(), 2u) << "the failure callback stays";

  RTCFrames silent;  // without a failure callback nothing is called
  EXPECT_FALSE(silent.take(yuv.buffer));
  silent.stopped("stopped");
}

// The simulated stream delivers its frames in order on its own thread and
// ends with its stop error, which arrives after every frame.
TEST(FrameHolder, FedBySimulatedStreamUntilItsStopError) {
  zorvik::testing::TempDir dir;
  auto scenario = dir.write("scenario.json", R"({"screenRecording":true,
      "frames":[{"color":4278255360,"padding":12},
                {"status":1},{"status":null},{"image":false},
                {"width":1921,"height":4},{"format":875704438},{"bytesPerRow":8},{"base":false},
                {"width":6,"height":2,"color":4278190335,"padding":4}],
      "stopError":"The display was removed."})");
  auto sim = simScreenPlatform(scenario);
  auto frames = std::make_shared<RTCFrames>();
  std::promise<std::vector<std::string>> done;
  auto reports = std::make_shared<std::vector<std::string>>();
  frames->setFailure([&, reports](const std::string& text) {
    reports->push_back(text);
    if (reports->size() == 2) done.set_value(*reports);
  });
  CaptureConfig config;
  config.width = 10;
  config.height = 4;
  auto stream = sim.platform.capture->stream({CaptureFilter::Kind::display, 7}, config, frames);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->start().has_value());
  auto texts = done.get_future().get();
  EXPECT_EQ(texts, (std::vector<std::string>{"the screen's picture could not be used for a live view.",
                                             "The display was removed."}));
  auto frame = frames->frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 6);
  EXPECT_EQ(frame->height, 2);
  EXPECT_EQ(frame->count, 2) << "two complete, readable frames";
  std::vector<std::uint8_t> blue;
  for (int i = 0; i < 6 * 2; ++i) blue.insert(blue.end(), {255, 0, 0, 255});
  EXPECT_EQ(*frame->bytes, blue);
  EXPECT_TRUE((*stream)->stop().has_value());
}

}  // namespace
}  // namespace zorvik::screen
