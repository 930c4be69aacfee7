#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "screen_image/image.hpp"

namespace zorvik::screen {

namespace {

struct HandleFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct BufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const BGRAView& picture, double factor) {
  if (!picture.valid() || !std::isfinite(factor)) return std::nullopt;
  // TurboJPEG takes its sizes and pitch as int.
  if (picture.width > 65535 || picture.height > 65535 || picture.stride > 0x7fffffff) return std::nullopt;
  const int quality = static_cast<int>(std::clamp(std::lround(factor * 100), 1L, 100L));
  std::unique_ptr<void, HandleFree> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long length = 0;
  // TurboJPEG only reads through its source pointer.
  const int failed =
      tjCompress2(handle.get(), picture.data, static_cast<int>(picture.width), static_cast<int>(picture.stride),
                  static_cast<int>(picture.height), TJPF_BGRX, &out, &length, TJSAMP_420, quality, 0);
  const std::unique_ptr<unsigned char, BufferFree> owned(out);
  if (failed != 0 || out == nullptr || length == 0) return std::nullopt;
  return std::vector<std::uint8_t>(out, out + length);
}

}  // namespace zorvik::screen
