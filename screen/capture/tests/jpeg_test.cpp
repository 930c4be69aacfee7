// The capture backend's JPEG on frames in exact-size heap buffers (so that
// the sanitizers catch a read past them): the size and length checks, the
// two ladders tried in order with the first pair within 45,000 bytes kept,
// checked against every earlier pair and by decoding the JPEG's size with
// TurboJPEG, and a wide window's frame through the downscale step.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>
#include <random>
#include <vector>

#include "screen_capture/backend.hpp"
#include "screen_image/image.hpp"

namespace zorvik::screen {
namespace {

namespace backend = ScreenCaptureBackend;

constexpr double kScales[] = {1.0, 0.85, 0.7, 0.55, 0.4, 0.3};
constexpr double kFactors[] = {0.7, 0.55, 0.4, 0.3, 0.2};

ScreenFrame frameOf(std::int64_t w, std::int64_t h, std::vector<std::uint8_t> bytes) {
  return ScreenFrame{w, h, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 1};
}

// Opaque pixels: each channel 128 plus noise of `spread` levels; a spread
// of 0 is a flat grey.
ScreenFrame noisy(std::int64_t w, std::int64_t h, unsigned spread) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(128 - spread / 2 + random() % (spread + 1));
  return frameOf(w, h, std::move(bytes));
}

// Black and white cells laid out on the grid of the smallest rung, so that
// the noise survives every scale and no pair fits.
ScreenFrame cellNoise(std::int64_t w, std::int64_t h) {
  const std::int64_t cw = evenSide(0.3 * double(w)), ch = evenSide(0.3 * double(h));
  std::mt19937 random(3);
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(cw * ch * 3));
  for (auto& c : cells) c = random() & 1 ? 255 : 0;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const std::uint8_t* cell = cells.data() + ((y * ch / h) * cw + x * cw / w) * 3;
      std::uint8_t* p = bytes.data() + (y * w + x) * 4;
      p[0] = cell[0], p[1] = cell[1], p[2] = cell[2], p[3] = 255;
    }
  return frameOf(w, h, std::move(bytes));
}

struct Header {
  int width = 0, height = 0;
};

Header decodedSize(const std::vector<std::uint8_t>& jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  Header out;
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h.get(), jpeg.data(), jpeg.size(), &out.width, &out.height, &sub, &space) != 0) return {};
  // A whole decode, so that a truncated JPEG fails too.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(out.width * out.height * 3));
  if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), pixels.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
    return {};
  return out;
}

// The picture at one rung, drawn as the backend draws it.
BGRAImage drawnAt(const ScreenFrame& frame, double f) {
  const BGRAView view = BGRAView::packed(frame.width, frame.height, *frame.bytes);
  return *scale(view, evenSide(f * double(frame.width)), evenSide(f * double(frame.height)));
}

TEST(JPEGLadderTest, TheFirstPairWithinTheCapIsKept) {
  struct Case {
    const char* name;
    ScreenFrame frame;
    double scale;  // the rung expected, or 0 for any below full size
  } cases[] = {
      {"flat", noisy(1600, 900, 0), 1.0},     {"faint noise", noisy(1600, 900, 16), 1.0},
      {"noise", noisy(1600, 900, 64), 0},     {"loud noise", noisy(1600, 900, 255), 0},
      {"odd sides", noisy(801, 601, 0), 1.0}, {"one pixel", noisy(1, 1, 0), 1.0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = backend::jpeg(k.frame);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_LE(got->data.size(), backend::kJPEGBytesMax);
    if (k.scale == 1.0)
      EXPECT_EQ(got->width, evenSide(double(k.frame.width)));
    else
      EXPECT_LT(got->width, k.frame.width);
    // The size reported is the size of the picture in the JPEG.
    const Header decoded = decodedSize(got->data);
    EXPECT_EQ(decoded.width, got->width);
    EXPECT_EQ(decoded.height, got->height);
    // Every pair before the one kept was over the cap, in the ladders' order.
    bool reached = false;
    for (const double f : kScales) {
      const BGRAImage drawn = drawnAt(k.frame, f);
      for (const double q : kFactors) {
        if (evenSide(f * double(k.frame.width)) == got->width && evenSide(f * double(k.frame.height)) == got->height &&
            q == got->quality) {
          reached = true;
          break;
        }
        EXPECT_GT(encodeJPEG(drawn.view(), q)->size(), backend::kJPEGBytesMax) << "scale " << f << " factor " << q;
      }
      if (reached) break;
    }
    EXPECT_TRUE(reached) << got->width << "x" << got->height << " at " << got->quality;
  }
  // A flat picture stays at full size at the first factor.
  const auto flat = backend::jpeg(noisy(1600, 900, 0));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->quality, 0.7);
  EXPECT_EQ((std::pair{flat->width, flat->height}), (std::pair{std::int64_t{1600}, std::int64_t{900}}));
}

TEST(JPEGLadderTest, NoPairWithinTheCapFails) {
  const auto got = backend::jpeg(cellNoise(1600, 1600));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The picture is too large to return. Try again.");
}

TEST(JPEGLadderTest, SizeAndLengthChecks) {
  struct Case {
    std::int64_t w, h;
    std::int64_t bytes;  // the buffer's exact length
  } cases[] = {
      {1601, 1, 1601 * 4},
      {1, 1601, 1601 * 4},
      {0, 10, 0},
      {10, 0, 0},
      {-2, -2, 16},
      {16, 16, 16 * 16 * 4 - 1},
      {16, 16, 16 * 16 * 4 + 1},
      {16, 16, 16 * 16 * 4 + 64},
      {16, 16, 0},
  };
  for (const auto& k : cases) {
    const auto got =
        backend::jpeg(frameOf(k.w, k.h, std::vector<std::uint8_t>(static_cast<std::size_t>(k.bytes), 200)));
    ASSERT_FALSE(got) << k.w << "x" << k.h << " in " << k.bytes;
    EXPECT_EQ(got.error().message, "Screen frame invalid.");
  }
  const auto none = backend::jpeg(ScreenFrame{16, 16, nullptr, 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Screen frame invalid.");
  // The largest accepted sides.
  EXPECT_TRUE(backend::jpeg(noisy(1600, 1, 0)));
  EXPECT_TRUE(backend::jpeg(noisy(1, 1600, 0)));
}

TEST(JPEGLadderTest, AWideWindowFrameComesDownAndEncodes) {
  const ScreenFrame raw = noisy(1920, 1080, 8);
  ASSERT_FALSE(backend::jpeg(raw)) << "a frame that skipped the step is refused";
  ASSERT_TRUE(downscaleNeeded(raw.width, raw.height));
  auto down = downscale(BGRAView::packed(raw.width, raw.height, *raw.bytes));
  ASSERT_TRUE(down);
  ASSERT_EQ((std::pair{down->width, down->height}), (std::pair{std::int64_t{1600}, std::int64_t{900}}));
  const auto got = backend::jpeg(frameOf(down->width, down->height, std::move(down->bytes)));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((std::pair{got->width, got->height}), (std::pair{std::int64_t{1600}, std::int64_t{900}}));
  const Header decoded = decodedSize(got->data);
  EXPECT_EQ((std::pair{decoded.width, decoded.height}), (std::pair{1600, 900}));
}

}  // namespace
}  // namespace zorvik::screen
