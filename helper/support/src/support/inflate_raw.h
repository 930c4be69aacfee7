#pragma once
// Raw deflate decoding for the app archive reader, callable from C.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inflates `inputLength` bytes of one raw deflate stream (no zlib or gzip
// header) at `input` into `output`, which holds `capacity` bytes, in one
// step. `*produced` receives the count written, also after a failure.
// Returns 0 when the stream ended within the input and its output fit,
// otherwise -1; bytes after the stream's end are ignored. A negative length
// or a null `produced` returns -1 without reading anything.
int lumbra_inflate_raw(const uint8_t* input, int32_t inputLength, uint8_t* output, int32_t capacity, int32_t* produced);

#ifdef __cplusplus
}
#endif
