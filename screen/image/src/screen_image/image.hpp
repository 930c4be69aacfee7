#pragma once
// The screen host's image facility: a view of BGRA pixels, the area scaler,
// the downscale step every picture passes before it is encoded or kept, and
// the JPEG and PNG encoders. Pixels are blue, green, red, alpha bytes with
// alpha premultiplied, rows top to bottom. Free functions without shared
// state: any thread may call them at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvik::screen {

// Borrowed BGRA pixels. `stride` is the distance between two rows' starts
// (at least width × 4; more when rows are padded) and `size` the bytes that
// may be read from `data`. Nothing here reads past `size`: the last row
// needs only width × 4 bytes, not a whole stride.
struct BGRAView {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t stride = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // A view of packed rows (stride = width × 4) over `bytes`.
  static BGRAView packed(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> bytes);

  // Width and height at least 1, the stride at least width × 4, and `size`
  // enough for every row, without overflow.
  bool valid() const;
  // Valid and without padding: the size is exactly width × 4 × height.
  bool isPacked() const;
};

// Packed BGRA pixels owned: width × 4 × height bytes.
struct BGRAImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> bytes;

  BGRAView view() const { return BGRAView::packed(width, height, bytes); }
};

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// A side length made even: truncated towards zero, then a value below 2
// becomes 2 and any other is rounded down to an even number.
std::int64_t evenSide(double value);

// Area averaging into exactly width × height pixels, packed: each output
// pixel is the mean of the source area it covers, every source pixel
// weighted by its overlap, rounded once at the end. Integer ratios average
// whole blocks exactly; any other ratio (upscaling too) stays a true area
// mean. Averaging premultiplied pixels keeps them premultiplied.
// `out` must hold exactly width × 4 × height bytes. False, with `out`
// untouched, for an invalid source, a source side over 2^23 pixels, a size
// below 1 or a wrong `out`.
bool scaleInto(const BGRAView& source, std::int64_t width, std::int64_t height, std::span<std::uint8_t> out);
std::optional<BGRAImage> scale(const BGRAView& source, std::int64_t width, std::int64_t height);

// The longest side a picture keeps through the downscale step.
inline constexpr std::int64_t kDownscaleSide = 1600;

// The size the downscale step gives a width × height picture. Over 1,600
// pixels on the longer side: both sides times 1,600 / that side, each made
// even by evenSide (1,920 × 1,080 gives 1,600 × 900; 1,601 × 1 gives
// 1,600 × 2). Within 1,600 on both sides: the size as it is, odd sides
// included, since only a picture the step scales is made even (JPEG
// encoding and the kept captures take any side from 1 to 1,600; frames for
// the agent come sized even by the stream). Sizes below 1 count as 1.
ImageSize downscaledSize(std::int64_t width, std::int64_t height);
// Whether the step changes a picture of this size.
bool downscaleNeeded(std::int64_t width, std::int64_t height);
// The step: the picture at downscaledSize, packed (a copy when its size
// stays; padded rows are packed). None for an invalid view.
std::optional<BGRAImage> downscale(const BGRAView& source);

// JPEG through TurboJPEG at quality round(factor × 100), clamped to 1 to
// 100, 4:2:0 chroma; alpha is dropped (premultiplied colours are the
// picture over black). None for an invalid view or an encoder failure.
// Each calling thread keeps one compressor and an output buffer of the
// worst case of the largest picture it encoded, until it ends.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const BGRAView& picture, double factor);

// PNG through libpng with default settings, straight alpha (premultiplied
// colours divided out again; opaque pixels stay as they are). None for an
// invalid view or an encoder failure.
std::optional<std::string> encodePNG(const BGRAView& picture);

}  // namespace zorvik::screen
