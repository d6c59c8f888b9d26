/* The decoding behind every io_png reader. Internal to io_png, not installed. */
#ifndef PNG_READ_H
#define PNG_READ_H

#include <stddef.h>

#include "png_samples.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What io_png_read_planes makes of the stored samples. */
#define IO_PNG_READ_STRIP_ALPHA 1u /* no alpha plane */
#define IO_PNG_READ_COLOURS 2u     /* the colours of io_png_read_u8_colours instead of the stored samples */
#define IO_PNG_READ_FULL_DEPTH 4u  /* 16-bit samples kept whole (for IO_PNG_U16 and IO_PNG_F32 only) */

/* Reads the PNG at path ("-": standard input) as planes of one sample per channel, stored as type (IO_PNG_U8,
 * IO_PNG_U16 or IO_PNG_F32), transformed as the IO_PNG_READ_ flags say. Without IO_PNG_READ_COLOURS, 16-bit
 * samples lose their low byte, 1-, 2- and 4-bit samples keep their values and a palette image gives its
 * indices. IO_PNG_U16 takes 8-bit samples times 257, IO_PNG_F32 16-bit ones as v / 257. Returns a malloc buffer
 * and sets nx, ny and nc, or returns null (errno ENOMEM when memory ran out) and leaves the sizes as
 * io_png_read_u8 says. */
void *io_png_read_planes(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned transforms, io_png_sample type);

/* For tests: the last message libpng gave this thread (an error or a warning), which io_png keeps to itself, and
 * forgets it; "" when libpng has said nothing since the last call. */
const char *io_png_take_libpng_message(void);

/* For tests and benchmarks, on the calling thread: 0 leaves every file to libpng's decode, 1 (the default) lets
 * the fast path take the files it can; and how many reads the fast path has taken on this thread. */
void io_png_set_fast_read(int on);
unsigned long io_png_fast_reads(void);

#ifdef __cplusplus
}
#endif

#endif /* PNG_READ_H */
