/* The general readers: a PNG is taken into memory whole (and refused when its header claims more than its
 * image data holds), decoded by libpng and turned into planes on all threads. */
#include "png_read.h"

#include "huge_pages.h"
#include "io_png.h"
#include "worker_threads.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "png_unfilter.h"

/* Only the exact text "-" selects a standard stream: "-x" and "" are file names. */
static int is_std_stream(const char *path) { return strcmp(path, "-") == 0; }

/* Samples k, k + step, k + 2 step... of a row of one-byte samples (or of the high bytes of two-byte ones) to
 * every out_step-th sample of a plane; constant steps let the compiler vectorise the strided loads. */
static inline void deinterleave_row(const png_byte *in, size_t w, size_t step, size_t k, void *out, size_t out_step,
                                    io_png_sample type) {
  if (type == IO_PNG_F32) {
    float *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = (float)in[x * step + k];
  } else if (type == IO_PNG_U16) {
    uint16_t *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = (uint16_t)(in[x * step + k] * 257u);
  } else {
    unsigned char *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = in[x * step + k];
  }
}

/* As deinterleave_row, from rows of two-byte samples, c per pixel, most significant first: kept as 16-bit
 * samples, or as floats v / 257 on the 0..255 scale, one rounding. */
static inline void deinterleave_row16(const png_byte *in, size_t w, size_t c, size_t k, void *out, size_t out_step,
                                      io_png_sample type) {
  if (type == IO_PNG_F32) {
    float *const o = out;
    for (size_t x = 0; x < w; x++)
      o[x * out_step] = (float)(in[2 * (x * c + k)] << 8 | in[2 * (x * c + k) + 1]) / 257.0f;
  } else {
    uint16_t *const o = out;
    for (size_t x = 0; x < w; x++) o[x * out_step] = (uint16_t)(in[2 * (x * c + k)] << 8 | in[2 * (x * c + k) + 1]);
  }
}

/* Where decoded rows go: c planes of w by h samples of the given type, from rows of `stride` samples per pixel
 * of `sample_bytes` (1 or 2) bytes each, two-byte samples kept whole or cut to their high byte. The planes are
 * the first c channels of a pixel. Rows of one sample per pixel may instead be looked up: plane k's sample is
 * entry v of table k (256 bytes each) for a stored sample v of `bits` bits (1, 2, 4 or 8, packed high bits
 * first). */
typedef struct {
  unsigned char *buf;
  size_t w, h, c, plane, stride, sample_bytes;
  io_png_sample type;
  int whole16;
  const png_byte *tables;
  unsigned bits;
} planes_out;

