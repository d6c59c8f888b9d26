/* A PNG held in memory whole, taken from a file or standard input chunk by chunk, and the bounds that keep a
 * hostile file from costing more than it can decode to. Internal to io_png, not installed. */
#ifndef PNG_STREAM_H
#define PNG_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <png.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A whole PNG in memory, and how far libpng has read it. */
typedef struct {
  png_byte *data;
  size_t size, capacity, next;
  uint64_t idat_bytes; /* sum of the IDAT chunks' lengths */
} png_stream;

/* Holds the PNG at path ("-": standard input, read up to the end of its PNG) in *s, which starts empty: 1 when
 * the whole PNG arrived and its header claims no more than its image data can inflate to, 0 otherwise (errno
 * ENOMEM when memory ran out). Either way s->data is the caller's to free. */
int io_png_hold_file(const char *path, png_stream *s);

/* The checks of io_png_hold_file on fp, a regular file of `size` bytes read from its start, without holding more
 * than its signature and first chunk in *s (which starts empty): 1 when every chunk up to IEND is whole and the
 * header claims no more than the image data can inflate to, 0 otherwise (errno ENOMEM when memory ran out). Either
 * way s->data is the caller's to free. */
int io_png_check_file(FILE *fp, uint64_t size, png_stream *s);

/* The big-endian 32-bit number at p. */
uint32_t io_png_be32(const png_byte *p);

/* Channels of a PNG colour type, or 0 for one that libpng will reject itself. */
unsigned io_png_channels_of(png_byte colour_type);

/* libpng's read callback on a png_stream, its io pointer: the next n bytes. */
void io_png_read_held(png_structp png, png_bytep out, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* PNG_STREAM_H */
