#include "screen_image/image.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace zorvik::screen {

namespace {

// Pixel counts past this are refused before any product of them can
// overflow: 2^31 pixels a side is far beyond any screen.
constexpr std::int64_t kMaxSide = std::int64_t{1} << 31;

// One axis of the area scaler. In units where a source pixel is `to` long
// and an output pixel `from` long (both reduced by their greatest common
// divisor), output pixel x covers [x × from, (x + 1) × from); each source
// pixel it meets is listed with its overlap. The overlaps of one output
// pixel add up to `from`. Every output pixel gets the same number of taps,
// those past its own with weight 0 on its first source pixel, so that the
// inner loops have a fixed length.
struct Axis {
  std::size_t taps = 0;                // per output pixel
  std::vector<std::uint32_t> index;    // source pixels, `taps` per output pixel
  std::vector<std::uint32_t> weights;  // their overlaps, `taps` per output pixel
  std::vector<std::uint32_t> count;    // per output pixel: the taps that carry weight
  std::uint64_t total = 0;             // the overlaps' sum for every output pixel
};

Axis makeAxis(std::int64_t from, std::int64_t to) {
  const std::int64_t g = std::gcd(from, to);
  const std::int64_t unitFrom = from / g;  // an output pixel's length
  const std::int64_t unitTo = to / g;      // a source pixel's length
  Axis axis;
  axis.total = static_cast<std::uint64_t>(unitFrom);
  const auto range = [&](std::int64_t x) {
    const std::int64_t begin = x * unitFrom;
    // One past the last source pixel met; never past the source.
    return std::pair{begin / unitTo, std::min((begin + unitFrom + unitTo - 1) / unitTo, from)};
  };
  for (std::int64_t x = 0; x < to; ++x) {
    const auto [i0, i1] = range(x);
    axis.taps = std::max(axis.taps, static_cast<std::size_t>(i1 - i0));
  }
  axis.index.assign(static_cast<std::size_t>(to) * axis.taps, 0);
  axis.weights.assign(static_cast<std::size_t>(to) * axis.taps, 0);
  axis.count.resize(static_cast<std::size_t>(to));
  for (std::int64_t x = 0; x < to; ++x) {
    const auto [i0, i1] = range(x);
    const std::int64_t begin = x * unitFrom;
    const std::size_t at = static_cast<std::size_t>(x) * axis.taps;
    axis.count[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(i1 - i0);
    for (std::size_t t = 0; t < axis.taps; ++t) {
      const std::int64_t i = i0 + static_cast<std::int64_t>(t);
      axis.index[at + t] = static_cast<std::uint32_t>(i < i1 ? i : i0);
      if (i < i1)
        axis.weights[at + t] =
            static_cast<std::uint32_t>(std::min(begin + unitFrom, (i + 1) * unitTo) - std::max(begin, i * unitTo));
    }
  }
  return axis;
}

// Exact rounded division of sums by one fixed divisor. With sums below 2^b
// and s = b + ceil(log2 divisor), m = ceil(2^s / divisor) gives
// floor(x / divisor) = (x × m) >> s for every x below 2^b; divisors up to
// about 2^23 keep x × m within 64 bits. Larger ones take a floating-point
// quotient, corrected by one either way.
class Divider {
 public:
  explicit Divider(std::uint64_t divisor)
      : d_(divisor), half_(divisor / 2), inverse_(1.0 / static_cast<double>(divisor)) {
    const int bits = std::bit_width(divisor * 255 + divisor / 2);
    const int log = std::bit_width(divisor - 1);  // ceil(log2 divisor)
    // x × m stays below 2^(shift + 9): x is at most 256 divisors.
    if (bits + log + 9 <= 64) {
      shift_ = bits + log;
      multiplier_ = ((std::uint64_t{1} << shift_) + divisor - 1) / divisor;
    }
  }
  std::uint64_t half() const { return half_; }
  std::uint64_t divisor() const { return d_; }
  std::uint8_t rounded(std::uint64_t sum) const { return quotient(sum + half_); }
  // floor(x / divisor) for x = a sum plus half the divisor.
  std::uint8_t quotient(std::uint64_t x) const {
    if (multiplier_ != 0) return static_cast<std::uint8_t>((x * multiplier_) >> shift_);
    auto q = static_cast<std::uint64_t>(static_cast<double>(x) * inverse_);
    if (q * d_ > x)
      --q;
    else if ((q + 1) * d_ <= x)
      ++q;
    return static_cast<std::uint8_t>(q > 255 ? 255 : q);
  }

 private:
  std::uint64_t d_;
  std::uint64_t half_;
  double inverse_;
  std::uint64_t multiplier_ = 0;
  int shift_ = 0;
};

void copyRows(const BGRAView& source, std::span<std::uint8_t> out) {
  const auto row = static_cast<std::size_t>(source.width) * 4;
  for (std::int64_t y = 0; y < source.height; ++y)
    std::memcpy(out.data() + static_cast<std::size_t>(y) * row,
                source.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(source.stride), row);
}

// Halving both sides: each output pixel is the mean of a 2 × 2 block.
void halve(const BGRAView& source, std::int64_t width, std::int64_t height, std::span<std::uint8_t> out) {
  const auto stride = static_cast<std::size_t>(source.stride);
  std::uint8_t* o = out.data();
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* a = source.data + static_cast<std::size_t>(2 * y) * stride;
    const std::uint8_t* b = a + stride;
    for (std::int64_t x = 0; x < width; ++x, a += 8, b += 8, o += 4)
      for (int c = 0; c < 4; ++c)
        o[c] = static_cast<std::uint8_t>((unsigned{a[c]} + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
  }
}

// The area scaler, each output row in two steps: its source rows summed
// per channel into columns (a plain loop over bytes the compiler
// vectorises), then those columns summed along x and divided. A column
// channel is a Lane wide, the narrowest that holds every sum with half the
// divisor added (divisor × 255 + divisor / 2): 16 bits up to a divisor of
// 256, the common ratios; 32 bits up to 2^24; 64 bits beyond. The channels
// of a pixel are summed along x together, as many to a 64-bit word as it
// holds, so that one multiply serves them all (no lane carries into the
// next, each holding its own sum).
template <typename Lane, std::size_t Taps>
void areaScaleColumns(const BGRAView& source, const Axis& xs, const Axis& ys, const Divider& shared,
                      std::span<std::uint8_t> out) {
  constexpr std::size_t perWord = 8 / sizeof(Lane);
  constexpr std::size_t words = 4 / perWord;
  constexpr int laneBits = 8 * sizeof(Lane);
  constexpr std::uint64_t laneMask = laneBits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (laneBits % 64)) - 1;
  const std::size_t taps = Taps ? Taps : xs.taps;
  // Held here: stores through `o` may alias anything, so fields would be
  // read again for every byte.
  const Divider divider = shared;
  std::uint64_t start = 0;
  for (std::size_t l = 0; l < perWord; ++l) start |= divider.half() << (l * laneBits % 64);
  // For 16-bit lanes the shift can be a constant 24: with every sum below
  // 2^16 and a divisor of at most 2^8, m / 2^24 = ceil(2^24 / divisor) /
  // 2^24 exceeds the reciprocal by less than 2^-24, so a quotient gains
  // less than 2^-8, at most 1 / divisor, which carries no sum past the
  // next whole number.
  constexpr int shift16 = 24;
  const std::uint64_t m16 = ((std::uint64_t{1} << shift16) + divider.divisor() - 1) / divider.divisor();

  const auto stride = static_cast<std::size_t>(source.stride);
  const std::size_t n = static_cast<std::size_t>(source.width) * 4;
  const std::size_t w = xs.count.size();
  std::vector<Lane> column(n);
  for (std::size_t y = 0; y < ys.count.size(); ++y) {
    for (std::size_t k = 0; k < ys.count[y]; ++k) {
      const std::uint8_t* row = source.data + std::size_t{ys.index[y * ys.taps + k]} * stride;
      const auto wy = static_cast<Lane>(ys.weights[y * ys.taps + k]);
      Lane* c = column.data();
      if (k == 0) {
        for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<Lane>(wy * row[i]);
      } else {
        for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<Lane>(c[i] + wy * row[i]);
      }
    }
    const std::uint32_t* index = xs.index.data();
    const std::uint32_t* weight = xs.weights.data();
    std::uint8_t* o = out.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x, index += taps, weight += taps, o += 4) {
      std::uint32_t pixel = 0;
      for (std::size_t word = 0; word < words; ++word) {
        std::uint64_t v = start;
        for (std::size_t t = 0; t < taps; ++t) {
          std::uint64_t lanes;
          std::memcpy(&lanes, column.data() + std::size_t{index[t]} * 4 + word * perWord, 8);
          v += weight[t] * lanes;
        }
        for (std::size_t l = 0; l < perWord; ++l) {
          const std::uint64_t sum = (v >> (l * laneBits % 64)) & laneMask;
          const std::uint32_t q =
              sizeof(Lane) == 2 ? static_cast<std::uint32_t>((sum * m16) >> shift16) : divider.quotient(sum);
          pixel |= q << (8 * (word * perWord + l));
        }
      }
      std::memcpy(o, &pixel, 4);
    }
  }
}

template <typename Lane>
void areaScaleColumns(const BGRAView& source, const Axis& xs, const Axis& ys, const Divider& divider,
                      std::span<std::uint8_t> out) {
  switch (xs.taps) {
    case 1:
      return areaScaleColumns<Lane, 1>(source, xs, ys, divider, out);
    case 2:
      return areaScaleColumns<Lane, 2>(source, xs, ys, divider, out);
    case 3:
      return areaScaleColumns<Lane, 3>(source, xs, ys, divider, out);
    default:
      return areaScaleColumns<Lane, 0>(source, xs, ys, divider, out);
  }
}

void areaScale(const BGRAView& source, std::int64_t width, std::int64_t height, std::span<std::uint8_t> out) {
  const Axis xs = makeAxis(source.width, width);
  const Axis ys = makeAxis(source.height, height);
  const std::uint64_t divisor = xs.total * ys.total;
  const Divider divider(divisor);
  // The lanes of a word are read in memory order: channel c of a pixel in
  // the word's c-th lane from the bottom on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  if (divisor <= 256)
    areaScaleColumns<std::uint16_t>(source, xs, ys, divider, out);
  else if (divisor <= (std::uint64_t{1} << 24))
    areaScaleColumns<std::uint32_t>(source, xs, ys, divider, out);
  else
    areaScaleColumns<std::uint64_t>(source, xs, ys, divider, out);
}

}  // namespace