/* Sample x of a row of packed samples of `bits` bits. */
static inline unsigned packed_sample(const png_byte *in, size_t x, unsigned bits) {
  const size_t bit = x * bits;
  return (unsigned)(in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

static void looked_up_row(const png_byte *in, size_t n, unsigned bits, const png_byte *table, void *out,
                          size_t out_step, io_png_sample type) {
  for (size_t x = 0; x < n; x++) {
    const png_byte v = table[bits == 8 ? in[x] : packed_sample(in, x, bits)];
    if (type == IO_PNG_F32)
      ((float *)out)[x * out_step] = (float)v;
    else if (type == IO_PNG_U16)
      ((uint16_t *)out)[x * out_step] = (uint16_t)(v * 257u);
    else
      ((unsigned char *)out)[x * out_step] = v;
  }
}

/* n samples of channel k of a decoded row, the pixels of which land every out_step-th sample from `at` on. */
static void row_to_planes(const planes_out *p, const png_byte *in, size_t n, size_t at, size_t out_step) {
  const size_t size = io_png_sample_size(p->type);
  for (size_t k = 0; k < p->c; k++) {
    void *const out = p->buf + (k * p->plane + at) * size;
    if (p->tables != NULL) {
      looked_up_row(in, n, p->bits, p->tables + 256 * k, out, out_step, p->type);
      continue;
    }
    if (p->sample_bytes == 2 && p->whole16) {
      switch (p->stride) {
        case 1:
          deinterleave_row16(in, n, 1, k, out, out_step, p->type);
          break;
        case 2:
          deinterleave_row16(in, n, 2, k, out, out_step, p->type);
          break;
        case 3:
          deinterleave_row16(in, n, 3, k, out, out_step, p->type);
          break;
        default:
          deinterleave_row16(in, n, 4, k, out, out_step, p->type);
          break;
      }
      continue;
    }
    const size_t step = p->stride * p->sample_bytes, offset = k * p->sample_bytes;
    if (out_step != 1) {
      deinterleave_row(in, n, step, offset, out, out_step, p->type);
      continue;
    }
    switch (step) {
      case 1:
        deinterleave_row(in, n, 1, offset, out, 1, p->type);
        break;
      case 2:
        deinterleave_row(in, n, 2, offset, out, 1, p->type);
        break;
      case 3:
        deinterleave_row(in, n, 3, offset, out, 1, p->type);
        break;
      case 4:
        deinterleave_row(in, n, 4, offset, out, 1, p->type);
        break;
      case 6:
        deinterleave_row(in, n, 6, offset, out, 1, p->type);
        break;
      case 8:
        deinterleave_row(in, n, 8, offset, out, 1, p->type);
        break;
      default:
        deinterleave_row(in, n, step, offset, out, 1, p->type);
        break;
    }
  }
}

/* Rows [y0, y1) of the decoded interleaved rows to the planes. */
static void rows_to_planes(const planes_out *p, const png_bytepp rows, size_t y0, size_t y1) {
  for (size_t y = y0; y < y1; y++) row_to_planes(p, rows[y], p->w, y * p->w, 1);
}

/* Hostile files. libpng's png_read_png allocates every row that the header claims before it reads any image
 * data, and an ancillary chunk's buffer as soon as it reads the chunk's length: a file of a few hundred bytes
 * could make it reserve gigabytes. So the reader first takes the file into memory chunk by chunk, growing its
 * buffer only as bytes arrive (a claimed length beyond the end of the file costs nothing), and stops right
 * after IEND, so that standard input keeps whatever follows. Then it refuses a header whose rows could not
 * come from the image data present: deflate turns n bytes into at most 1032 * n, so a valid file always
 * passes. Compressed text and profiles stay within libpng's chunk allocation limit, set below. */
#define IO_PNG_MAX_INFLATE_RATIO 1032u
#define IO_PNG_CHUNK_MALLOC_MAX 8000000u

/* A whole PNG in memory, and how far libpng has read it. */
typedef struct {
  png_byte *data;
  size_t size, capacity, next;
  uint64_t idat_bytes; /* sum of the IDAT chunks' lengths */
} png_stream;

static uint32_t be32(const png_byte *p) {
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

/* Read the signature and every chunk up to and including IEND; 0 for a file that is no PNG or ends early. */
static int read_chunks(png_stream *s, FILE *fp) {
  if (!append_from(s, fp, 8) || png_sig_cmp(s->data, 0, 8) != 0) return 0;
  for (;;) {
    if (!append_from(s, fp, 8)) return 0;
    const png_byte *const head = s->data + s->size - 8;
    const uint32_t length = be32(head);
    const int is_idat = memcmp(head + 4, "IDAT", 4) == 0;
    const int is_iend = memcmp(head + 4, "IEND", 4) == 0;
    if (length > PNG_UINT_31_MAX || !append_from(s, fp, (size_t)length + 4)) /* data and CRC */
      return 0;
    if (is_idat) s->idat_bytes += length;
    if (is_iend) return 1;
  }
}

/* Channels of a PNG colour type, or 0 for one that libpng will reject itself. */
static unsigned channels_of(png_byte colour_type) {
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
  if (s->size < 8 + 8 + 13 || be32(ihdr) != 13 || memcmp(ihdr + 4, "IHDR", 4) != 0) return 1;
  const uint64_t width = be32(ihdr + 8), height = be32(ihdr + 12);
  const uint64_t bits = (uint64_t)ihdr[16] * channels_of(ihdr[17]);
  const uint64_t row_bytes = 1 + width * bits / 8; /* width < 2^32, bits <= 255 * 4: no overflow */
  if (s->idat_bytes > UINT64_MAX / IO_PNG_MAX_INFLATE_RATIO) return 1;
  return height <= s->idat_bytes * IO_PNG_MAX_INFLATE_RATIO / row_bytes;
}

/* libpng's read callback: the next n bytes of the stream in memory. */
static void read_stream(png_structp png, png_bytep out, size_t n) {
  png_stream *const s = png_get_io_ptr(png);
  if (n > s->size - s->next) png_error(png, "Read Error");
  memcpy(out, s->data + s->next, n);
  s->next += n;
}

/* The decode runs in steps, each under a setjmp of its own, so that none of a step's locals changes between its
 * setjmp and a jump back to it. */

/* 1 when every entry of the image's palette is grey (red = green = blue); libpng gives indices beyond the
 * palette black, which is grey too. */
static int palette_is_grey(png_structp png, png_infop info) {
  png_colorp palette = NULL;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) == 0) return 1;
  for (int i = 0; i < entries; i++)
    if (palette[i].red != palette[i].green || palette[i].red != palette[i].blue) return 0;
  return 1;
}

/* What a reader asks of the decode (IO_PNG_READ_* of png_read.h), and what the header then says. */
typedef struct {
  unsigned transforms;
  int passes;      /* interlace passes, 0 after an error */
  int grey_planes; /* a grey palette: the red plane alone stands for all three */
} decode_plan;

/* The header, then the transforms. The stored samples: 16-bit samples lose their low byte, 1-, 2- and 4-bit
 * samples are unpacked keeping their values. The colours: a palette becomes its entries' colours (and a tRNS
 * chunk the alpha that is then stripped), low-bit grey is stretched to 8 bits, 16-bit samples stay whole at full
 * depth. Alpha is stripped when asked. Sets plan->passes, 0 after an error. */
static void read_header(png_structp png, png_infop info, decode_plan *plan) {
  plan->passes = 0;
  if (setjmp(png_jmpbuf(png))) return;
  png_read_info(png, info);
  const png_byte colour_type = png_get_color_type(png, info), bits = png_get_bit_depth(png, info);
  int strip_alpha = (plan->transforms & IO_PNG_READ_STRIP_ALPHA) != 0;
  if (plan->transforms & IO_PNG_READ_COLOURS) {
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
      plan->grey_planes = palette_is_grey(png, info);
    } else if (colour_type == PNG_COLOR_TYPE_GRAY && bits < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    /* Only a file's own alpha channel is kept: the one a palette's tRNS chunk brings is not. */
    strip_alpha = strip_alpha || (colour_type & PNG_COLOR_MASK_ALPHA) == 0;
  }
  if (!(plan->transforms & IO_PNG_READ_FULL_DEPTH)) png_set_strip_16(png);
  if (strip_alpha) png_set_strip_alpha(png);
  png_set_packing(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  plan->passes = passes;
}

/* An interlaced image: all passes into the rows, then the rows to the planes on all threads. */
static int read_interlaced(png_structp png, png_bytepp rows, const planes_out *p, int threads) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_image(png, rows);
  const long long height = (long long)p->h;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long y = 0; y < height; y++) rows_to_planes(p, rows, (size_t)y, (size_t)y + 1);
  return 1;
}

