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
 * The samples' type and bit depth are a value, io_png_sample (below): 8-bit samples 0..255, floats on the same
 * scale (no normalisation: whole numbers 0..255, except the fractional outputs of the grey layout and of 16-bit
 * files read as IO_PNG_F32_16), or 16-bit samples 0..65535, where v stands for the float v / 257; _u8 and _f32
 * functions are the 8-bit forms of the readers and writers. The path "-"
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
 * the same result), and libdeflate compresses (zlib too on the smallest images, io_png_compression); each row is
 * filtered with the filter whose bytes have the least sum of magnitudes, libpng's default choice.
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

/* The sample format as a value. A sample kind says how a buffer holds its samples and at what bit depth a file
 * keeps them:
 *
 *   kind           | buffer        | file    | reading                      | writing
 *   ---------------+---------------+---------+------------------------------+------------------------------------
 *   IO_PNG_U8      | unsigned char | 8 bits  | 16-bit samples cut to 8      | stored as they are
 *   IO_PNG_F32     | float 0..255  | 8 bits  | as IO_PNG_U8, exactly        | rounded, clamped to 0..255
 *   IO_PNG_U16     | uint16_t      | 16 bits | kept whole; 8-bit ones x 257 | stored as they are
 *   IO_PNG_F32_16  | float 0..255  | 16 bits | 16-bit ones v / 257 (one     | v x 257 rounded, clamped to
 *                  |               |         | rounding); 8-bit ones exact  | 0..65535
 *
 * Rounding is to the nearest whole number, halves up, in double precision; NaN gives 0. */
typedef enum { IO_PNG_U8, IO_PNG_F32, IO_PNG_U16, IO_PNG_F32_16 } io_png_sample;

/* The bytes of one sample of the kind in a buffer; 0 for a value outside the enumeration. */
size_t io_png_sample_size(io_png_sample sample);

/* Which planes a reader gives, and what they hold.
 *   IO_PNG_STORED   the stored samples, nc planes as in the table above: 1-, 2- and 4-bit samples keep their
 *                   small values (not stretched), a palette image gives one plane of indices, alpha stays a plane
 *                   unless the flags drop it
 *   IO_PNG_COLOURS  the colours the file shows, whatever its colour type (table below)
 *   IO_PNG_RGB      the stored samples as exactly three planes (red, green, blue): alpha is dropped, grey (or a
 *                   palette's indices) copied to all three
 *   IO_PNG_GRAY     the stored samples as exactly one grey plane: alpha is dropped, colour reduced with the BT.709
 *                   weights (integer kinds: 15-bit fixed point, truncated; float kinds: double-precision weighted
 *                   sum rounded to float); a palette image gives its indices
 *
 * The colours, samples scaled to the full range:
 *
 *   file                          | planes                     | samples
 *   ------------------------------+----------------------------+-----------------------------------------
 *   grey, 1, 2 or 4 bits          | grey                       | stretched: x 255, x 85, x 17
 *   grey or grey+alpha, 8 bits    | grey[, alpha]              | as stored
 *   RGB or RGBA, 8 bits           | red, green, blue[, alpha]  | as stored
 *   16 bits, any of those         | as at 8 bits               | as the sample kind reads them
 *   palette, 1 to 8 bits          | red, green, blue; grey     | the palette entries' colours
 *                                 | when every entry is grey   |
 *
 * A transparency chunk (tRNS) adds no plane; an alpha channel of the file stays a plane unless the flags drop it.
 * No gamma or significant-bits handling. */
typedef enum { IO_PNG_STORED, IO_PNG_COLOURS, IO_PNG_RGB, IO_PNG_GRAY } io_png_layout;

#define IO_PNG_DROP_ALPHA 1u /* no alpha plane, even where the file has an alpha channel */

/* What a reader gives: the sample kind, the layout, and IO_PNG_DROP_ALPHA or 0. */
typedef struct {
  io_png_sample sample;
  io_png_layout layout;
  unsigned flags;
} io_png_format;

/* Decode a PNG into planes of the given format; nc receives 3 for IO_PNG_RGB and 1 for IO_PNG_GRAY. On success
 * nx, ny and nc receive the sizes. On failure the result is null and the sizes are untouched, except when only
 * the planar buffer could not be allocated (they then hold the image's sizes), and for IO_PNG_RGB and IO_PNG_GRAY,
 * after which nx and ny may or may not have been written. A format outside the enumerations, other flags or a
 * null argument give null with errno EINVAL. */
void *io_png_read(const char *path, io_png_format format, size_t *nx, size_t *ny, size_t *nc);

