/* The fixed layouts of the readers: three colour planes or one grey plane made from the planes a file decodes to.
 * Internal to io_png, not installed. */
#ifndef PNG_LAYOUT_H
#define PNG_LAYOUT_H

#include <stddef.h>

#include "png_samples.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Three planes from a decoded malloc buffer of nc (1 or 3) planes of nx by ny samples held as `held`: a single
 * plane is copied to the other two. The buffer, grown, or null after freeing it (errno ENOMEM when memory ran
 * out). */
void *io_png_widen_to_rgb(void *buf, size_t nx, size_t ny, size_t nc, io_png_held held);

/* One grey plane from a decoded malloc buffer of nc (1 or 3) planes: red, green and blue reduced with the BT.709
 * weights (integers in 15-bit fixed point, truncated; floats in double precision, rounded once). The buffer,
 * shrunk, or null after freeing it (errno ENOMEM). */
void *io_png_reduce_to_grey(void *buf, size_t nx, size_t ny, size_t nc, io_png_held held);

#ifdef __cplusplus
}
#endif

#endif /* PNG_LAYOUT_H */