/* The decoded bytes the decoding thread hands to the others at a time, in whole rows: a hand-over wakes a
 * thread, which costs more than converting a few rows. */
#define IO_PNG_READ_BAND_BYTES ((size_t)1 << 20)

static size_t band_rows(size_t row_bytes) {
  return row_bytes >= IO_PNG_READ_BAND_BYTES ? 1 : IO_PNG_READ_BAND_BYTES / row_bytes;
}

/* A non-interlaced image: one thread decodes the rows in order and hands every band of them to the others, which
 * convert it while the decode goes on; so the conversion hides behind libpng's own work. */
static int read_progressively(png_structp png, png_bytepp rows, size_t band, const planes_out *p, int threads) {
  volatile int ok = 1;
#pragma omp parallel num_threads(threads) if (threads > 1)
#pragma omp single
  {
    /* libpng jumps back within this thread and this block; bands handed out before convert rows that are
     * complete, into planes the caller then discards. */
    if (setjmp(png_jmpbuf(png)) == 0) {
      for (size_t y0 = 0; y0 < p->h; y0 += band) {
        const size_t y1 = p->h - y0 < band ? p->h : y0 + band;
        for (size_t y = y0; y < y1; y++) png_read_row(png, rows[y], NULL);
#pragma omp task firstprivate(y0, y1)
        rows_to_planes(p, rows, y0, y1);
      }
    } else {
      ok = 0;
    }
  }
  return ok;
}

