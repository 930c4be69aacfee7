#include <png.h>

#include <algorithm>

#include "screen_image/image.hpp"

namespace zorvik::screen {

namespace {

// PNG holds straight alpha: the premultiplied colours are divided out again
// (opaque pixels, every screen capture's, stay as they are). Rows come out
// packed.
std::vector<std::uint8_t> straightAlpha(const BGRAView& picture) {
  const auto row = static_cast<std::size_t>(picture.width) * 4;
  std::vector<std::uint8_t> out(row * static_cast<std::size_t>(picture.height));
  for (std::int64_t y = 0; y < picture.height; ++y)
    std::copy_n(picture.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.stride), row,
                out.data() + static_cast<std::size_t>(y) * row);
  for (std::size_t p = 0; p + 3 < out.size(); p += 4) {
    const unsigned a = out[p + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c)
      out[p + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[p + c] * 255u + a / 2) / a));
  }
  return out;
}

}  // namespace

// libpng's simplified writer: it keeps its error handling to itself, so no
// long jump crosses these frames.
std::optional<std::string> encodePNG(const BGRAView& picture) {
  if (!picture.valid() || picture.width > 0x7fffffff || picture.height > 0x7fffffff) return std::nullopt;
  const std::vector<std::uint8_t> pixels = straightAlpha(picture);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string png(size, '\0');
  const int ok = png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr);
  png_image_free(&image);
  if (!ok || size == 0 || size > png.size()) return std::nullopt;
  png.resize(size);
  return png;
}

}  // namespace zorvik::screen
