/* The fixed layouts, three colour planes or one grey plane whatever the file holds. */
#include "png_layout.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void *io_png_widen_to_rgb(void *buf, size_t nx, size_t ny, size_t nc, io_png_held held) {
  if (nc == 3) return buf;
  size_t plane, plane_bytes, bytes;
  if (!io_png_mul_size(nx, ny, &plane) || !io_png_mul_size(plane, io_png_held_size(held), &plane_bytes) ||
      !io_png_mul_size(plane_bytes, 3, &bytes)) {
    free(buf);
    return NULL;
  }
  unsigned char *const rgb = realloc(buf, bytes);
  if (rgb == NULL) {
    free(buf);
    errno = ENOMEM;
    return NULL;
  }
  memcpy(rgb + plane_bytes, rgb, plane_bytes);
  memcpy(rgb + 2 * plane_bytes, rgb, plane_bytes);
  return rgb;
}

/* Shrink a buffer whose first plane now holds the result to that plane alone. */
static void *keep_first_plane(void *buf, size_t plane_bytes) {
  void *const grey = realloc(buf, plane_bytes);
  if (grey == NULL) {
    free(buf);
    errno = ENOMEM;
  }
  return grey;
}

/* BT.709 weights in 15-bit fixed point; they sum to 2^15, so the truncated result stays within the samples' range
 * (65535 * 2^15 fits in 32 bits). */
#define IO_PNG_GREY_FIXED(r, g, b) \
  ((UINT32_C(6969) * (uint32_t)(r) + UINT32_C(23434) * (uint32_t)(g) + UINT32_C(2365) * (uint32_t)(b)) >> 15)

void *io_png_reduce_to_grey(void *buf, size_t nx, size_t ny, size_t nc, io_png_held held) {
  if (nc == 1) return buf;
  /* The decoded buffer holds 3 planes, so their product was already checked. */
  const size_t n = nx * ny;
  switch (held) {
    case IO_PNG_HELD_U8: {
      unsigned char *const r = buf;
      const unsigned char *g = r + n, *b = r + 2 * n;
      for (size_t i = 0; i < n; i++) r[i] = (unsigned char)IO_PNG_GREY_FIXED(r[i], g[i], b[i]);
      break;
    }
    case IO_PNG_HELD_U16: {
      uint16_t *const r = buf;
      const uint16_t *g = r + n, *b = r + 2 * n;
      for (size_t i = 0; i < n; i++) r[i] = (uint16_t)IO_PNG_GREY_FIXED(r[i], g[i], b[i]);
      break;
    }
    case IO_PNG_HELD_F32: {
      float *const r = buf;
      const float *g = r + n, *b = r + 2 * n;
      /* Deliberately in double, red and green summed first, then one rounding to float. */
      for (size_t i = 0; i < n; i++)
        r[i] = (float)(((double)r[i] * 0.212671 + (double)g[i] * 0.71516) + (double)b[i] * 0.072169);
      break;
    }
  }
  return keep_first_plane(buf, n * io_png_held_size(held));
}
