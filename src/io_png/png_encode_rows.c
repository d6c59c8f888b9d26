/* The row-pulling encoder: the filtered stream of png_encode.c made pass by pass from rows fetched as they are
 * needed, into a window of a few pieces per thread that is deflated, emitted and reused. A piece's bytes and its
 * deflate do not depend on what else is in memory, so the file is the whole-image encoder's. DEFAULT's level is
 * chosen from sample pieces spread over the whole stream before any other piece is deflated, so those pieces
 * are made first, from their own rows, and kept deflated for their turn. */
#include <omp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "png_encode.h"
#include "worker_threads.h"

/* Pieces deflated side by side per deflating thread. */
#define IO_PNG_PIECES_PER_THREAD 2
/* Rows gathered and filtered by one task. */
#define IO_PNG_ROWS_PER_TASK 8

typedef struct {
  io_png_row_source source;
  void *user;
  int source_failed;
  const io_png_sample_kind *kind;
  size_t nx, nc, bpp, fetched_row; /* fetched_row: the bytes of one fetched image row */
  pass_layout layout[7];
  size_t total, piece_bytes, count;
  /* The next row to filter: row `row` of pass `pass` (7 when the stream is done). */
  int pass;
  size_t row;
  /* Filtered bytes from stream position window_pos on. */
  unsigned char *window;
  size_t capacity, window_pos, filled;
  /* Fetched image rows (fetch_rows of them), and the pass rows gathered from them after the one above. */
  unsigned char *fetched, *gathered;
  size_t fetch_rows, gathered_row;
} row_stream;

static size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

static int fetch(row_stream *s, int p, size_t r0, size_t n) {
  const size_t y0 = io_png_adam7[p][1], dy = io_png_adam7[p][3];
  const uint32_t first = (uint32_t)(y0 + r0 * dy), end = (uint32_t)(y0 + (r0 + n - 1) * dy + 1);
  if (s->source(s->user, first, end, (uint32_t)dy, s->fetched) != 0) {
    s->source_failed = 1;
    return 0;
  }
  return 1;
}

/* Gathers fetched row i of pass p into gathered row slot. */
static void gather(const row_stream *s, int p, size_t i, size_t slot) {
  io_png_gather_pixels(s->fetched + i * s->fetched_row, s->kind, s->nc, 1, s->nc, io_png_adam7[p][0],
                       io_png_adam7[p][2], s->layout[p].width, s->gathered + slot * s->gathered_row);
}

/* Moves to row r of the first pass from p on that has rows, with zeros as the row above. */
static void start_pass(row_stream *s, int p) {
  while (p < 7 && s->layout[p].height == 0) p++;
  s->pass = p;
  s->row = 0;
  if (p < 7) memset(s->gathered, 0, s->layout[p].width * s->bpp);
}

/* Places the next row at the start of the row of the stream that holds byte pos, with the window empty there. */
static int seek(row_stream *s, size_t pos) {
  int p = 0;
  while (s->layout[p].height == 0 || pos >= s->layout[p].offset + s->layout[p].height * s->layout[p].row_bytes) p++;
  start_pass(s, p);
  s->row = (pos - s->layout[p].offset) / s->layout[p].row_bytes;
  s->window_pos = s->layout[p].offset + s->row * s->layout[p].row_bytes;
  s->filled = 0;
  if (s->row == 0) return 1;
  if (!fetch(s, p, s->row - 1, 1)) return 0;
  gather(s, p, 0, 0);
  return 1;
}

/* Filters rows into the window until it reaches stream position `until` or the stream ends. The caller leaves
 * room: the window up to `until` and two rows more. */
static int produce(row_stream *s, size_t until) {
  while (s->pass < 7 && s->window_pos + s->filled < until) {
    const int p = s->pass;
    const pass_layout *const l = &s->layout[p];
    if (s->row == l->height) {
      start_pass(s, p + 1);
      continue;
    }
    const size_t wanted = (until - s->window_pos - s->filled + l->row_bytes - 1) / l->row_bytes;
    size_t n = smaller(smaller(l->height - s->row, wanted), s->fetch_rows);
    n = smaller(n, (s->capacity - s->filled) / l->row_bytes);
    if (!fetch(s, p, s->row, n)) return 0;
    const long long rows = (long long)n;
    const size_t tasks = (n + IO_PNG_ROWS_PER_TASK - 1) / IO_PNG_ROWS_PER_TASK;
    const int threads = tvsplit_threads_for(tasks);
    unsigned char *const out = s->window + s->filled;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
#pragma omp for schedule(static)
      for (long long i = 0; i < rows; i++) gather(s, p, (size_t)i, (size_t)i + 1);
#pragma omp for schedule(static)
      for (long long i = 0; i < rows; i++)
        io_png_filter_row(s->gathered + ((size_t)i + 1) * s->gathered_row, s->gathered + (size_t)i * s->gathered_row,
                          l->row_bytes - 1, s->bpp, out + (size_t)i * l->row_bytes);
    }
    memcpy(s->gathered, s->gathered + n * s->gathered_row, l->row_bytes - 1);
    s->filled += n * l->row_bytes;
    s->row += n;
  }
  return 1;
}

