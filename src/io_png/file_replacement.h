/* Output files that replace their target whole or not at all (io_png_output in io_png_output.h): opening,
 * committing and discarding them, and the sink that writes an encoder's bytes into one. Nothing here knows about
 * PNG. Internal to io_png, not installed. */
#ifndef IO_PNG_FILE_REPLACEMENT_H
#define IO_PNG_FILE_REPLACEMENT_H

#include <stddef.h>

#include "io_png_output.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An io_png_sink whose user is an io_png_output: writes the next size bytes. Always returns 0: a failure is kept
 * for the commit to report, and later bytes are dropped. */
int io_png_output_append(void *out, const unsigned char *bytes, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_FILE_REPLACEMENT_H */
