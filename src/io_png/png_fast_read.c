/* The fast read of a sound file. */
#include "png_fast_read.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>
#include <zlib.h>

#include "huge_pages.h"
#include "png_deflate_walk.h"
#include "png_unfilter.h"
#include "worker_threads.h"

/* The fast path: the image data of the held file inflated in one call by libdeflate, the filters undone by
 * png_unfilter.c and the rows converted on other threads as they come. It takes only files that libpng would
 * decode without complaint: IDAT chunks in a row with sound CRCs, then an empty IEND; one zlib stream that
 * libdeflate inflates to exactly the bytes the rows need, with its check value, and that zlib (as libpng runs
 * it) takes as well, its back-references within the window its header declares; and filter types 0 to 4. libpng
 * has checked the chunks before the image data. Anything else is left to libpng, which refuses or reads it as
 * before. */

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
    const size_t len = io_png_be32(s->data + pos);
    if (len > s->size - pos - 12) return NULL;
    const png_byte *const type = s->data + pos + 4;
    if (io_png_be32(type + 4 + len) != (uint32_t)crc32(crc32(0, NULL, 0), type, (uInt)(len + 4))) return NULL;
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
    const size_t len = io_png_be32(s->data + pos);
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

/* libdeflate takes some streams that zlib refuses, so zlib's verdict, as libpng runs it, is taken from the
 * stream's structure (png_deflate_walk.c) on a thread of its own while libdeflate's bytes are unfiltered. */
typedef struct {
  const png_byte *in;
  size_t in_size, out_size;
  int sound;
} stream_check;

static void *check_stream(void *arg) {
  stream_check *const c = arg;
  c->sound = io_png_zlib_takes(c->in, c->in_size, c->out_size);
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

/* The wavefront below: a span of a row is a multiple of every pixel size (1 to 8 bytes: of 24), long enough to
 * outweigh handing it over, and short enough that a row holds two for every thread. */
#define IO_PNG_SPAN_UNIT ((size_t)24)
#define IO_PNG_SPAN_MIN ((size_t)384)
#define IO_PNG_SPAN_MAX ((size_t)4096)

static size_t span_bytes(size_t row_bytes, int threads) {
  size_t span = row_bytes / (2 * (size_t)threads) / IO_PNG_SPAN_UNIT * IO_PNG_SPAN_UNIT;
  if (span < IO_PNG_SPAN_MIN) span = IO_PNG_SPAN_MIN;
  return span > IO_PNG_SPAN_MAX ? IO_PNG_SPAN_MAX : span;
}

/* Rows wide enough to give every thread of the team a share of each. */
static int wide_enough(const image_pass *q, int threads) {
  return threads > 1 && q->h > 1 && q->row_bytes >= 4 * span_bytes(q->row_bytes, threads);
}

/* A row's count of undone spans, alone on its cache line: the threads of neighbouring rows would otherwise hand one
 * line back and forth at every span. */
typedef struct {
  _Alignas(64) atomic_size_t spans;
} row_count;

static void wait_until(const atomic_size_t *done, size_t at_least) {
  for (unsigned spins = 0; atomic_load_explicit(done, memory_order_acquire) < at_least; spins++)
    if (spins >= 64) sched_yield();
}

/* Bytes [from, to) of a row undone. The vector paths read 8 bytes a pixel: the row's last bytes take the portable
 * path, which reads nothing past the row, since the next row may be written on another thread meanwhile. */
static void unfilter_span(unsigned filter, png_byte *row, const png_byte *prev, size_t from, size_t to, size_t len,
                          size_t bpp) {
  const size_t tail = bpp * ((8 + bpp - 1) / bpp), exact = to == len && len - from > tail ? len - tail : from;
  if (to != len) {
    io_png_unfilter_span(filter, row, prev, from, to, bpp);
    return;
  }
  if (exact > from) io_png_unfilter_span(filter, row, prev, from, exact, bpp);
  io_png_unfilter_span_portable(filter, row, prev, exact, len, bpp);
}

/* The rows of pass q undone by the whole team as a wavefront: row y by thread y % team, a span at a time, each
 * span once the row above has undone the span after it (Up, Average and Paeth read the row above, up to 8 bytes
 * past the span), so that the rows follow one another a span or two apart. Each row of a plain image is converted
 * (p not null) as soon as it is undone. done holds a count for every row. */
static void unfilter_wavefront(png_byte *data, const image_pass *q, const png_byte *zeros, size_t bpp,
                               const planes_out *p, row_count *done, int threads) {
  const size_t stride = q->row_bytes + 1, span = span_bytes(q->row_bytes, threads);
  const size_t spans = (q->row_bytes + span - 1) / span;
  for (size_t y = 0; y < q->h; y++) atomic_init(&done[y].spans, 0);
#pragma omp parallel num_threads(threads)
  {
    const size_t team = (size_t)omp_get_num_threads();
    for (size_t y = (size_t)omp_get_thread_num(); y < q->h; y += team) {
      png_byte *const row = data + q->offset + y * stride;
      const png_byte *const prev = y == 0 ? zeros : row - stride + 1;
      const unsigned filter = row[0];
      for (size_t j = 0; j < spans; j++) {
        if (y > 0 && filter >= 2) wait_until(&done[y - 1].spans, j + 2 < spans ? j + 2 : spans);
        const size_t from = j * span, to = from + span < q->row_bytes ? from + span : q->row_bytes;
        unfilter_span(filter, row + 1, prev, from, to, q->row_bytes, bpp);
        atomic_store_explicit(&done[y].spans, j + 1, memory_order_release);
      }
      if (p != NULL) io_png_row_to_planes(p, row + 1, p->w, y * p->w, 1);
    }
  }
}

/* A plain image: one thread undoes the filters band after band and hands every band of rows to the others. */
static void unfilter_progressively(png_byte *data, const image_pass *q, const png_byte *zeros, size_t bpp,
                                   const planes_out *p, int threads) {
  const size_t band = io_png_band_rows(q->row_bytes);
#pragma omp parallel num_threads(threads) if (threads > 1)
#pragma omp single
  for (size_t y0 = 0; y0 < q->h; y0 += band) {
    const size_t y1 = q->h - y0 < band ? q->h : y0 + band;
    unfilter_rows(data, q, y0, y1, zeros, bpp);
#pragma omp task firstprivate(y0, y1)
    for (size_t y = y0; y < y1; y++) io_png_row_to_planes(p, data + y * (q->row_bytes + 1) + 1, p->w, y * p->w, 1);
  }
}

/* An interlaced image: its wide passes unfiltered one after the other, each by the whole team (when done, a count
 * for every row, could be had), the others side by side; then every image row gathered from them. */
static void unfilter_interlaced(png_byte *data, const image_pass *passes, const png_byte *zeros, size_t bpp,
                                const planes_out *p, row_count *done, int threads) {
  int narrow = 0;
  for (int i = 0; i < 7; i++) {
    if (done != NULL && wide_enough(&passes[i], threads))
      unfilter_wavefront(data, &passes[i], zeros, bpp, NULL, done, threads);
    else
      narrow |= 1 << i;
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int i = 6; i >= 0; i--) /* the largest first */
    if (narrow & (1 << i)) unfilter_rows(data, &passes[i], 0, passes[i].h, zeros, bpp);
  const long long height = (long long)p->h;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long yy = 0; yy < height; yy++) {
    const size_t y = (size_t)yy;
    for (int i = 0; i < 7; i++) {
      const image_pass *const q = &passes[i];
      if (q->h == 0 || y % q->dy != q->y0) continue;
      const png_byte *const row = data + q->offset + (y - q->y0) / q->dy * (q->row_bytes + 1) + 1;
      io_png_row_to_planes(p, row, q->w, y * p->w + q->x0, q->dx);
    }
  }
}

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

