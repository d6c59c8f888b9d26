/* Rows to planes: the samples of decoded rows, interleaved as a PNG holds them, spread over the planes of a
 * buffer, converted to the buffer's sample type on the way. */
#include "png_planes.h"

#include <stdint.h>

/* Samples k, k + step, k + 2 step... of a row of one-byte samples (or of the high bytes of two-byte ones) to
 * every out_step-th sample of a plane; constant steps let the compiler vectorise the strided loads. */
static inline void deinterleave_row(const png_byte *in, size_t w, size_t step, size_t k, void *out, size_t out_step,
                                    io_png_held held) {
  if (held == IO_PNG_HELD_F32) {
    float *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = (float)in[x * step + k];
  } else if (held == IO_PNG_HELD_U16) {
    uint16_t *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = (uint16_t)(in[x * step + k] * 257u);
  } else {
    unsigned char *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = in[x * step + k];
  }
}

/* As deinterleave_row, from rows of two-byte samples, c per pixel, most significant first: kept as 16-bit
 * samples, or as floats v / 257 on the 0..255 scale, one rounding. */
static inline void deinterleave_row16(const png_byte *in, size_t w, size_t c, size_t k, void *out, size_t out_step,
                                      io_png_held held) {
  if (held == IO_PNG_HELD_F32) {
    float *const o = out;
    for (size_t x = 0; x < w; x++)
      o[x * out_step] = (float)(in[2 * (x * c + k)] << 8 | in[2 * (x * c + k) + 1]) / 257.0f;
  } else {
    uint16_t *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = (uint16_t)(in[2 * (x * c + k)] << 8 | in[2 * (x * c + k) + 1]);
  }
}

/* Sample x of a row of packed samples of `bits` bits. */
static inline unsigned packed_sample(const png_byte *in, size_t x, unsigned bits) {
  const size_t bit = x * bits;
  return (unsigned)(in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

static void looked_up_row(const png_byte *in, size_t n, unsigned bits, const png_byte *table, void *out,
                          size_t out_step, io_png_held held) {
  for (size_t x = 0; x < n; x++) {
    const png_byte v = table[bits == 8 ? in[x] : packed_sample(in, x, bits)];
    if (held == IO_PNG_HELD_F32)
      ((float *)out)[x * out_step] = (float)v;
    else if (held == IO_PNG_HELD_U16)
      ((uint16_t *)out)[x * out_step] = (uint16_t)(v * 257u);
    else
      ((unsigned char *)out)[x * out_step] = v;
  }
}

void io_png_row_to_planes(const planes_out *p, const png_byte *in, size_t n, size_t at, size_t out_step) {
  const size_t size = io_png_held_size(p->held);
  for (size_t k = 0; k < p->c; k++) {
    void *const out = p->buf + (k * p->plane + at) * size;
    if (p->tables != NULL) {
      looked_up_row(in, n, p->bits, p->tables + 256 * k, out, out_step, p->held);
      continue;
    }
    if (p->sample_bytes == 2 && p->whole16) {
      switch (p->stride) {
        case 1:
          deinterleave_row16(in, n, 1, k, out, out_step, p->held);
          break;
        case 2:
          deinterleave_row16(in, n, 2, k, out, out_step, p->held);
          break;
        case 3:
          deinterleave_row16(in, n, 3, k, out, out_step, p->held);
          break;
        default:
          deinterleave_row16(in, n, 4, k, out, out_step, p->held);
          break;
      }
      continue;
    }
    const size_t step = p->stride * p->sample_bytes, offset = k * p->sample_bytes;
    if (out_step != 1) {
      deinterleave_row(in, n, step, offset, out, out_step, p->held);
      continue;
    }
    switch (step) {
      case 1:
        deinterleave_row(in, n, 1, offset, out, 1, p->held);
        break;
      case 2:
        deinterleave_row(in, n, 2, offset, out, 1, p->held);
        break;
      case 3:
        deinterleave_row(in, n, 3, offset, out, 1, p->held);
        break;
      case 4:
        deinterleave_row(in, n, 4, offset, out, 1, p->held);
        break;
      case 6:
        deinterleave_row(in, n, 6, offset, out, 1, p->held);
        break;
      case 8:
        deinterleave_row(in, n, 8, offset, out, 1, p->held);
        break;
      default:
        deinterleave_row(in, n, step, offset, out, 1, p->held);
        break;
    }
  }
}

void io_png_rows_to_planes(const planes_out *p, const png_bytepp rows, size_t y0, size_t y1) {
  for (size_t y = y0; y < y1; y++) io_png_row_to_planes(p, rows[y], p->w, y * p->w, 1);
}
