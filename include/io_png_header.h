/* The start of a PNG file: its signature and its header chunk (IHDR), read from bytes already in memory, for a
 * caller that wants to know what a file is before (or instead of) decoding it. Nothing is allocated, nothing is
 * printed; the bytes may come from anywhere and be of any length.
 */
#ifndef IO_PNG_HEADER_H
#define IO_PNG_HEADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes of the PNG signature. */
#define IO_PNG_SIGNATURE_BYTES 8

/* The bytes io_png_read_header needs: the 8-byte signature and the whole IHDR chunk (length, type, 13 bytes of
 * data, CRC). */
#define IO_PNG_HEADER_BYTES 33

typedef enum io_png_header_status {
  IO_PNG_HEADER_OK = 0,  /* a PNG signature and an IHDR that PNG allows */
  IO_PNG_HEADER_NOT_PNG, /* the bytes do not start with the PNG signature */
  IO_PNG_HEADER_SHORT,   /* fewer than IO_PNG_HEADER_BYTES bytes, all of them as a PNG's start can be */
  IO_PNG_HEADER_NO_IHDR, /* the signature, but the first chunk is no 13-byte IHDR */
  IO_PNG_HEADER_INVALID  /* an IHDR whose values PNG does not allow, or whose CRC is wrong */
} io_png_header_status;

typedef struct io_png_header {
  uint32_t width, height;
  int bit_depth;   /* 1, 2, 4, 8 or 16 in a valid header */
  int colour_type; /* 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA */
  int interlace;   /* 0 none, 1 Adam7 */
} io_png_header;

/* Reads the signature and the IHDR chunk from the first `size` bytes of a file. The fields of *header are
 * filled in (as the chunk holds them) for IO_PNG_HEADER_OK and IO_PNG_HEADER_INVALID, and set to zero
 * otherwise. Valid means: width and height from 1 to 2^31 - 1, a bit depth that the colour type allows,
 * compression and filter methods 0, interlace 0 or 1, and the chunk's CRC. */
io_png_header_status io_png_read_header(const unsigned char *bytes, size_t size, io_png_header *header);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_HEADER_H */
