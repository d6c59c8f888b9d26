/* The sample kinds of io_png.h as the module handles them, and the size arithmetic that guards the allocation of
 * their buffers. Internal to io_png, not installed. */
#ifndef PNG_SAMPLES_H
#define PNG_SAMPLES_H

#include <stddef.h>
#include <stdint.h>

#include "io_png.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The C type of a buffer's samples. */
typedef enum { IO_PNG_HELD_U8, IO_PNG_HELD_U16, IO_PNG_HELD_F32 } io_png_held;

/* What the module needs to know of a sample kind. A float kind holds values on 0..255; a file of `bits` bits
 * keeps v (8 bits) or v * 257 (16 bits), rounded as png_quantise.h says, and reads back as v or v / 257. An
 * integer kind keeps its samples as they are, and reads an 8-bit file's samples times 257 at 16 bits. */
typedef struct {
  io_png_held held;
  size_t size;          /* bytes of one sample in a buffer */
  unsigned bits;        /* bits of a sample in the file: 8 or 16 */
  io_png_sample stored; /* the integer kind that holds a file's samples as they are */
} io_png_sample_kind;

/* The kind's entry (png_samples.c holds the one table of them), or null for a value outside the enumeration. */
const io_png_sample_kind *io_png_kind(io_png_sample sample);

/* The size of a buffer sample of a C type. */
static inline size_t io_png_held_size(io_png_held held) {
  return held == IO_PNG_HELD_U8 ? sizeof(unsigned char) : held == IO_PNG_HELD_U16 ? sizeof(uint16_t) : sizeof(float);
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
