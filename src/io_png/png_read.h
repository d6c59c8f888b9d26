/* The read behind every io_png reader. Internal to io_png, not installed. */
#ifndef PNG_READ_H
#define PNG_READ_H

#include <stddef.h>

#include "io_png.h"
#include "png_decode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* io_png_read with the decoders it may use: IO_PNG_DECODE_ANY (what io_png_read does) or IO_PNG_DECODE_LIBPNG,
 * which leaves every file to libpng, for tests and benchmarks that hold the two decoders to each other. *fast,
 * when fast is not null, receives 1 when the fast path decoded the file and 0 otherwise. */
void *io_png_read_using(const char *path, io_png_format format, io_png_decoders decoders, int *fast, size_t *nx,
                        size_t *ny, size_t *nc);

/* The decode's transforms (IO_PNG_READ_*) for a format of a known kind, or 0 with *known false for an unknown
 * layout or flags. */
unsigned io_png_transforms_of(io_png_format format, const io_png_sample_kind *kind, int *known);

#ifdef __cplusplus
}
#endif

#endif /* PNG_READ_H */
