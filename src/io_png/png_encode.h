/* The PNG module's encoder: planar samples to the bytes of an 8- or 16-bit, Adam7-interlaced PNG, on all threads,
 * with bytes that do not depend on the thread count. Internal to io_png, not installed. */
#ifndef PNG_ENCODE_H
#define PNG_ENCODE_H

#include <stddef.h>

#include "io_png_output.h"
#include "png_samples.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The filtered image data is deflated in pieces of this many bytes, one piece per task; the last may be shorter.
 * It is fixed, so that the file never depends on how many threads there are. */
#define IO_PNG_PIECE_BYTES ((size_t)1 << 18)

/* Encodes nc (1..4) planes of nx by ny samples at the bit depth of their kind (png_samples.h), float samples
 * rounded by io_png_quantise_sample or io_png_quantise16_sample, and hands the PNG's bytes to sink in order. The
 * filtered rows are deflated in pieces of piece_bytes (not 0): the file depends on it, so every caller but the
 * tests passes IO_PNG_PIECE_BYTES. compression chooses the deflate levels (io_png.h). Returns 0, or -1 for a kind
 * outside the enumeration, when memory ran out, the deflater failed or the sink asked to stop. The caller checks the
 * sizes: nx and ny at least 1 and within PNG's 2^31 - 1. */
int io_png_encode_planes(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece_bytes,
                         io_png_compression compression, io_png_sink sink, void *user);

#ifdef __cplusplus
}
#endif

#endif /* PNG_ENCODE_H */
