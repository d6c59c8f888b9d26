/* Decoded rows, interleaved as a PNG holds them, to io_png's planes. Internal to io_png, not installed. */
#ifndef PNG_PLANES_H
#define PNG_PLANES_H

#include <stddef.h>

#include <png.h>

#include "png_samples.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where decoded rows go: c planes of w by h samples held as `held`, from rows of `stride` samples per pixel
 * of `sample_bytes` (1 or 2) bytes each, two-byte samples kept whole or cut to their high byte. The planes are
 * the first c channels of a pixel. Rows of one sample per pixel may instead be looked up: plane k's sample is
 * entry v of table k (256 bytes each) for a stored sample v of `bits` bits (1, 2, 4 or 8, packed high bits
 * first). */
typedef struct {
  unsigned char *buf;
  size_t w, h, c, plane, stride, sample_bytes;
  io_png_held held;
  int whole16;
  const png_byte *tables;
  unsigned bits;
} planes_out;

/* n samples of every plane's channel from a decoded row, the pixels of which land every out_step-th sample from
 * `at` on. */
void io_png_row_to_planes(const planes_out *p, const png_byte *in, size_t n, size_t at, size_t out_step);

/* Rows [y0, y1) of the decoded interleaved rows to the planes. */
void io_png_rows_to_planes(const planes_out *p, const png_bytepp rows, size_t y0, size_t y1);

/* The decoded bytes the decoding thread hands to the others at a time, in whole rows: a hand-over wakes a
 * thread, which costs more than converting a few rows. */
#define IO_PNG_READ_BAND_BYTES ((size_t)1 << 20)

/* The rows of rows of row_bytes bytes in a band. */
static inline size_t io_png_band_rows(size_t row_bytes) {
  return row_bytes >= IO_PNG_READ_BAND_BYTES ? 1 : IO_PNG_READ_BAND_BYTES / row_bytes;
}

#ifdef __cplusplus
}
#endif

#endif /* PNG_PLANES_H */
