/* How io_png's planar buffers store their samples, and the size arithmetic that guards their allocation.
 * Internal to io_png, not installed. */
#ifndef PNG_SAMPLES_H
#define PNG_SAMPLES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How the samples of a planar buffer are stored. */
typedef enum { IO_PNG_U8, IO_PNG_F32 } io_png_sample;

static inline size_t io_png_sample_size(io_png_sample type)
{
    return type == IO_PNG_F32 ? sizeof(float) : sizeof(unsigned char);
}

/* *out = a * b, or 0 when the product does not fit in size_t. */
static inline int io_png_mul_size(size_t a, size_t b, size_t *out)
{
    if (a != 0 && b > SIZE_MAX / a)
        return 0;
    *out = a * b;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* PNG_SAMPLES_H */
