/* How io_png's planar buffers store their samples, and the size arithmetic that guards their allocation.
 * Internal to io_png, not installed. */
#ifndef PNG_SAMPLES_H
#define PNG_SAMPLES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How the samples of a planar buffer are stored, and at what bit depth the writers store them: 8-bit samples and
 * floats on 0..255 at 8 bits; 16-bit samples, and floats on 0..255 taken times 257 (IO_PNG_F32_16), at 16 bits.
 * The readers use IO_PNG_U8, IO_PNG_U16 and IO_PNG_F32. */
typedef enum { IO_PNG_U8, IO_PNG_F32, IO_PNG_U16, IO_PNG_F32_16 } io_png_sample;

static inline size_t io_png_sample_size(io_png_sample type) {
  switch (type) {
    case IO_PNG_U8:
      return sizeof(unsigned char);
    case IO_PNG_U16:
      return sizeof(uint16_t);
    default:
      return sizeof(float);
  }
}

/* The bit depth of a written file's samples. */
static inline int io_png_sample_bits(io_png_sample type) {
  return type == IO_PNG_U16 || type == IO_PNG_F32_16 ? 16 : 8;
}

/* *out = a * b, or 0 when the product does not fit in size_t. */
static inline int io_png_mul_size(size_t a, size_t b, size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return 0;
  *out = a * b;
  return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* PNG_SAMPLES_H */