/* The chunks after the image data, which libpng still checks. */
static int read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_end(png, info);
  return 1;
}

/* The fast path: the image data of the held file inflated in one call by libdeflate, the filters undone by
 * png_unfilter.c and the rows converted on other threads as they come. It takes only files that libpng would
 * decode without complaint: IDAT chunks in a row with sound CRCs, then an empty IEND; one zlib stream that
 * both libdeflate and zlib (as libpng runs it) inflate to exactly the bytes the rows need, with its check value;
 * and filter types 0 to 4. libpng has checked the chunks before the image data. Anything else is left to
 * libpng, which refuses or reads it as before. */

/* A pass of the image: its first pixel, its steps, and (once laid out) its sizes and place in the inflated data.
 * A plain image is one pass of steps 1. */
typedef struct {
  size_t x0, y0, dx, dy;
  size_t w, h, row_bytes, offset; /* row_bytes without the filter byte */
} image_pass;

static const image_pass adam7[7] = {{0, 0, 8, 8, 0, 0, 0, 0}, {4, 0, 8, 8, 0, 0, 0, 0}, {0, 4, 4, 8, 0, 0, 0, 0},
                                    {2, 0, 4, 4, 0, 0, 0, 0}, {0, 2, 2, 4, 0, 0, 0, 0}, {1, 0, 2, 2, 0, 0, 0, 0},
                                    {0, 1, 1, 2, 0, 0, 0, 0}};

static size_t pass_extent(size_t size, size_t first, size_t step) {
  return size > first ? (size - first + step - 1) / step : 0;
}

/* Lays the passes of pixels of `bits` bits out one after the other; the total bytes, or 0 when they overflow. */
static size_t lay_out_passes(image_pass *passes, int count, size_t w, size_t h, size_t bits) {
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    image_pass *const q = &passes[i];
    q->w = pass_extent(w, q->x0, q->dx);
    q->h = pass_extent(h, q->y0, q->dy);
    q->offset = total;
    size_t bytes;
    if (q->w == 0 || q->h == 0) {
      q->h = 0; /* an empty pass has no rows, not even filter bytes */
      continue;
    }
    if (!io_png_mul_size(q->w, bits, &q->row_bytes) || q->row_bytes > SIZE_MAX - 7) return 0;
    q->row_bytes = (q->row_bytes + 7) / 8;
    if (!io_png_mul_size(q->row_bytes + 1, q->h, &bytes) || bytes > SIZE_MAX - total) return 0;
    total += bytes;
  }
  return total;
}

/* The IDAT payloads from the chunk at `at` on, when they run up to an empty IEND with every CRC sound: their
 * concatenation (into *joined, the caller's to free, unless there is one chunk) and its length; NULL otherwise. */
static const png_byte *idat_payload(const png_stream *s, size_t at, png_byte **joined, size_t *length) {
  size_t total = 0, first = 0, chunks = 0;
  for (size_t pos = at;;) {
    if (s->size - pos < 12) return NULL;
    const size_t len = be32(s->data + pos);
    if (len > s->size - pos - 12) return NULL;
    const png_byte *const type = s->data + pos + 4;
    if (be32(type + 4 + len) != (uint32_t)crc32(crc32(0, NULL, 0), type, (uInt)(len + 4))) return NULL;
    if (memcmp(type, "IEND", 4) == 0) {
      if (len != 0 || chunks == 0) return NULL;
      break;
    }
    if (memcmp(type, "IDAT", 4) != 0) return NULL;
    if (chunks++ == 0) first = pos + 8;
    total += len;
    pos += len + 12;
  }
  *length = total;
  if (chunks == 1) return s->data + first;
  *joined = malloc(total > 0 ? total : 1);
  if (*joined == NULL) return NULL;
  size_t filled = 0;
  for (size_t pos = at; memcmp(s->data + pos + 4, "IDAT", 4) == 0;) {
    const size_t len = be32(s->data + pos);
    memcpy(*joined + filled, s->data + pos + 8, len);
    filled += len;
    pos += len + 12;
  }
  return *joined;
}

