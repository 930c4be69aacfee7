// The image facility against independent arithmetic and real decoders: the
// area scaler beside a floating-point area mean (solid colours, a checker,
// odd ratios, padded rows in exact-size buffers), the downscale step's
// sizes, the JPEG encoder's quality beside TurboJPEG's own and its pixels
// decoded back, and the PNG of padded rows read back with libpng.

#include "screen_image/image.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace zorvik::screen {
namespace {

// Rows of `stride` bytes in a heap buffer of exactly the bytes a view may
// read (the last row without padding), so that any read past it is caught.
struct Pixels {
  std::int64_t width, height, stride;
  std::vector<std::uint8_t> bytes;

  Pixels(std::int64_t w, std::int64_t h, std::int64_t padding = 0)
      : width(w), height(h), stride(w * 4 + padding), bytes(static_cast<std::size_t>((h - 1) * stride + w * 4)) {}
  std::uint8_t* at(std::int64_t x, std::int64_t y) { return bytes.data() + y * stride + x * 4; }
  const std::uint8_t* at(std::int64_t x, std::int64_t y) const { return bytes.data() + y * stride + x * 4; }
  BGRAView view() const { return BGRAView{width, height, stride, bytes.data(), bytes.size()}; }
  template <typename F>
  Pixels& fill(F colour) {
    for (std::int64_t y = 0; y < height; ++y)
      for (std::int64_t x = 0; x < width; ++x) colour(x, y, at(x, y));
    return *this;
  }
};

void solid(std::uint8_t* p, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
  p[0] = b, p[1] = g, p[2] = r, p[3] = a;
}

// Premultiplied noise: every colour at most its alpha.
Pixels noise(std::int64_t w, std::int64_t h, std::int64_t padding = 0, unsigned seed = 1) {
  std::mt19937 random(seed);
  Pixels p(w, h, padding);
  return p.fill([&](auto, auto, std::uint8_t* q) {
    const auto a = static_cast<std::uint8_t>(random());
    for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>(random() % (a + 1u));
    q[3] = a;
  });
}

// The area mean of output pixel (x, y), channel c, in floating point.
double areaMean(const Pixels& in, std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y, int c) {
  const double fx = double(in.width) / double(w), fy = double(in.height) / double(h);
  const double x0 = x * fx, x1 = (x + 1) * fx, y0 = y * fy, y1 = (y + 1) * fy;
  double sum = 0;
  for (auto sy = static_cast<std::int64_t>(y0); sy < in.height && sy < y1; ++sy)
    for (auto sx = static_cast<std::int64_t>(x0); sx < in.width && sx < x1; ++sx) {
      const double ox = std::min<double>(x1, sx + 1) - std::max<double>(x0, sx);
      const double oy = std::min<double>(y1, sy + 1) - std::max<double>(y0, sy);
      if (ox > 0 && oy > 0) sum += ox * oy * in.at(sx, sy)[c];
    }
  return sum / (fx * fy);
}

TEST(ScaleTest, EveryPixelIsItsAreaMeanRoundedOnce) {
  struct Case {
    std::int64_t w, h, padding, toW, toH;
  } cases[] = {
      {6, 4, 0, 3, 2},                                         // 2:1, the halving path
      {7, 5, 12, 3, 2},                                        // odd ratios, padded rows
      {9, 9, 4, 4, 4},                                         // 9:4
      {5, 3, 0, 3, 2},                                         // an output pixel meets three source pixels
      {3, 2, 8, 7, 5},                                         // upscaling
      {40, 30, 4, 33, 17},                                     // ratios near 1
      {1, 1, 0, 2, 2},     {13, 1, 0, 4, 1}, {8, 8, 0, 8, 8},  // the same size: a copy
      {16, 16, 4, 1, 1},  // a divisor of 256, the most summed four channels to a word
      {257, 3, 0, 1, 1},  // a divisor of 771: sums per channel
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << " -> " << k.toW << "x" << k.toH);
    const Pixels in = noise(k.w, k.h, k.padding, static_cast<unsigned>(k.w * 31 + k.toW));
    const auto out = scale(in.view(), k.toW, k.toH);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->bytes.size(), static_cast<std::size_t>(k.toW * k.toH * 4));
    for (std::int64_t y = 0; y < k.toH; ++y)
      for (std::int64_t x = 0; x < k.toW; ++x)
        for (int c = 0; c < 4; ++c) {
          const std::uint8_t got = out->bytes[static_cast<std::size_t>((y * k.toW + x) * 4 + c)];
          ASSERT_LE(std::abs(got - areaMean(in, k.toW, k.toH, x, y, c)), 0.5 + 1e-9) << x << "," << y << " c" << c;
          if (c < 3) {
            ASSERT_LE(got, out->bytes[static_cast<std::size_t>((y * k.toW + x) * 4 + 3)]) << "premultiplied";
          }
        }
  }
}