/* How hard the encoder compresses; the file's pixels are the same, only its size and the time it takes differ. The
 * filtered rows are deflated in fixed pieces, each at one or more levels (libdeflate's 1, 6 and 9, and zlib's 6 with
 * a brief match search and with its run-length strategy), keeping the smallest.
 *   DEFAULT  libdeflate's 1 and 6 and zlib's two on a few sample pieces, the other pieces at the level whose samples
 *            were smallest (zlib's run-length strategy on 8-bit textures and smaller cartoons, libdeflate's 6 on
 *            large cartoons, its 1 or zlib's on 16-bit images)
 *   FAST     libdeflate's level 1 everywhere: about 1.5 times as fast as DEFAULT, files 9 to 21% larger
 *   SMALL    the smallest of all five on every piece: 6 to 11 times as slow, files up to 6% smaller, never larger
 *            than DEFAULT's or FAST's */
typedef enum { IO_PNG_COMPRESSION_DEFAULT, IO_PNG_COMPRESSION_FAST, IO_PNG_COMPRESSION_SMALL } io_png_compression;

/* io_png_read of {IO_PNG_U8, IO_PNG_STORED, 0}: a PNG decoded into nc planes of 8-bit samples. 16-bit samples are cut
 * to 8 bits; 1-, 2- and 4-bit samples keep their small values (not stretched); palette images give one plane of
 * indices; alpha stays a plane. On success nx, ny and nc receive the sizes. On failure the result is null and the sizes
 * are untouched, except when only the planar buffer could not be allocated (they then hold the image's sizes). */
unsigned char *io_png_read_u8(const char *path, size_t *nx, size_t *ny, size_t *nc);

/* As io_png_read_u8, with each sample converted exactly to float. */
float *io_png_read_f32(const char *path, size_t *nx, size_t *ny, size_t *nc);

/* io_png_read of {IO_PNG_U8 or IO_PNG_F32, IO_PNG_RGB, 0}: a PNG decoded into exactly three planes (red, green, blue):
 * alpha is dropped, grey is copied to all three. A palette image gives its indices (copied to all three planes), not
 * its colours. After a failure (null) nx and ny may or may not have been written. */
unsigned char *io_png_read_u8_rgb(const char *path, size_t *nx, size_t *ny);
float *io_png_read_f32_rgb(const char *path, size_t *nx, size_t *ny);

/* io_png_read of {IO_PNG_U8 or IO_PNG_F32, IO_PNG_GRAY, 0}: a PNG decoded into exactly one grey plane: alpha is
 * dropped, colour is reduced with the BT.709 weights (8-bit: 15-bit fixed point, truncated; float: double-precision
 * weighted sum rounded to float). A palette image gives its indices. After a failure (null) nx and ny may or may not
 * have been written. */
unsigned char *io_png_read_u8_gray(const char *path, size_t *nx, size_t *ny);
float *io_png_read_f32_gray(const char *path, size_t *nx, size_t *ny);

/* Encode nc planes (nc 1..4) of samples of the given kind as an Adam7-interlaced PNG of the kind's bit depth and of
 * the colour type in the table at the top, with the given compression. Returns 0 when the whole file was written, -1
 * otherwise, with errno saying why (EINVAL for a refused call).
 *
 * A file is replaced whole or not at all. The PNG goes to a new temporary file beside the target,
 * ".<name>.<pid>-<n>.tmp", which is flushed to disk (fsync) and then renamed over the target. On any failure
 * the temporary file is removed and the target keeps its old bytes. A new file gets mode 0666 less the umask; a
 * replaced file keeps its mode (and its owner where the caller may set it); a file the caller may not write is
 * not replaced. A symbolic link stays: the file it names is replaced (in a sticky, world-writable directory such
 * as /tmp, only a link of the caller or of the directory's owner is followed, as the kernel's fs.protected_symlinks
 * does; another is refused with EACCES). Standard output ("-"), devices, FIFOs and
 * sockets cannot be replaced and are written directly, so a failure there can leave part of a PNG behind.
 * An invalid call (a size of 0, nc outside 1..4, a null path or buffer, a sample count beyond size_t, a sample
 * kind or a compression outside its enumeration) creates no file at all.
 *
 * The module installs no signal handlers: a process that a signal ends during a write can leave its temporary
 * file behind (never a partial target), and a file-size limit (RLIMIT_FSIZE) raises SIGXFSZ, which ends the
 * process unless the caller ignores it (the write then fails with EFBIG). */
int io_png_write(const char *path, const void *data, io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc,
                 io_png_compression compression);

/* io_png_write of 8-bit samples (IO_PNG_U8), with the default compression. */
int io_png_write_u8(const char *path, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc);

/* io_png_write of float samples (IO_PNG_F32: each rounded to the nearest whole number, halves up, in double
 * precision, and clamped to 0..255; NaN gives 0), with the default compression. io_png_quantise
 * (io_png_output.h) gives the same bytes. */
int io_png_write_f32(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_H */
