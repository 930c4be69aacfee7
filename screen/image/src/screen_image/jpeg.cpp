#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "screen_image/image.hpp"

namespace zorvik::screen {

namespace {

// One compressor and its output buffer per thread, kept between calls: a
// ladder of up to 30 encodings would otherwise set up a compressor and map
// a worst-case buffer for each. The buffer holds the worst case of the
// largest picture the thread encoded (only the pages written become
// resident), so TurboJPEG never reallocates it.
struct Compressor {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const BGRAView& picture, double factor) {
  if (!picture.valid() || !std::isfinite(factor)) return std::nullopt;
  // TurboJPEG takes its sizes and pitch as int.
  if (picture.width > 65535 || picture.height > 65535 || picture.stride > 0x7fffffff) return std::nullopt;
  const int quality = static_cast<int>(std::clamp(std::lround(factor * 100), 1L, 100L));
  thread_local Compressor compressor;
  if (!compressor.handle) return std::nullopt;
  const unsigned long worst = tjBufSize(static_cast<int>(picture.width), static_cast<int>(picture.height), TJSAMP_420);
  if (worst == static_cast<unsigned long>(-1)) return std::nullopt;
  if (compressor.capacity < worst) {
    tjFree(compressor.buffer);
    compressor.buffer = tjAlloc(static_cast<int>(std::min<unsigned long>(worst, 0x7fffffff)));
    compressor.capacity = compressor.buffer && worst <= 0x7fffffff ? worst : 0;
    if (compressor.capacity == 0) return std::nullopt;
  }
  unsigned long length = compressor.capacity;
  // TurboJPEG only reads through its source pointer.
  const int failed = tjCompress2(compressor.handle, picture.data, static_cast<int>(picture.width),
                                 static_cast<int>(picture.stride), static_cast<int>(picture.height), TJPF_BGRX,
                                 &compressor.buffer, &length, TJSAMP_420, quality, TJFLAG_NOREALLOC);
  if (failed != 0 || length == 0 || length > compressor.capacity) return std::nullopt;
  return std::vector<std::uint8_t>(compressor.buffer, compressor.buffer + length);
}

}  // namespace zorvik::screen