TEST(ScaleTest, SolidColoursStayExactAndACheckerAverages) {
  struct Case {
    std::int64_t w, h, toW, toH;
  } sizes[] = {{1920, 1080, 1600, 900}, {7, 5, 3, 2},   {3, 3, 7, 7},  {1601, 1, 1600, 2},
               {64, 64, 32, 32},        {16, 16, 1, 1}, {257, 3, 1, 1}};
  // White too: the largest sums.
  const std::array<std::uint8_t, 4> colours[] = {{10, 200, 37, 255}, {255, 255, 255, 255}};
  for (const auto& k : sizes)
    for (const auto& want : colours) {
      SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << " -> " << k.toW << "x" << k.toH << ", blue "
                                        << int{want[0]});
      const Pixels in =
          Pixels(k.w, k.h, 4).fill([&](auto, auto, std::uint8_t* p) { solid(p, want[0], want[1], want[2], want[3]); });
      const auto out = scale(in.view(), k.toW, k.toH);
      ASSERT_TRUE(out);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < out->bytes.size(); ++i) wrong += out->bytes[i] != want[i % 4];
      EXPECT_EQ(wrong, 0u);
    }
  // Black and white pixels in a checker: every whole 2 × 2 or 4 × 4 block
  // holds both equally, so each output pixel is the middle grey.
  for (std::int64_t block : {2, 4}) {
    const Pixels in = Pixels(8, 8).fill([](auto x, auto y, std::uint8_t* p) {
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      solid(p, v, v, v, 255);
    });
    const auto out = scale(in.view(), 8 / block, 8 / block);
    ASSERT_TRUE(out);
    for (std::size_t i = 0; i < out->bytes.size(); i += 4) EXPECT_EQ(out->bytes[i], 128) << "block " << block;
  }
}

TEST(ScaleTest, OddRatiosKeepTheMean) {
  const Pixels in = noise(211, 97, 8, 7);
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{100, 50}, {67, 13}, {210, 96}, {1, 1}}) {
    const auto out = scale(in.view(), w, h);
    ASSERT_TRUE(out);
    for (int c = 0; c < 4; ++c) {
      double before = 0, after = 0;
      for (std::int64_t y = 0; y < in.height; ++y)
        for (std::int64_t x = 0; x < in.width; ++x) before += in.at(x, y)[c];
      for (std::size_t i = static_cast<std::size_t>(c); i < out->bytes.size(); i += 4) after += out->bytes[i];
      EXPECT_NEAR(after / double(w * h), before / double(in.width * in.height), 0.5) << w << "x" << h << " c" << c;
    }
  }
}

// A whole frame into one pixel: a divisor of 16.8 million area units, past
// the multiply-and-shift division, with sums that overflow 32 bits.
TEST(ScaleTest, AWholeFrameIntoOnePixelIsItsRoundedMean) {
  constexpr std::int64_t w = 4099, h = 4099;
  Pixels in(w, h);
  const auto value = [](std::int64_t x, int c) -> std::uint8_t {
    return c == 0 ? (x * 37) % 256 : c == 1 ? (x % 2) * 255 : c == 2 ? 200 : 255;
  };
  in.fill([&](auto x, auto, std::uint8_t* p) {
    for (int c = 0; c < 4; ++c) p[c] = value(x, c);
  });
  const auto out = scale(in.view(), 1, 1);
  ASSERT_TRUE(out);
  for (int c = 0; c < 4; ++c) {
    std::int64_t sum = 0;  // every row is the same
    for (std::int64_t x = 0; x < w; ++x) sum += value(x, c);
    EXPECT_EQ(out->bytes[static_cast<std::size_t>(c)], (2 * sum + w) / (2 * w)) << "c" << c;
  }
}

