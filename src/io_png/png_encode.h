/* The PNG module's encoder: planar samples to the bytes of an 8- or 16-bit, Adam7-interlaced PNG, on all threads,
 * with bytes that do not depend on the thread count; and its steps, which the row-pulling encoder
 * (png_encode_rows.c) shares. Internal to io_png, not installed. */
#ifndef PNG_ENCODE_H
#define PNG_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include "io_png_output.h"
#include "io_png_rows.h"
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

/* io_png_encode_planes, the same bytes, but each piece's bytes go to sink as soon as it and every piece before it
 * are deflated, from whichever of the encoder's threads finds them done (one at a time, in order), while the others
 * deflate later pieces. On a failure the sink may have received the file's first bytes; it is for an output that
 * then discards them. */
int io_png_encode_planes_early(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc,
                               size_t piece_bytes, io_png_compression compression, io_png_sink sink, void *user);

/* Rows of the image pulled from source as the encoder needs them (io_png_rows.h), the same bytes as
 * io_png_encode_planes of the whole image; memory holds a few pieces per thread and a few rows, never the
 * image. Returns 0, or -1 as io_png_encode_planes does, and also when the source failed (*source_failed then
 * receives 1). */
int io_png_encode_row_source(io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece_bytes,
                             io_png_compression compression, io_png_row_source source, void *source_user,
                             io_png_sink sink, void *user, int *source_failed);

/* The steps the encoders share. */

/* Adam7: first column and row of each pass, and its steps across and down. */
extern const unsigned char io_png_adam7[7][4];

/* Where one pass lies in the filtered stream; an empty pass has no rows, not even filter bytes. */
typedef struct {
  size_t width, height, row_bytes; /* row_bytes counts the filter byte */
  size_t offset;                   /* of its first row in the filtered stream */
} pass_layout;

/* The passes' places in the filtered stream, for pixels of bpp bytes; 0 when the stream's size does not fit in
 * size_t. */
int io_png_lay_out_passes(size_t nx, size_t ny, size_t bpp, pass_layout layout[7], size_t *total);

/* The interleaved bytes of width pixels of one image row, those at x0, x0 + dx, ...: byte i*nc + k is sample k of
 * pixel i; at 16 bits, bytes 2*(i*nc + k) and the next hold it, most significant first. Sample k of pixel x lies
 * at row[k*channel_step + x*pixel_step] (counted in samples of the kind; floats rounded as the writers store them). */
void io_png_gather_pixels(const void *row, const io_png_sample_kind *kind, size_t nc, size_t channel_step,
                          size_t pixel_step, size_t x0, size_t dx, size_t width, unsigned char *out);

/* out = the filter type and the n bytes of raw filtered with it, for the filter whose bytes weigh least (the
 * first of the five on a tie); prior is the row above in the same pass, zeros for its first row. */
void io_png_filter_row(const unsigned char *raw, const unsigned char *prior, size_t n, size_t bpp, unsigned char *out);

/* The deflate levels: libdeflate's 1, 6 and 9 (the first LIBDEFLATE_LEVELS), then zlib's level 6 and its
 * run-length strategy. */
enum { LEVEL_FAST, LEVEL_MEDIUM, LEVEL_STRONG, LEVEL_ZLIB, LEVEL_RLE, LEVELS };
#define LIBDEFLATE_LEVELS LEVEL_ZLIB

/* The levels (bits 1 << level) a compression tries on every piece it tries levels on. */
unsigned io_png_levels_of(io_png_compression compression);

/* DEFAULT's sample pieces: how many of count pieces (all of at most IO_PNG_SAMPLE_PIECES, else a twelfth, from 4 to
 * IO_PNG_SAMPLE_PIECES), and the index of sample i (spread evenly). */
#define IO_PNG_SAMPLE_PIECES 8
size_t io_png_sample_count(size_t count);
size_t io_png_sample_piece(size_t i, size_t count);

/* One piece of the filtered stream and what deflating it gave. */
typedef struct {
  const unsigned char *in; /* its filtered bytes */
  size_t size;
  int last, only;          /* the stream's last piece; its only one */
  unsigned char *out;      /* room for its deflated bytes: the smallest result so far */
  size_t out_size;         /* its size, 0 before the first */
  size_t deflated[LEVELS]; /* at each level tried, 0 for a failure */
  int failed;
  uint32_t adler, crc; /* of the piece, and of its deflated bytes */
} piece;

/* The compressors of the levels in use (bits 1 << level), one of each for every deflating thread: that of thread t
 * for level k at of_thread[t * LIBDEFLATE_LEVELS + k] (zlib's levels have none); none in use at first. */
typedef struct {
  struct libdeflate_compressor **of_thread;
  int threads;
  unsigned levels;
} compressors;

/* Makes levels the set in use: the compressors of the other levels released first, those of levels obtained, all
 * before the threads that use them start. 0 when memory ran out. */
int io_png_use_levels(compressors *cs, unsigned levels);

/* Thread t's compressor for level k, null for zlib's levels. */
struct libdeflate_compressor *io_png_compressor(const compressors *cs, int t, int k);

void io_png_release_compressors(compressors *cs);

/* Bytes of room a piece of size bytes needs at any level. */
size_t io_png_piece_room(size_t size);

/* Deflates the listed pieces (indices of pieces) at level k on cs's threads, keeping each piece's smallest result
 * and, when last_level, its check values; thread t uses scratch + t * room. 0 when the compressors could not be
 * had; a piece whose deflate failed is marked failed. */
int io_png_deflate_listed(compressors *cs, int k, int last_level, piece *pieces, const size_t *indices, size_t listed,
                          unsigned char *scratch, size_t room);

/* Deflates the listed pieces at every level of levels in increasing order, the check values after the highest,
 * and sets *chosen to the level whose results summed smallest (the first on a tie); 0 as io_png_deflate_listed. */
int io_png_try_levels(compressors *cs, unsigned levels, piece *pieces, const size_t *indices, size_t listed,
                      unsigned char *scratch, size_t room, int *chosen);

/* DEFAULT's trials in one parallel region: each listed piece (indices of pieces) at every level of levels, the
 * slowest levels first, each trial with a compressor and a room of room bytes of its own; then each piece keeps
 * its smallest result (the lowest level's on a tie) and its check values, and *chosen is the level whose results
 * summed smallest (the lowest on a tie). 0 when memory ran out; a piece whose deflate failed is marked failed. */
int io_png_try_samples(piece *pieces, const size_t *indices, size_t listed, unsigned levels, size_t room, int *chosen);

/* The output steps; each returns 1, or 0 when the sink asked to stop. */
int io_png_emit(io_png_sink sink, void *user, const unsigned char *bytes, size_t size);
/* Signature and IHDR: the bit depth, the colour type of nc, deflate, adaptive filtering, Adam7. */
int io_png_emit_header(io_png_sink sink, void *user, size_t nx, size_t ny, size_t nc, int bits);
/* The IDAT chunk of one piece: the zlib header before it when first, the stream's Adler-32 (the 4 bytes of
 * trailer) after it when trailer is not null. */
int io_png_emit_idat(io_png_sink sink, void *user, const piece *pc, int first, const unsigned char *trailer);
int io_png_emit_end(io_png_sink sink, void *user);
/* The Adler-32 of the stream up to and including piece pc, from adler, that of the pieces before it. */
uint32_t io_png_adler_after(uint32_t adler, const piece *pc, int first);
/* The big-endian bytes of v. */
void io_png_put32(unsigned char *p, uint32_t v);

#ifdef __cplusplus
}
#endif

#endif /* PNG_ENCODE_H */