/* 1 when the zlib stream inflates to exactly `size` bytes at `out`, consuming all its input. */
static int inflate_exactly(const png_byte *in, size_t in_size, png_byte *out, size_t size) {
  struct libdeflate_decompressor *const d = libdeflate_alloc_decompressor();
  if (d == NULL) return 0;
  size_t used = 0, made = 0;
  const enum libdeflate_result r = libdeflate_zlib_decompress_ex(d, in, in_size, out, size, &used, &made);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && used == in_size && made == size;
}

/* libdeflate takes some streams that zlib refuses (length symbols 286 and 287, for one), so zlib, run as libpng
 * runs it (the window its header declares), has the last word: on a thread of its own, while libdeflate's
 * bytes are unfiltered, it inflates the stream again into a small buffer and checks that it ends exactly at
 * the bytes the rows need, with its check value, at its last byte. */
typedef struct {
  const png_byte *in;
  size_t in_size, out_size;
  int sound;
} zlib_check;

static void *check_with_zlib(void *arg) {
  zlib_check *const c = arg;
  c->sound = 0;
  enum { PIECE = 1 << 16 };
  png_byte *const scratch = malloc(PIECE);
  z_stream z;
  memset(&z, 0, sizeof z);
  if (scratch == NULL || inflateInit2(&z, 0) != Z_OK) {
    free(scratch);
    return NULL;
  }
  size_t left = c->in_size, made = 0;
  const png_byte *next = c->in;
  int r = Z_OK;
  while (r == Z_OK && made <= c->out_size) {
    if (z.avail_in == 0 && left > 0) {
      const size_t n = left < PIECE ? left : PIECE;
      z.next_in = (Bytef *)next;
      z.avail_in = (uInt)n;
      next += n;
      left -= n;
    }
    z.next_out = scratch;
    z.avail_out = PIECE;
    r = inflate(&z, Z_NO_FLUSH);
    made += PIECE - z.avail_out;
  }
  c->sound = r == Z_STREAM_END && made == c->out_size && z.avail_in == 0 && left == 0;
  inflateEnd(&z);
  free(scratch);
  return NULL;
}

static int filters_known(const png_byte *data, const image_pass *q) {
  for (size_t y = 0; y < q->h; y++)
    if (data[q->offset + y * (q->row_bytes + 1)] > 4) return 0;
  return 1;
}

/* Rows [y0, y1) of pass q unfiltered in place, in order, the rows before them done; two Paeth rows in a row go
 * together. */
static void unfilter_rows(png_byte *data, const image_pass *q, size_t y0, size_t y1, const png_byte *zeros,
                          size_t bpp) {
  const size_t stride = q->row_bytes + 1;
  png_byte *const base = data + q->offset;
  for (size_t y = y0; y < y1;) {
    const png_byte *const prev = y == 0 ? zeros : base + (y - 1) * stride + 1;
    png_byte *const row = base + y * stride;
    if (row[0] == 4 && y + 1 < y1 && row[stride] == 4) {
      io_png_unfilter_paeth_rows(row + 1, row + stride + 1, prev, q->row_bytes, bpp);
      y += 2;
    } else {
      io_png_unfilter_row(row[0], row + 1, prev, q->row_bytes, bpp);
      y += 1;
    }
  }
}

/* A plain image: one thread undoes the filters band after band and hands every band of rows to the others. */
static void unfilter_progressively(png_byte *data, const image_pass *q, const png_byte *zeros, size_t bpp,
                                   const planes_out *p, int threads) {
  const size_t band = band_rows(q->row_bytes);
#pragma omp parallel num_threads(threads) if (threads > 1)
#pragma omp single
  for (size_t y0 = 0; y0 < q->h; y0 += band) {
    const size_t y1 = q->h - y0 < band ? q->h : y0 + band;
    unfilter_rows(data, q, y0, y1, zeros, bpp);
#pragma omp task firstprivate(y0, y1)
    for (size_t y = y0; y < y1; y++) row_to_planes(p, data + y * (q->row_bytes + 1) + 1, p->w, y * p->w, 1);
  }
}

