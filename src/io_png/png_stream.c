/* The held file: a PNG taken into memory chunk by chunk, and its bounds. */
#include "png_stream.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Hostile files. libpng's png_read_png allocates every row that the header claims before it reads any image
 * data, and an ancillary chunk's buffer as soon as it reads the chunk's length: a file of a few hundred bytes
 * could make it reserve gigabytes. So the reader first takes the file into memory chunk by chunk, growing its
 * buffer only as bytes arrive (a claimed length beyond the end of the file costs nothing), and stops right
 * after IEND, so that standard input keeps whatever follows. Then it refuses a header whose rows could not
 * come from the image data present: deflate turns n bytes into at most 1032 * n, so a valid file always
 * passes. Compressed text and profiles stay within libpng's chunk allocation limit (png_decode.c). */
#define IO_PNG_MAX_INFLATE_RATIO 1032u

uint32_t io_png_be32(const png_byte *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Append n bytes of fp to the stream; 0 when the file ends first or memory runs out. */
static int append_from(png_stream *s, FILE *fp, size_t n) {
  while (n > 0) {
    /* A claimed length is trusted only as far as the bytes that really arrive. */
    const size_t piece = n < 65536 ? n : 65536;
    if (s->capacity - s->size < piece) {
      size_t capacity = s->capacity < 4096 ? 4096 : s->capacity;
      while (capacity - s->size < piece) {
        if (capacity > SIZE_MAX / 2) return 0;
        capacity *= 2;
      }
      png_byte *const grown = realloc(s->data, capacity);
      if (grown == NULL) {
        errno = ENOMEM;
        return 0;
      }
      s->data = grown;
      s->capacity = capacity;
    }
    if (fread(s->data + s->size, 1, piece, fp) != piece) return 0;
    s->size += piece;
    n -= piece;
  }
  return 1;
}

/* Skips n bytes of fp, a file of `size` bytes; 0 when the file ends first. */
static int skip_in(FILE *fp, uint64_t n, uint64_t size) {
  const off_t at = ftello(fp);
  return at >= 0 && n <= size - (uint64_t)at && fseeko(fp, (off_t)n, SEEK_CUR) == 0;
}

/* Read the signature and every chunk up to and including IEND; 0 for a file that is no PNG or ends early. With a
 * size (not 0), fp is a file of that many bytes and only the first chunk's data is held: the others' are skipped,
 * their headers dropped once read. */
static int read_chunks(png_stream *s, FILE *fp, uint64_t size) {
  if (!append_from(s, fp, 8) || png_sig_cmp(s->data, 0, 8) != 0) return 0;
  for (int first = 1;; first = 0) {
    if (!append_from(s, fp, 8)) return 0;
    const png_byte *const head = s->data + s->size - 8;
    const uint32_t length = io_png_be32(head);
    const int is_idat = memcmp(head + 4, "IDAT", 4) == 0;
    const int is_iend = memcmp(head + 4, "IEND", 4) == 0;
    if (length > PNG_UINT_31_MAX) return 0;
    if (size != 0 && !first) {
      s->size -= 8;
      if (!skip_in(fp, (uint64_t)length + 4, size)) return 0;
    } else if (!append_from(s, fp, (size_t)length + 4)) { /* data and CRC */
      return 0;
    }
    if (is_idat) s->idat_bytes += length;
    if (is_iend) return 1;
  }
}

unsigned io_png_channels_of(png_byte colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    case 6:
      return 4;
    default:
      return 0;
  }
}

/* 0 when the rows that IHDR claims hold more bytes than the IDAT data can inflate to. Each row holds a filter
 * byte and at least the floor of its bits over 8 (also when interlaced, whose passes cover every row), so
 * height * (1 + width * bits / 8) bytes is a lower bound. A first chunk that is no IHDR is left to libpng. */
static int header_fits_data(const png_stream *s) {
  const png_byte *const ihdr = s->data + 8;
  if (s->size < 8 + 8 + 13 || io_png_be32(ihdr) != 13 || memcmp(ihdr + 4, "IHDR", 4) != 0) return 1;
  const uint64_t width = io_png_be32(ihdr + 8), height = io_png_be32(ihdr + 12);
  const uint64_t bits = (uint64_t)ihdr[16] * io_png_channels_of(ihdr[17]);
  const uint64_t row_bytes = 1 + width * bits / 8; /* width < 2^32, bits <= 255 * 4: no overflow */
  if (s->idat_bytes > UINT64_MAX / IO_PNG_MAX_INFLATE_RATIO) return 1;
  return height <= s->idat_bytes * IO_PNG_MAX_INFLATE_RATIO / row_bytes;
}

void io_png_read_held(png_structp png, png_bytep out, size_t n) {
  png_stream *const s = png_get_io_ptr(png);
  if (n > s->size - s->next) png_error(png, "Read Error");
  memcpy(out, s->data + s->next, n);
  s->next += n;
}

/* Only the exact text "-" selects a standard stream: "-x" and "" are file names. */
static int is_std_stream(const char *path) { return strcmp(path, "-") == 0; }

int io_png_hold_file(const char *path, png_stream *s) {
  const int use_stdin = is_std_stream(path);
  FILE *const fp = use_stdin ? stdin : fopen(path, "rb");
  if (fp == NULL) return 0;
  const int whole = read_chunks(s, fp, 0);
  if (!use_stdin) fclose(fp);
  return whole && header_fits_data(s);
}

int io_png_check_file(FILE *fp, uint64_t size, png_stream *s) {
  return size > 0 && read_chunks(s, fp, size) && header_fits_data(s);
}