BGRAView BGRAView::packed(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> bytes) {
  return BGRAView{width, height, width * 4, bytes.data(), bytes.size()};
}

bool BGRAView::valid() const {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || data == nullptr) return false;
  if (stride < width * 4) return false;
  // (height - 1) × stride + width × 4 bytes, checked against the size
  // without overflowing.
  const auto rows = static_cast<std::uint64_t>(height - 1);
  const auto step = static_cast<std::uint64_t>(stride);
  if (rows != 0 && step > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(width) * 4) / rows)
    return false;
  return rows * step + static_cast<std::uint64_t>(width) * 4 <= size;
}

bool BGRAView::isPacked() const {
  return valid() && stride == width * 4 && size == static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
}

std::int64_t evenSide(double value) {
  if (!(value >= 2)) return 2;  // NaN too
  if (value >= 9.0e18) return std::int64_t{1} << 62;
  const auto whole = static_cast<std::int64_t>(value);
  return whole - whole % 2;
}

bool scaleInto(const BGRAView& source, std::int64_t width, std::int64_t height, std::span<std::uint8_t> out) {
  if (!source.valid() || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  if (out.size() != static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height)) return false;
  // The sums along x must stay within 32 bits: a source pixel's overlap is
  // at most the reduced output length, up to the source width.
  if (source.width > (std::int64_t{1} << 23) || source.height > (std::int64_t{1} << 23)) return false;
  if (width == source.width && height == source.height)
    copyRows(source, out);
  else if (width * 2 == source.width && height * 2 == source.height)
    halve(source, width, height, out);
  else
    areaScale(source, width, height, out);
  return true;
}