/* An interlaced image: the passes unfiltered side by side, then every image row gathered from them. */
static void unfilter_interlaced(png_byte *data, const image_pass *passes, const png_byte *zeros, size_t bpp,
                                const planes_out *p, int threads) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int i = 6; i >= 0; i--) /* the largest first */
    unfilter_rows(data, &passes[i], 0, passes[i].h, zeros, bpp);
  const long long height = (long long)p->h;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long yy = 0; yy < height; yy++) {
    const size_t y = (size_t)yy;
    for (int i = 0; i < 7; i++) {
      const image_pass *const q = &passes[i];
      if (q->h == 0 || y % q->dy != q->y0) continue;
      const png_byte *const row = data + q->offset + (y - q->y0) / q->dy * (q->row_bytes + 1) + 1;
      row_to_planes(p, row, q->w, y * p->w + q->x0, q->dx);
    }
  }
}

static _Thread_local int fast_read_off;
static _Thread_local unsigned long fast_reads_taken;

void io_png_set_fast_read(int on) { fast_read_off = !on; }

unsigned long io_png_fast_reads(void) { return fast_reads_taken; }

/* The tables of a reader that looks samples up: palette entries (black beyond the palette, as libpng gives
 * them), low-bit grey stretched to 8 bits, or stored values kept. */
static void fill_tables(png_byte tables[3][256], png_structp png, png_infop info, unsigned colour, unsigned bits,
                        int colours) {
  memset(tables, 0, 3 * 256);
  png_colorp palette = NULL;
  int entries = 0;
  if (colours && colour == 3) {
    if (png_get_PLTE(png, info, &palette, &entries) == 0) entries = 0;
    for (int i = 0; i < entries && i < 256; i++) {
      tables[0][i] = palette[i].red;
      tables[1][i] = palette[i].green;
      tables[2][i] = palette[i].blue;
    }
    return;
  }
  const unsigned top = (1u << bits) - 1;
  for (unsigned v = 0; v <= top; v++) tables[0][v] = (png_byte)(colours ? v * 255 / top : v);
}

/* 1 when the fast path decoded the image into p's planes, 0 when it leaves the file to libpng. */
static int fast_read(const png_stream *s, png_structp png, png_infop info, const decode_plan *plan, planes_out *p) {
  if (fast_read_off) return 0;
  const png_byte *const ihdr = s->data + 16;
  const unsigned depth = ihdr[8], colour = ihdr[9];
  const int interlaced = ihdr[12] == 1;
  const size_t channels = channels_of(ihdr[9]);
  const int colours = (plan->transforms & IO_PNG_READ_COLOURS) != 0;
  if (channels == 0 || s->next < 8 + 8 || memcmp(s->data + s->next - 4, "IDAT", 4) != 0) return 0;
  /* Samples looked up: low-bit ones, and a palette's indices when its colours are asked for. */
  const int look_up = depth < 8 || (colour == 3 && colours);
  size_t planes = channels - ((plan->transforms & IO_PNG_READ_STRIP_ALPHA) && (colour & 4) ? 1 : 0);
  if (colour == 3 && colours) planes = plan->grey_planes ? 1 : 3;
  if (planes != p->c || be32(ihdr) != p->w || be32(ihdr + 4) != p->h || (depth > 8 && colour == 3)) return 0;
  planes_out fast = *p;
  png_byte tables[3][256];
  fast.stride = channels;
  fast.sample_bytes = depth == 16 ? 2 : 1;
  fast.whole16 = (plan->transforms & IO_PNG_READ_FULL_DEPTH) != 0;
  fast.bits = depth;
  if (look_up) {
    fill_tables(tables, png, info, colour, depth, colours);
    fast.tables = &tables[0][0];
  }
  const size_t bpp = depth < 8 ? 1 : channels * fast.sample_bytes;

  image_pass passes[7];
  const int count = interlaced ? 7 : 1;
  if (interlaced) {
    memcpy(passes, adam7, sizeof adam7);
  } else {
    passes[0] = (image_pass){0, 0, 1, 1, 0, 0, 0, 0};
  }
  const size_t total = lay_out_passes(passes, count, p->w, p->h, channels * depth);
  if (total == 0 || total > SIZE_MAX - IO_PNG_UNFILTER_SLACK) return 0;

  png_byte *joined = NULL;
  size_t in_size = 0;
  const png_byte *const in = idat_payload(s, s->next - 8, &joined, &in_size);
  png_byte *const data = in != NULL ? malloc(total + IO_PNG_UNFILTER_SLACK) : NULL;
  png_byte *const zeros = data != NULL ? calloc(1, p->w * bpp + IO_PNG_UNFILTER_SLACK) : NULL; /* the widest row */
  int ok = zeros != NULL;
  zlib_check check = {in, in_size, total, 0};
  pthread_t checker;
  /* A small image is checked on this thread: starting one would cost more. */
  const int checking =
      ok && total > IO_PNG_READ_BAND_BYTES && pthread_create(&checker, NULL, check_with_zlib, &check) == 0;
  if (ok) {
    tvsplit_advise_huge_pages(data, total);
    memset(data + total, 0, IO_PNG_UNFILTER_SLACK);
    ok = inflate_exactly(in, in_size, data, total);
    for (int i = 0; ok && i < count; i++) ok = filters_known(data, &passes[i]);
  }
  if (ok) {
    const size_t tasks = p->plane * p->c * io_png_sample_size(p->type) / 65536 + 1;
    if (interlaced) {
      unfilter_interlaced(data, passes, zeros, bpp, &fast, tvsplit_threads_for(tasks < p->h ? tasks : p->h));
    } else {
      const size_t band = band_rows(passes[0].row_bytes), bands = (p->h + band - 1) / band;
      unfilter_progressively(data, passes, zeros, bpp, &fast, tvsplit_threads_for(tasks < bands ? tasks : bands));
    }
  }
  /* A thread that could not start leaves the check to this one too. */
  if (checking)
    pthread_join(checker, NULL);
  else if (ok)
    check_with_zlib(&check);
  ok = ok && check.sound;
  free(zeros);
  free(data);
  free(joined);
  fast_reads_taken += ok != 0;
  return ok;
}

