/* Internal entry points of io_png for tvsplit itself, its Python module, tests and benchmarks, not installed:
 * the float writers' rounding, and the writers' encoder without the file. */
#ifndef IO_PNG_INTERNAL_H
#define IO_PNG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the next size bytes of an encoded PNG; returns 0, or non-zero to abandon the encoding. */
typedef int (*io_png_sink)(void *user, const unsigned char *bytes, size_t size);

/* The 8-bit sample io_png_write_f32 stores for v: the nearest whole number, halves up, clamped to 0..255;
 * NaN gives 0. */
unsigned char io_png_quantise_f32(float v);

/* Encodes nc planes of 8-bit samples into exactly the bytes io_png_write_u8 writes, handing them to sink in
 * order instead of writing a file. Returns 0 when the whole image went to the sink, -1 for a call that
 * io_png_write_u8 refuses (null sink aside), when memory ran out or when the sink failed. */
int io_png_encode_u8(const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc, io_png_sink sink,
                     void *user);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_INTERNAL_H */