/* The deflating side: a batch of pieces at a time, DEFAULT's samples kept from the start. */
typedef struct {
  io_png_compression compression;
  unsigned levels;
  int chosen; /* DEFAULT's level for the pieces other than its samples */
  compressors cs;
  piece *batch;       /* the pieces of the window */
  size_t *indices;    /* of the batch's pieces to deflate */
  unsigned char *out; /* room for each piece of the batch, then each thread's scratch */
  size_t room, batch_pieces;
  piece *samples; /* DEFAULT's sample pieces, deflated, with their bytes and room */
  unsigned char *sample_bytes, *sample_out;
  size_t sample_count;
  uint32_t adler; /* of the stream emitted so far */
} piece_deflater;

/* The sample among DEFAULT's that is piece g, or null. */
static const piece *sample_of(const piece_deflater *d, size_t g, size_t count) {
  if (d->compression != IO_PNG_COMPRESSION_DEFAULT) return NULL;
  for (size_t i = 0; i < d->sample_count; i++)
    if (io_png_sample_piece(i, count) == g) return &d->samples[i];
  return NULL;
}

static void set_piece(piece *pc, const unsigned char *in, size_t size, size_t g, size_t count, unsigned char *out) {
  memset(pc, 0, sizeof *pc);
  pc->in = in;
  pc->size = size;
  pc->last = g == count - 1;
  pc->only = count == 1;
  pc->out = out;
}

/* DEFAULT's samples: each made from its rows, then deflated at every level at once, and the level chosen. */
static int deflate_samples(row_stream *s, piece_deflater *d) {
  for (size_t i = 0; i < d->sample_count; i++) {
    const size_t g = io_png_sample_piece(i, s->count), start = g * s->piece_bytes;
    const size_t size = smaller(s->piece_bytes, s->total - start);
    if (!seek(s, start) || !produce(s, start + size)) return 0;
    unsigned char *const bytes = d->sample_bytes + i * s->piece_bytes;
    memcpy(bytes, s->window + (start - s->window_pos), size);
    set_piece(&d->samples[i], bytes, size, g, s->count, d->sample_out + i * d->room);
    d->indices[i] = i;
  }
  return io_png_try_samples(d->samples, d->indices, d->sample_count, d->levels, d->room, &d->chosen);
}

/* Deflates and emits the whole pieces of the window (with the last, partial one when the stream has ended), a
 * batch at most, then keeps the rest of the window at its start. */
static int flush(row_stream *s, piece_deflater *d, io_png_sink sink, void *user) {
  const int ended = s->window_pos + s->filled == s->total;
  const size_t first = s->window_pos / s->piece_bytes;
  const size_t whole = s->filled / s->piece_bytes;
  const size_t m = smaller(d->batch_pieces, ended ? (s->filled + s->piece_bytes - 1) / s->piece_bytes : whole);
  size_t listed = 0;
  for (size_t j = 0; j < m; j++) {
    const size_t size = smaller(s->piece_bytes, s->filled - j * s->piece_bytes);
    set_piece(&d->batch[j], s->window + j * s->piece_bytes, size, first + j, s->count,
              d->out + ((size_t)d->cs.threads + j) * d->room);
    if (sample_of(d, first + j, s->count) == NULL) d->indices[listed++] = j;
  }
  /* d->out holds the deflating threads' scratch, then the batch's rooms. */
  int ok = d->compression == IO_PNG_COMPRESSION_DEFAULT
               ? io_png_deflate_listed(&d->cs, d->chosen, 1, d->batch, d->indices, listed, d->out, d->room)
               : io_png_try_levels(&d->cs, d->levels, d->batch, d->indices, listed, d->out, d->room, &d->chosen);
  for (size_t j = 0; ok && j < m; j++) {
    const size_t g = first + j;
    const piece *const sample = sample_of(d, g, s->count);
    const piece *const pc = sample != NULL ? sample : &d->batch[j];
    ok = !pc->failed;
    if (!ok) break;
    d->adler = io_png_adler_after(d->adler, pc, g == 0);
    unsigned char trailer[4];
    io_png_put32(trailer, d->adler);
    ok = io_png_emit_idat(sink, user, pc, g == 0, pc->last ? trailer : NULL);
  }
  const size_t used = smaller(m * s->piece_bytes, s->filled);
  memmove(s->window, s->window + used, s->filled - used);
  s->window_pos += used;
  s->filled -= used;
  return ok;
}