/* The image of a header read: its rows decoded into one block, then to planes. */
static void *read_image(png_structp png, png_infop info, const decode_plan *plan, size_t *nx, size_t *ny, size_t *nc,
                        io_png_sample type) {
  const size_t channels = png_get_channels(png, info);
  planes_out p = {NULL,
                  png_get_image_width(png, info),
                  png_get_image_height(png, info),
                  plan->grey_planes ? 1 : channels,
                  0,
                  channels,
                  png_get_bit_depth(png, info) == 16 ? 2 : 1,
                  type,
                  1,
                  NULL,
                  8};
  const size_t row_bytes = png_get_rowbytes(png, info);
  size_t count, bytes, image_bytes, pointer_bytes;
  if (!io_png_mul_size(p.w, p.h, &p.plane) || !io_png_mul_size(p.plane, p.c, &count) ||
      !io_png_mul_size(count, io_png_sample_size(type), &bytes) || !io_png_mul_size(row_bytes, p.h, &image_bytes) ||
      !io_png_mul_size(sizeof(png_bytep), p.h, &pointer_bytes))
    return NULL;
  p.buf = malloc(bytes);
  if (p.buf == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  tvsplit_advise_huge_pages(p.buf, bytes);
  png_stream *const s = png_get_io_ptr(png);
  if (fast_read(s, png, info, plan, &p)) {
    *nx = p.w;
    *ny = p.h;
    *nc = p.c;
    return p.buf;
  }
  png_bytep const image = malloc(image_bytes);
  png_bytepp const rows = malloc(pointer_bytes);
  int ok = image != NULL && rows != NULL;
  if (ok) {
    tvsplit_advise_huge_pages(image, image_bytes);
    for (size_t y = 0; y < p.h; y++) rows[y] = image + y * row_bytes;
    /* A thread per 64 KiB of samples at most: waking one costs more than converting a few rows. */
    const size_t tasks = bytes / 65536 + 1, band = band_rows(row_bytes), bands = (p.h + band - 1) / band;
    if (plan->passes > 1) {
      ok = read_interlaced(png, rows, &p, tvsplit_threads_for(tasks < p.h ? tasks : p.h));
    } else {
      ok = read_progressively(png, rows, band, &p, tvsplit_threads_for(tasks < bands ? tasks : bands));
    }
    ok = ok && read_end(png, info);
  } else {
    errno = ENOMEM;
  }
  /* When libpng's own allocation failed, the ENOMEM that malloc set must survive the clean-up. */
  const int error = errno;
  free(rows);
  free(image);
  if (!ok) {
    free(p.buf);
    errno = error;
    return NULL;
  }
  *nx = p.w;
  *ny = p.h;
  *nc = p.c;
  return p.buf;
}

/* libpng's messages are not the caller's: io_png reports a failure through its result alone. The last one is
 * kept for the tests. An error still ends the step that met it, through the setjmp of that step. */
static _Thread_local char libpng_message[128];

static void keep_message(png_const_charp message) {
  snprintf(libpng_message, sizeof libpng_message, "%s", message != NULL ? message : "");
}

static void quiet_error(png_structp png, png_const_charp message) {
  keep_message(message);
  png_longjmp(png, 1);
}

static void quiet_warning(png_structp png, png_const_charp message) {
  (void)png;
  keep_message(message);
}

const char *io_png_take_libpng_message(void) {
  static _Thread_local char taken[sizeof libpng_message];
  memcpy(taken, libpng_message, sizeof taken);
  libpng_message[0] = '\0';
  return taken;
}

/* Decode a whole PNG held in memory. */
static void *decode(png_stream *s, size_t *nx, size_t *ny, size_t *nc, unsigned transforms, io_png_sample type) {
  /* This header's libpng is the one linked, so these fail only for want of memory. */
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, quiet_error, quiet_warning);
  if (png == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    errno = ENOMEM;
    return NULL;
  }
  s->next = 8;
  png_set_read_fn(png, s, read_stream);
  png_set_sig_bytes(png, 8);
  /* Larger compressed text or profiles are dropped with a warning; the image still decodes. */
  png_set_chunk_malloc_max(png, IO_PNG_CHUNK_MALLOC_MAX);
  decode_plan plan = {transforms, 0, 0};
  read_header(png, info, &plan);
  void *const buf = plan.passes > 0 ? read_image(png, info, &plan, nx, ny, nc, type) : NULL;
  const int error = errno;
  png_destroy_read_struct(&png, &info, NULL);
  errno = error;
  return buf;
}