TEST(ScaleTest, MalformedInputIsRefusedAndNothingWritten) {
  const Pixels in = noise(5, 4, 4);
  BGRAView shortByOne = in.view();
  shortByOne.size -= 1;
  BGRAView narrowStride = in.view();
  narrowStride.stride = 5 * 4 - 1;
  BGRAView empty = in.view();
  empty.height = 0;
  BGRAView noData = in.view();
  noData.data = nullptr;
  BGRAView huge = in.view();
  huge.stride = std::numeric_limits<std::int64_t>::max() / 2;
  for (const BGRAView& bad : {shortByOne, narrowStride, empty, noData, huge}) {
    EXPECT_FALSE(bad.valid());
    std::vector<std::uint8_t> out(2 * 2 * 4, 0xAB);
    EXPECT_FALSE(scaleInto(bad, 2, 2, out));
    EXPECT_TRUE(std::ranges::all_of(out, [](auto b) { return b == 0xAB; }));
  }
  std::vector<std::uint8_t> wrong(2 * 2 * 4 - 1);
  EXPECT_FALSE(scaleInto(in.view(), 2, 2, wrong));
  EXPECT_FALSE(scale(in.view(), 0, 2));
  EXPECT_FALSE(scale(in.view(), 2, -1));
  EXPECT_TRUE(in.view().valid());
  EXPECT_FALSE(in.view().isPacked());
  EXPECT_TRUE(noise(5, 4).view().isPacked());
}

TEST(DownscaleTest, Sizes) {
  struct Case {
    std::int64_t w, h;
    ImageSize want;
  } cases[] = {
      {1920, 1080, {1600, 900}},
      {1080, 1920, {900, 1600}},
      {3840, 2160, {1600, 900}},
      {1601, 1, {1600, 2}},
      {1601, 1601, {1600, 1600}},
      {3201, 1601, {1600, 800}},
      {1920, 1200, {1600, 1000}},
      {1700, 3, {1600, 2}},
      // Within 1,600: as it is, odd sides too.
      {1600, 1600, {1600, 1600}},
      {801, 601, {801, 601}},
      {1, 1, {1, 1}},
      {1600, 3, {1600, 3}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(downscaledSize(k.w, k.h), k.want) << k.w << "x" << k.h;
    EXPECT_EQ(downscaleNeeded(k.w, k.h), k.w > 1600 || k.h > 1600) << k.w << "x" << k.h;
  }
  struct Even {
    double value;
    std::int64_t want;
  } evens[] = {{0, 2}, {-3, 2}, {1.99, 2}, {2.5, 2}, {3.9, 2}, {4, 4}, {801.7, 800}, {1599.99, 1598}, {NAN, 2}};
  for (const auto& e : evens) EXPECT_EQ(evenSide(e.value), e.want) << e.value;
}

TEST(DownscaleTest, AWideFrameWithPaddedRowsComesDownPacked) {
  Pixels in = Pixels(1920, 1080, 64).fill([](auto x, auto, std::uint8_t* p) {
    x < 960 ? solid(p, 255, 0, 0, 255) : solid(p, 0, 0, 255, 255);
  });
  const auto out = downscale(in.view());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 1600);
  EXPECT_EQ(out->height, 900);
  EXPECT_TRUE(out->view().isPacked());
  // Left half blue, right half red, the seam at 800.
  const auto px = [&](std::int64_t x, std::int64_t y) { return out->bytes.data() + (y * 1600 + x) * 4; };
  EXPECT_EQ(px(0, 0)[0], 255);
  EXPECT_EQ(px(799, 899)[0], 255);
  EXPECT_EQ(px(800, 0)[2], 255);
  EXPECT_EQ(px(1599, 899)[2], 255);

  const Pixels within = noise(801, 601, 4);
  const auto same = downscale(within.view());
  ASSERT_TRUE(same);
  ASSERT_EQ(same->width, 801);
  for (std::int64_t y = 0; y < 601; y += 100)
    EXPECT_TRUE(std::equal(within.at(0, y), within.at(0, y) + 801 * 4, same->bytes.data() + y * 801 * 4));
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
};

