/* Reads PNG files into planar buffers (libpng checks the chunks; the image data is inflated by libdeflate, or
 * decoded by libpng where the file is anything but sound) and writes planar buffers as PNG files (io_png encodes,
 * zlib compresses). io_png_output.h has the steps of the writers, for callers that need them apart.
 *
 * Buffer layout: planar, channel after channel, each channel row after row, top-left first, no gaps.
 * Sample (x, y, c) of an image of nx by ny pixels lies at index c*nx*ny + y*nx + x.
 *
 *   nc | channels, in plane order
 *   ---+--------------------------
 *    1 | grey (or palette index)
 *    2 | grey, alpha
 *    3 | red, green, blue
 *    4 | red, green, blue, alpha
 *
 * _u8 functions use 8-bit samples 0..255; _f32 functions use floats on the same scale (no normalisation): whole
 * numbers 0..255, except the fractional outputs of io_png_read_f32_gray and of io_png_read_f32_colours at full
 * depth; _u16 functions use 16-bit samples 0..65535, where v stands for the float v / 257. The path "-"
 * (exactly) means standard input when reading and standard output when writing; the module never closes either
 * stream. Buffers returned by the readers come from malloc: release them with free. Failures are reported through
 * the result (null from a reader, -1 from a writer); neither the module nor libpng prints anything (libpng's
 * warnings are dropped). A reader that returns null because memory ran out also leaves errno at ENOMEM, so that a
 * caller who clears errno first can tell a lack of memory from a missing or broken file. libpng's default size limit
 * applies both ways: at most 1000000 pixels per side.
 *
 * Threads: the writers encode, and the readers convert to planes, on as many threads as OpenMP is set to use
 * (omp_set_num_threads, OMP_NUM_THREADS); a written file has the same bytes at every thread count. A sound
 * file's image data is inflated by libdeflate and unfiltered by io_png (any other file is decoded by libpng, with
 * the same result), and zlib (level 6, its match search shortened) compresses; each row is filtered with the filter
 * whose bytes have the least sum of magnitudes, libpng's default choice.
 *
 * Hostile input: a reader holds the compressed file in memory (growing only as bytes arrive, and reading a
 * stream only up to the end of its PNG) and refuses, before decoding, a header whose rows need more bytes than
 * the file's image data can inflate to. Memory is thus bounded by what the file can really decode to, and a
 * truncated file costs no more than its size.
 */
#ifndef IO_PNG_H
#define IO_PNG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's version tag, a static text; never null, never to be freed. */
const char *io_png_info(void);

/* Decode a PNG into nc planes of 8-bit samples. 16-bit samples are cut to 8 bits; 1-, 2- and 4-bit samples
 * keep their small values (not stretched); palette images give one plane of indices; alpha stays a plane.
 * On success nx, ny and nc receive the sizes. On failure the result is null and the sizes are untouched, except
 * when only the planar buffer could not be allocated (they then hold the image's sizes). */
unsigned char *io_png_read_u8(const char *path, size_t *nx, size_t *ny, size_t *nc);

/* As io_png_read_u8, with each sample converted exactly to float. */
float *io_png_read_f32(const char *path, size_t *nx, size_t *ny, size_t *nc);

/* Decode a PNG into exactly three planes (red, green, blue): alpha is dropped, grey is copied to all three.
 * A palette image gives its indices (copied to all three planes), not its colours. After a failure (null)
 * nx and ny may or may not have been written. */
unsigned char *io_png_read_u8_rgb(const char *path, size_t *nx, size_t *ny);
float *io_png_read_f32_rgb(const char *path, size_t *nx, size_t *ny);

/* Decode a PNG into exactly one grey plane: alpha is dropped, colour is reduced with the BT.709 weights
 * (8-bit: 15-bit fixed point, truncated; float: double-precision weighted sum rounded to float). A palette
 * image gives its indices. After a failure (null) nx and ny may or may not have been written. */
unsigned char *io_png_read_u8_gray(const char *path, size_t *nx, size_t *ny);
float *io_png_read_f32_gray(const char *path, size_t *nx, size_t *ny);

