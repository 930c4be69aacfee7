#include "screen_image/image.hpp"

#include <algorithm>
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
// pixel add up to `from`.
struct Axis {
  std::vector<std::int64_t> first;     // per output pixel: its first source pixel
  std::vector<std::int64_t> count;     // per output pixel: how many source pixels it meets
  std::vector<std::uint32_t> weights;  // per output pixel, `count` overlaps in a row
  std::vector<std::size_t> offset;     // per output pixel: where its overlaps start in `weights`
  std::uint64_t total = 0;             // the overlaps' sum for every output pixel
};

Axis makeAxis(std::int64_t from, std::int64_t to) {
  const std::int64_t g = std::gcd(from, to);
  const std::int64_t unitFrom = from / g;  // an output pixel's length
  const std::int64_t unitTo = to / g;      // a source pixel's length
  Axis axis;
  axis.total = static_cast<std::uint64_t>(unitFrom);
  axis.first.resize(static_cast<std::size_t>(to));
  axis.count.resize(static_cast<std::size_t>(to));
  axis.offset.resize(static_cast<std::size_t>(to));
  for (std::int64_t x = 0; x < to; ++x) {
    const std::int64_t begin = x * unitFrom;
    const std::int64_t end = begin + unitFrom;
    const std::int64_t i0 = begin / unitTo;
    const std::int64_t i1 = std::min((end + unitTo - 1) / unitTo, from);  // one past the last
    axis.first[static_cast<std::size_t>(x)] = i0;
    axis.count[static_cast<std::size_t>(x)] = i1 - i0;
    axis.offset[static_cast<std::size_t>(x)] = axis.weights.size();
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::int64_t lo = std::max(begin, i * unitTo);
      const std::int64_t hi = std::min(end, (i + 1) * unitTo);
      axis.weights.push_back(static_cast<std::uint32_t>(hi - lo));
    }
  }
  return axis;
}

// Exact rounded division of sums by one fixed divisor: the quotient from a
// floating-point reciprocal, corrected by at most one either way.
class Divider {
 public:
  explicit Divider(std::uint64_t divisor)
      : d_(divisor), half_(divisor / 2), inverse_(1.0 / static_cast<double>(divisor)) {}
  std::uint8_t rounded(std::uint64_t sum) const {
    const std::uint64_t x = sum + half_;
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

void areaScale(const BGRAView& source, std::int64_t width, std::int64_t height, std::span<std::uint8_t> out) {
  const Axis xs = makeAxis(source.width, width);
  const Axis ys = makeAxis(source.height, height);
  const Divider divider(xs.total * ys.total);
  const auto stride = static_cast<std::size_t>(source.stride);
  const auto outRow = static_cast<std::size_t>(width) * 4;
  // One source row summed along x, per output column and channel; the
  // last one made is kept, since neighbouring output rows share a row.
  std::vector<std::uint32_t> rowSums(outRow);
  std::int64_t rowSummed = -1;
  std::vector<std::uint64_t> sums(outRow);
  for (std::int64_t y = 0; y < height; ++y) {
    std::ranges::fill(sums, 0);
    const auto yi = static_cast<std::size_t>(y);
    for (std::int64_t k = 0; k < ys.count[yi]; ++k) {
      const std::int64_t sy = ys.first[yi] + k;
      const std::uint64_t wy = ys.weights[ys.offset[yi] + static_cast<std::size_t>(k)];
      if (sy != rowSummed) {
        const std::uint8_t* row = source.data + static_cast<std::size_t>(sy) * stride;
        for (std::int64_t x = 0; x < width; ++x) {
          const auto xi = static_cast<std::size_t>(x);
          const std::uint8_t* p = row + static_cast<std::size_t>(xs.first[xi]) * 4;
          const std::uint32_t* w = xs.weights.data() + xs.offset[xi];
          std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
          for (std::int64_t i = 0; i < xs.count[xi]; ++i, p += 4) {
            s0 += w[i] * p[0];
            s1 += w[i] * p[1];
            s2 += w[i] * p[2];
            s3 += w[i] * p[3];
          }
          std::uint32_t* r = rowSums.data() + xi * 4;
          r[0] = s0;
          r[1] = s1;
          r[2] = s2;
          r[3] = s3;
        }
        rowSummed = sy;
      }
      for (std::size_t i = 0; i < outRow; ++i) sums[i] += wy * rowSums[i];
    }
    std::uint8_t* o = out.data() + yi * outRow;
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
