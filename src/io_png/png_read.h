/* The decoding behind every io_png reader. Internal to io_png, not installed. */
#ifndef PNG_READ_H
#define PNG_READ_H

#include <stddef.h>

#include "png_samples.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the PNG at path ("-": standard input) as planes of one sample per channel, stored as type, without its
 * alpha when strip_alpha is set: 16-bit samples lose their low byte, 1-, 2- and 4-bit samples keep their
 * values, a palette image gives its indices. Returns a malloc buffer and sets nx, ny and nc, or returns null
 * (errno ENOMEM when memory ran out) and leaves the sizes as io_png_read_u8 says. */
void *io_png_read_planes(const char *path, size_t *nx, size_t *ny, size_t *nc, int strip_alpha,
                         io_png_sample type);

/* For tests: the last message libpng gave this thread (an error or a warning), which io_png keeps to itself, and
 * forgets it; "" when libpng has said nothing since the last call. */
const char *io_png_take_libpng_message(void);

#ifdef __cplusplus
}
#endif

#endif /* PNG_READ_H */