/* The colour readers: a PNG decoded into the colours it shows, whatever its colour type, where the six readers
 * above give the stored samples. nc planes as in the table above, with samples scaled to the full range:
 *
 *   file                          | planes                     | samples
 *   ------------------------------+----------------------------+-----------------------------------------
 *   grey, 1, 2 or 4 bits          | grey                       | stretched: x 255, x 85, x 17
 *   grey or grey+alpha, 8 bits    | grey[, alpha]              | as stored
 *   RGB or RGBA, 8 bits           | red, green, blue[, alpha]  | as stored
 *   16 bits, any of those         | as at 8 bits               | _u8: the high byte; _u16: as stored;
 *                                 |                            | _f32: the high byte, or v / 257 (FULL_DEPTH)
 *   palette, 1 to 8 bits          | red, green, blue; grey     | the palette entries' colours
 *                                 | when every entry is grey   |
 *
 * _u16 gives 8-bit samples (and stretched low-bit ones) times 257, so that 255 becomes 65535; _f32 with
 * IO_PNG_FULL_DEPTH gives a 16-bit sample v as v / 257 rounded once to float, and an 8-bit sample v exactly as v.
 * A transparency chunk (tRNS) adds no plane; an alpha channel of the file stays a plane unless the flags drop
 * it. No gamma or significant-bits handling. Hostile files, errors, errno and the sizes after a failure are as
 * for io_png_read_u8. Flags other than the two below give null with errno EINVAL; IO_PNG_FULL_DEPTH changes
 * only the _f32 reader (_u8 always cuts, _u16 always keeps the 16 bits). */
#define IO_PNG_DROP_ALPHA 1u /* no alpha plane, even where the file has an alpha channel */
#define IO_PNG_FULL_DEPTH 2u /* io_png_read_f32_colours: 16-bit samples at full precision, v / 257 */
unsigned char *io_png_read_u8_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags);
uint16_t *io_png_read_u16_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags);
float *io_png_read_f32_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags);

/* Encode nc planes (nc 1..4) as an 8-bit, Adam7-interlaced PNG of the colour type in the table above.
 * Returns 0 when the whole file was written, -1 otherwise, with errno saying why (EINVAL for a refused call).
 *
 * A file is replaced whole or not at all. The PNG goes to a new temporary file beside the target,
 * ".<name>.<pid>-<n>.tmp", which is flushed to disk (fsync) and then renamed over the target. On any failure
 * the temporary file is removed and the target keeps its old bytes. A new file gets mode 0666 less the umask; a
 * replaced file keeps its mode (and its owner where the caller may set it); a file the caller may not write is
 * not replaced. A symbolic link stays: the file it names is replaced (in a sticky, world-writable directory such
 * as /tmp, only a link of the caller or of the directory's owner is followed, as the kernel's fs.protected_symlinks
 * does; another is refused with EACCES). Standard output ("-"), devices, FIFOs and
 * sockets cannot be replaced and are written directly, so a failure there can leave part of a PNG behind.
 * An invalid call (a size of 0, nc outside 1..4, a null path or buffer, a sample count beyond size_t) creates
 * no file at all.
 *
 * The module installs no signal handlers: a process that a signal ends during a write can leave its temporary
 * file behind (never a partial target), and a file-size limit (RLIMIT_FSIZE) raises SIGXFSZ, which ends the
 * process unless the caller ignores it (the write then fails with EFBIG). */
int io_png_write_u8(const char *path, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc);

/* As io_png_write_u8, for float samples: each is rounded to the nearest whole number (halves up, in double
 * precision) and clamped to 0..255; NaN gives 0. io_png_quantise (io_png_output.h) gives the same bytes. */
int io_png_write_f32(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

/* As io_png_write_u8, as a 16-bit PNG: each sample is stored as it is, most significant byte first. */
int io_png_write_u16(const char *path, const uint16_t *data, uint32_t nx, uint32_t ny, uint8_t nc);

/* As io_png_write_f32, as a 16-bit PNG of the same 0..255 scale: each sample v is stored as v * 257 rounded to
 * the nearest whole number (halves up, in double precision) and clamped to 0..65535; NaN gives 0.
 * io_png_quantise_16 (io_png_output.h) gives the same samples. */
int io_png_write_f32_16(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_H */
