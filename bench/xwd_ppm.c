/* The peer's converter in screen_picture.sh: cjpeg reads no XWD, so this
 * turns the ZPixmap of `xwd -root` (24 or 32 bits a pixel, either byte
 * order) on standard input into a binary PPM on standard output, with as
 * little work as a converter can do. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int shift_of(uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

int main(void) {
  unsigned char h[100];
  if (fread(h, 1, 100, stdin) != 100) return 1;
  const uint32_t header = be32(h), format = be32(h + 8), width = be32(h + 16), height = be32(h + 20);
  const uint32_t order = be32(h + 28), bpp = be32(h + 44), line = be32(h + 48);
  const uint32_t rmask = be32(h + 60), gmask = be32(h + 64), bmask = be32(h + 68), ncolors = be32(h + 76);
  if (format != 2 || (bpp != 32 && bpp != 24) || header < 100) return 1;
  /* The window name after the header, then the colour map. */
  for (uint64_t skip = (uint64_t)(header - 100) + (uint64_t)ncolors * 12; skip; --skip)
    if (getchar() == EOF) return 1;
  unsigned char* row = malloc(line);
  unsigned char* out = malloc((size_t)width * 3);
  if (!row || !out) return 1;
  const int rs = shift_of(rmask), gs = shift_of(gmask), bs = shift_of(bmask), bytes = (int)bpp / 8;
  printf("P6\n%u %u\n255\n", width, height);
  for (uint32_t y = 0; y < height; ++y) {
    if (fread(row, 1, line, stdin) != line) return 1;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + (size_t)x * bytes;
      uint32_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= (uint32_t)p[order ? i : bytes - 1 - i] << (8 * (bytes - 1 - i));
      out[x * 3] = (unsigned char)((v & rmask) >> rs);
      out[x * 3 + 1] = (unsigned char)((v & gmask) >> gs);
      out[x * 3 + 2] = (unsigned char)((v & bmask) >> bs);
    }
    if (fwrite(out, 1, (size_t)width * 3, stdout) != (size_t)width * 3) return 1;
  }
  free(row);
  free(out);
  return 0;
}