std::optional<BGRAImage> scale(const BGRAView& source, std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  BGRAImage image{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height))};
  if (!scaleInto(source, width, height, image.bytes)) return std::nullopt;
  return image;
}

ImageSize downscaledSize(std::int64_t width, std::int64_t height) {
  width = std::max<std::int64_t>(width, 1);
  height = std::max<std::int64_t>(height, 1);
  const std::int64_t longer = std::max(width, height);
  if (longer <= kDownscaleSide) return {width, height};
  const double f = static_cast<double>(kDownscaleSide) / static_cast<double>(longer);
  // The longer side lands on 1,600 exactly, whatever the rounding of f.
  const auto side = [&](std::int64_t v) {
    return v == longer ? kDownscaleSide : std::min(kDownscaleSide, evenSide(static_cast<double>(v) * f));
  };
  return {side(width), side(height)};
}

bool downscaleNeeded(std::int64_t width, std::int64_t height) {
  return downscaledSize(width, height) !=
         ImageSize{std::max<std::int64_t>(width, 1), std::max<std::int64_t>(height, 1)};
}

std::optional<BGRAImage> downscale(const BGRAView& source) {
  if (!source.valid()) return std::nullopt;
  const ImageSize size = downscaledSize(source.width, source.height);
  return scale(source, size.width, size.height);
}

}  // namespace zorvik::screen