int io_png_fast_read(const png_stream *s, png_structp png, png_infop info, const decode_plan *plan,
                     const planes_out *p) {
  const png_byte *const ihdr = s->data + 16;
  const unsigned depth = ihdr[8], colour = ihdr[9];
  const int interlaced = ihdr[12] == 1;
  const size_t channels = io_png_channels_of(ihdr[9]);
  const int colours = (plan->transforms & IO_PNG_READ_COLOURS) != 0;
  if (channels == 0 || s->next < 8 + 8 || memcmp(s->data + s->next - 4, "IDAT", 4) != 0) return 0;
  /* Samples looked up: low-bit ones, and a palette's indices when its colours are asked for. */
  const int look_up = depth < 8 || (colour == 3 && colours);
  size_t planes = channels - ((plan->transforms & IO_PNG_READ_STRIP_ALPHA) && (colour & 4) ? 1 : 0);
  if (colour == 3 && colours) planes = plan->grey_planes ? 1 : 3;
  if (planes != p->c || io_png_be32(ihdr) != p->w || io_png_be32(ihdr + 4) != p->h || (depth > 8 && colour == 3))
    return 0;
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
  stream_check check = {in, in_size, total, 0};
  pthread_t checker;
  /* A small image is checked on this thread: starting one would cost more. */
  const int checking =
      ok && total > IO_PNG_READ_BAND_BYTES && pthread_create(&checker, NULL, check_stream, &check) == 0;
  if (ok) {
    tvsplit_advise_huge_pages(data, total);
    memset(data + total, 0, IO_PNG_UNFILTER_SLACK);
    ok = inflate_exactly(in, in_size, data, total);
    for (int i = 0; ok && i < count; i++) ok = filters_known(data, &passes[i]);
  }
  if (ok) {
    const size_t tasks = p->plane * p->c * io_png_held_size(p->held) / 65536 + 1;
    const int threads = tvsplit_threads_for(tasks < p->h ? tasks : p->h);
    /* A count of spans for each row of the tallest pass, for the wavefront; without it, the rows go as before. */
    size_t tallest = 0;
    for (int i = 0; i < count; i++) tallest = passes[i].h > tallest ? passes[i].h : tallest;
    row_count *const done = threads > 1 ? aligned_alloc(sizeof *done, (tallest + 1) * sizeof *done) : NULL;
    if (interlaced) {
      unfilter_interlaced(data, passes, zeros, bpp, &fast, done, threads);
    } else if (done != NULL && wide_enough(&passes[0], threads)) {
      unfilter_wavefront(data, passes, zeros, bpp, &fast, done, threads);
    } else {
      const size_t band = io_png_band_rows(passes[0].row_bytes), bands = (p->h + band - 1) / band;
      unfilter_progressively(data, passes, zeros, bpp, &fast, tvsplit_threads_for(tasks < bands ? tasks : bands));
    }
    free(done);
  }
  /* A thread that could not start leaves the check to this one too. */
  if (checking)
    pthread_join(checker, NULL);
  else if (ok)
    check_stream(&check);
  ok = ok && check.sound;
  free(zeros);
  free(data);
  free(joined);
  return ok;
}
