/* The fast read: the image data of a sound file inflated by libdeflate (zlib checking it on a thread of its
 * own), unfiltered by png_unfilter.c and turned into planes as the rows come. Internal to io_png, not installed. */
#ifndef PNG_FAST_READ_H
#define PNG_FAST_READ_H

#include <png.h>

#include "png_decode.h"
#include "png_planes.h"
#include "png_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the image of s, whose header libpng has read (into png and info) up to the image data as plan says,
 * into p's planes: 1 when it did, 0 when it leaves the file to libpng (p's buffer then holds nothing of use). */
int io_png_fast_read(const png_stream *s, png_structp png, png_infop info, const decode_plan *plan,
                     const planes_out *p);

#ifdef __cplusplus
}
#endif

#endif /* PNG_FAST_READ_H */