Decoded decodeJPEG(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h.get(), jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) != 0) return {};
  d.bgrx.resize(static_cast<std::size_t>(d.width * d.height * 4));
  if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), d.bgrx.data(), d.width, 0, d.height, TJPF_BGRX, 0) != 0)
    return {};
  return d;
}

TEST(JPEGTest, QualityIsTheFactorTimesAHundredRounded) {
  const Pixels in = noise(48, 32, 8, 3);
  struct Case {
    double factor;
    int quality;
  } cases[] = {{0.7, 70}, {0.55, 55}, {0.3, 30}, {0.2, 20}, {0.555, 56}, {0.004, 1}, {1.5, 100}};
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitCompress(), tjDestroy);
  for (const auto& k : cases) {
    const auto ours = encodeJPEG(in.view(), k.factor);
    ASSERT_TRUE(ours) << k.factor;
    unsigned char* ref = nullptr;
    unsigned long length = 0;
    ASSERT_EQ(tjCompress2(h.get(), in.bytes.data(), 48, static_cast<int>(in.stride), 32, TJPF_BGRX, &ref, &length,
                          TJSAMP_420, k.quality, 0),
              0);
    EXPECT_EQ(*ours, std::vector<std::uint8_t>(ref, ref + length)) << k.factor;
    tjFree(ref);
  }
  EXPECT_FALSE(encodeJPEG(in.view(), NAN));
  BGRAView bad = in.view();
  bad.size -= 1;
  EXPECT_FALSE(encodeJPEG(bad, 0.7));
}

TEST(JPEGTest, ThePictureDecodesBackAtItsSize) {
  const Pixels in = Pixels(33, 17, 4).fill(
      [](auto x, auto, std::uint8_t* p) { x < 16 ? solid(p, 240, 20, 20, 255) : solid(p, 20, 200, 30, 255); });
  const auto jpeg = encodeJPEG(in.view(), 0.9);
  ASSERT_TRUE(jpeg);
  const Decoded d = decodeJPEG(*jpeg);
  ASSERT_EQ(d.width, 33);
  ASSERT_EQ(d.height, 17);
  const auto near = [&](int x, int y, int b, int g, int r) {
    const std::uint8_t* p = d.bgrx.data() + (y * 33 + x) * 4;
    return std::abs(p[0] - b) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - r) <= 8;
  };
  EXPECT_TRUE(near(2, 8, 240, 20, 20));
  EXPECT_TRUE(near(30, 8, 20, 200, 30));
}

TEST(PNGTest, PaddedRowsReadBackStraightAlpha) {
  Pixels in = Pixels(3, 2, 12).fill([](auto x, auto y, std::uint8_t* p) {
    const std::uint8_t a = x == 0 ? 255 : x == 1 ? 128 : 0;
    solid(p, static_cast<std::uint8_t>(a / 2), static_cast<std::uint8_t>(a / 4), static_cast<std::uint8_t>(y * 10), a);
  });
  const auto png = encodePNG(in.view());
  ASSERT_TRUE(png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size())) << image.message;
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> read(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr)) << image.message;
  ASSERT_EQ(image.width, 3u);
  ASSERT_EQ(image.height, 2u);
  // Opaque as it was; half alpha divided out; clear becomes zero.
  EXPECT_EQ((std::vector<int>(read.begin(), read.begin() + 12)),
            (std::vector<int>{127, 63, 0, 255, 128, 64, 0, 128, 0, 0, 0, 0}));
  EXPECT_EQ(read[12 + 2], 10);
  BGRAView bad = in.view();
  bad.stride = 11;
  EXPECT_FALSE(encodePNG(bad));
}

}  // namespace
}  // namespace zorvik::screen
