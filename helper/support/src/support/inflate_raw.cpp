#include "support/inflate_raw.h"

#include <zlib.h>

extern "C" __attribute__((visibility("default"))) int lumbra_inflate_raw(const uint8_t* input, int32_t inputLength,
                                                                         uint8_t* output, int32_t capacity,
                                                                         int32_t* produced) {
  if (inputLength < 0 || capacity < 0 || produced == nullptr) return -1;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return -1;
  // zlib refuses a null buffer even when it is empty.
  static Bytef none[1];
  stream.next_in = inputLength > 0 ? const_cast<Bytef*>(input) : none;
  stream.avail_in = static_cast<uInt>(inputLength);
  stream.next_out = capacity > 0 ? output : none;
  stream.avail_out = static_cast<uInt>(capacity);
  const int result = inflate(&stream, Z_FINISH);
  *produced = static_cast<int32_t>(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? 0 : -1;
}
