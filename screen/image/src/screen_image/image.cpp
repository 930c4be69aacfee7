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

// The four 16-bit channel sums of one column, as one word (channel c in
// bits 16c to 16c + 15 on this little-endian layout).
inline std::uint64_t lanesAt(const std::uint16_t* column) {
  std::uint64_t v;
  std::memcpy(&v, column, 8);
  return v;
}

// One output row summed along x from the row's column sums, and divided.
template <std::size_t Taps>
void finishRowLanes(const std::uint16_t* column, const Axis& xs, const Divider& divider, std::uint8_t* o) {
  const std::size_t taps = Taps ? Taps : xs.taps;
  const std::uint64_t start = divider.half() * 0x0001000100010001u;
  // With every sum below 2^16 and a divisor of at most 2^8, the shift can
  // be a constant 24: m / 2^24 = ceil(2^24 / divisor) / 2^24 exceeds the
  // reciprocal by less than 2^-24, so a quotient gains less than 2^-8, at
  // most 1 / divisor, which carries no sum past the next whole number.
  // Held here: stores through `o` may alias anything, so fields would be
  // read again for every byte.
  constexpr int shift = 24;
  const std::uint64_t m = ((std::uint64_t{1} << shift) + divider.divisor() - 1) / divider.divisor();
  const std::uint32_t* index = xs.index.data();
  const std::uint32_t* weight = xs.weights.data();
  for (std::size_t x = 0; x < xs.count.size(); ++x, index += taps, weight += taps, o += 4) {
    std::uint64_t v = start;
    for (std::size_t t = 0; t < taps; ++t) v += weight[t] * lanesAt(column + std::size_t{index[t]} * 4);
    const std::uint32_t pixel = static_cast<std::uint32_t>(((v & 0xffff) * m) >> shift) |
                                static_cast<std::uint32_t>((((v >> 16) & 0xffff) * m) >> shift) << 8 |
                                static_cast<std::uint32_t>((((v >> 32) & 0xffff) * m) >> shift) << 16 |
                                static_cast<std::uint32_t>(((v >> 48) * m) >> shift) << 24;
    std::memcpy(o, &pixel, 4);
  }
}

// The area scaler for the common ratios whose whole weight (the divisor)
// is at most 256: every sum, half the divisor added, then stays within 16
// bits (256 × 255 + 128 < 2^16). Each output row first sums its source
// rows per channel into 16-bit columns (a plain loop over bytes the
// compiler vectorises), then sums those along x with the four channels of
// a pixel in one word, so that one multiply serves four channels.
void areaScaleLanes(const BGRAView& source, const Axis& xs, const Axis& ys, const Divider& divider,
                    std::span<std::uint8_t> out) {
  const auto stride = static_cast<std::size_t>(source.stride);
  const std::size_t n = static_cast<std::size_t>(source.width) * 4;
  const std::size_t w = xs.count.size();
  auto finish = xs.taps == 1   ? &finishRowLanes<1>
                : xs.taps == 2 ? &finishRowLanes<2>
                : xs.taps == 3 ? &finishRowLanes<3>
                               : &finishRowLanes<0>;
  std::vector<std::uint16_t> column(n);
  for (std::size_t y = 0; y < ys.count.size(); ++y) {
    for (std::size_t k = 0; k < ys.count[y]; ++k) {
      const std::uint8_t* row = source.data + std::size_t{ys.index[y * ys.taps + k]} * stride;
      const auto wy = static_cast<std::uint16_t>(ys.weights[y * ys.taps + k]);
      std::uint16_t* c = column.data();
      if (k == 0) {
        for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(wy * row[i]);
      } else {
        for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(c[i] + wy * row[i]);
      }
    }
    finish(column.data(), xs, divider, out.data() + y * w * 4);
  }
}

// The area scaler for any ratio: sums along x in 32 bits per channel, along
// y in 64.
void areaScale(const BGRAView& source, std::int64_t width, std::int64_t height, std::span<std::uint8_t> out) {
  const Axis xs = makeAxis(source.width, width);
  const Axis ys = makeAxis(source.height, height);
  const Divider divider(xs.total * ys.total);
  if (std::endian::native == std::endian::little && xs.total * ys.total <= 256)
    return areaScaleLanes(source, xs, ys, divider, out);
  const auto stride = static_cast<std::size_t>(source.stride);
  const auto outRow = static_cast<std::size_t>(width) * 4;
  // One source row summed along x, per output column and channel; the
  // last one made is kept, since neighbouring output rows share a row.
  std::vector<std::uint32_t> rowSums(outRow);
  std::int64_t rowSummed = -1;
  std::vector<std::uint64_t> sums(outRow);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    std::ranges::fill(sums, 0);
    for (std::size_t k = 0; k < ys.count[y]; ++k) {
      const std::uint32_t sy = ys.index[y * ys.taps + k];
      const std::uint64_t wy = ys.weights[y * ys.taps + k];
      if (sy != rowSummed) {
        const std::uint8_t* row = source.data + std::size_t{sy} * stride;
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
          std::uint32_t sum[4] = {};
          for (std::size_t t = 0; t < xs.taps; ++t) {
            const std::uint8_t* p = row + std::size_t{xs.index[x * xs.taps + t]} * 4;
            const std::uint32_t wt = xs.weights[x * xs.taps + t];
            for (int c = 0; c < 4; ++c) sum[c] += wt * p[c];
          }
          std::copy_n(sum, 4, rowSums.data() + x * 4);
        }
        rowSummed = sy;
      }
      for (std::size_t i = 0; i < outRow; ++i) sums[i] += wy * rowSums[i];
    }
    std::uint8_t* o = out.data() + y * outRow;
    for (std::size_t i = 0; i < outRow; ++i) o[i] = divider.rounded(sums[i]);
  }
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
