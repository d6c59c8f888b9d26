/* The readers of a fixed layout, three colour planes or one grey plane whatever the file holds, built on the
 * general reader; and the module's version tag. */
#include "io_png.h"
#include "png_read.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char io_png_tag[] = "using io_png 0.20110608";

const char *io_png_info(void) { return io_png_tag; }

/* Three planes from a decoded buffer of nc (1 or 3) planes; a single plane is copied to the other two. */
static void *widen_to_rgb(void *buf, size_t nx, size_t ny, size_t nc, io_png_sample type) {
  if (nc == 3) return buf;
  const size_t size = io_png_sample_size(type);
  size_t plane, plane_bytes, bytes;
  if (!io_png_mul_size(nx, ny, &plane) || !io_png_mul_size(plane, size, &plane_bytes) ||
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

unsigned char *io_png_read_u8_rgb(const char *path, size_t *nx, size_t *ny) {
  size_t nc;
  unsigned char *buf = io_png_read_planes(path, nx, ny, &nc, IO_PNG_READ_STRIP_ALPHA, IO_PNG_U8);
  return buf == NULL ? NULL : widen_to_rgb(buf, *nx, *ny, nc, IO_PNG_U8);
}

float *io_png_read_f32_rgb(const char *path, size_t *nx, size_t *ny) {
  size_t nc;
  float *buf = io_png_read_planes(path, nx, ny, &nc, IO_PNG_READ_STRIP_ALPHA, IO_PNG_F32);
  return buf == NULL ? NULL : widen_to_rgb(buf, *nx, *ny, nc, IO_PNG_F32);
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

unsigned char *io_png_read_u8_gray(const char *path, size_t *nx, size_t *ny) {
  size_t nc;
  unsigned char *buf = io_png_read_planes(path, nx, ny, &nc, IO_PNG_READ_STRIP_ALPHA, IO_PNG_U8);
  if (buf == NULL || nc == 1) return buf;
  /* The decoded buffer holds 3 planes, so their product was already checked. */
  const size_t n = *nx * *ny;
  const unsigned char *g = buf + n, *b = buf + 2 * n;
  /* BT.709 weights in 15-bit fixed point; they sum to 2^15, so the truncated result stays within 0..255. */
  for (size_t i = 0; i < n; i++)
    buf[i] = (unsigned char)((UINT32_C(6969) * buf[i] + UINT32_C(23434) * g[i] + UINT32_C(2365) * b[i]) >> 15);
  return keep_first_plane(buf, n);
}

float *io_png_read_f32_gray(const char *path, size_t *nx, size_t *ny) {
  size_t nc;
  float *buf = io_png_read_planes(path, nx, ny, &nc, IO_PNG_READ_STRIP_ALPHA, IO_PNG_F32);
  if (buf == NULL || nc == 1) return buf;
  const size_t n = *nx * *ny;
  const float *g = buf + n, *b = buf + 2 * n;
  /* Deliberately in double, red and green summed first, then one rounding to float. */
  for (size_t i = 0; i < n; i++)
    buf[i] = (float)(((double)buf[i] * 0.212671 + (double)g[i] * 0.71516) + (double)b[i] * 0.072169);
  return keep_first_plane(buf, n * sizeof(float));
}