static void release(row_stream *s, piece_deflater *d) {
  if (d->cs.of_thread != NULL) io_png_release_compressors(&d->cs);
  free(d->cs.of_thread);
  free(d->batch);
  free(d->indices);
  free(d->out);
  free(d->samples);
  free(d->sample_bytes);
  free(d->sample_out);
  free(s->window);
  free(s->fetched);
  free(s->gathered);
}

/* n * a, or 0 when it overflows. */
static size_t times(size_t n, size_t a) {
  size_t r;
  return io_png_mul_size(n, a, &r) ? r : 0;
}

int io_png_encode_row_source(io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece_bytes,
                             io_png_compression compression, io_png_row_source source, void *source_user,
                             io_png_sink sink, void *user, int *source_failed) {
  *source_failed = 0;
  row_stream s;
  memset(&s, 0, sizeof s);
  piece_deflater d;
  memset(&d, 0, sizeof d);
  s.kind = io_png_kind(sample);
  if (s.kind == NULL || piece_bytes == 0 || piece_bytes > UINT32_MAX / 2) return -1;
  s.source = source;
  s.user = source_user;
  s.nx = nx;
  s.nc = nc;
  s.bpp = nc * (size_t)(s.kind->bits / 8);
  s.piece_bytes = piece_bytes;
  if (!io_png_lay_out_passes(nx, ny, s.bpp, s.layout, &s.total)) return -1;
  s.count = (s.total + piece_bytes - 1) / piece_bytes;
  s.gathered_row = times(nx, s.bpp);
  s.fetched_row = times(times(nx, nc), s.kind->size);
  if (s.gathered_row == 0 || s.fetched_row == 0) return -1;

  const int threads = tvsplit_threads_for(s.count);
  d.compression = compression;
  d.levels = io_png_levels_of(compression);
  d.cs.threads = threads;
  d.batch_pieces = smaller(s.count, (size_t)threads * IO_PNG_PIECES_PER_THREAD);
  d.room = io_png_piece_room(s.count == 1 ? s.total : piece_bytes);
  d.sample_count = compression == IO_PNG_COMPRESSION_DEFAULT ? io_png_sample_count(s.count) : 0;
  /* The window: the batch's pieces and two of the widest rows (a piece made alone starts within a row). */
  s.capacity = times(d.batch_pieces, piece_bytes) + 2 * (s.gathered_row + 1);
  s.fetch_rows = s.capacity / s.fetched_row > 0 ? s.capacity / s.fetched_row : 1;
  const size_t indices = d.batch_pieces > d.sample_count ? d.batch_pieces : d.sample_count;
  int ok = s.capacity > 2 * s.gathered_row && (s.window = malloc(s.capacity)) != NULL &&
           (s.fetched = malloc(times(s.fetch_rows, s.fetched_row))) != NULL &&
           (s.gathered = malloc(times(s.fetch_rows + 1, s.gathered_row))) != NULL &&
           (d.batch = calloc(d.batch_pieces, sizeof *d.batch)) != NULL &&
           (d.indices = calloc(indices, sizeof *d.indices)) != NULL &&
           (d.out = malloc(times(d.batch_pieces + (size_t)threads, d.room))) != NULL &&
           (d.cs.of_thread = calloc((size_t)threads * LIBDEFLATE_LEVELS, sizeof *d.cs.of_thread)) != NULL;
  if (ok && d.sample_count > 0)
    ok = (d.samples = calloc(d.sample_count, sizeof *d.samples)) != NULL &&
         (d.sample_bytes = malloc(d.sample_count * piece_bytes)) != NULL &&
         (d.sample_out = malloc(times(d.sample_count, d.room))) != NULL;
  ok = ok && (d.sample_count == 0 || deflate_samples(&s, &d));
  ok = ok && io_png_emit_header(sink, user, nx, ny, nc, (int)s.kind->bits) && seek(&s, 0);
  while (ok) {
    ok = produce(&s, s.window_pos + d.batch_pieces * piece_bytes) && flush(&s, &d, sink, user);
    if (s.window_pos == s.total) break;
  }
  ok = ok && io_png_emit_end(sink, user);
  *source_failed = s.source_failed;
  release(&s, &d);
  return ok ? 0 : -1;
}