void *io_png_read_planes(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned transforms,
                         io_png_sample type) {
  if (path == NULL || nx == NULL || ny == NULL || nc == NULL) return NULL;
  const int use_stdin = is_std_stream(path);
  FILE *const fp = use_stdin ? stdin : fopen(path, "rb");
  if (fp == NULL) return NULL;
  png_stream s = {NULL, 0, 0, 0, 0};
  const int whole = read_chunks(&s, fp);
  if (!use_stdin) fclose(fp);

  void *const buf = whole && header_fits_data(&s) ? decode(&s, nx, ny, nc, transforms, type) : NULL;
  free(s.data);
  return buf;
}

unsigned char *io_png_read_u8(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  return io_png_read_planes(path, nx, ny, nc, 0, IO_PNG_U8);
}

float *io_png_read_f32(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  return io_png_read_planes(path, nx, ny, nc, 0, IO_PNG_F32);
}

/* The colour readers: the flags of io_png.h in terms of the decode's transforms. */
static void *read_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags, int full_depth,
                          io_png_sample type) {
  if ((flags & ~(IO_PNG_DROP_ALPHA | IO_PNG_FULL_DEPTH)) != 0) {
    errno = EINVAL;
    return NULL;
  }
  const unsigned transforms = IO_PNG_READ_COLOURS | (flags & IO_PNG_DROP_ALPHA ? IO_PNG_READ_STRIP_ALPHA : 0) |
                              (full_depth ? IO_PNG_READ_FULL_DEPTH : 0);
  return io_png_read_planes(path, nx, ny, nc, transforms, type);
}

unsigned char *io_png_read_u8_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags) {
  return read_colours(path, nx, ny, nc, flags, 0, IO_PNG_U8);
}

uint16_t *io_png_read_u16_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags) {
  return read_colours(path, nx, ny, nc, flags, 1, IO_PNG_U16);
}

float *io_png_read_f32_colours(const char *path, size_t *nx, size_t *ny, size_t *nc, unsigned flags) {
  return read_colours(path, nx, ny, nc, flags, (flags & IO_PNG_FULL_DEPTH) != 0, IO_PNG_F32);
}
