/* The PNG encoder of io_png. The rows of each Adam7 pass are filtered in parallel, each with the filter that
 * gives the smallest sum of absolute (signed) bytes; the filtered stream is cut into pieces of a fixed size,
 * and every piece is deflated on its own, primed with the 32 KiB before it as its dictionary and ended on a
 * byte boundary, so that the pieces simply follow one another in one zlib stream whose Adler-32 is combined
 * from theirs. Nothing depends on the number of threads or on which thread does what. */
#include "png_encode.h"

#include <omp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "huge_pages.h"
#include "png_quantise.h"
#include "worker_threads.h"

/* zlib level 6 with Z_FILTERED, as libpng's default for filtered rows, with one of two match searches. */
#define IO_PNG_DEFLATE_LEVEL 6
#define IO_PNG_DEFLATE_STRATEGY Z_FILTERED
#define IO_PNG_WINDOW_BYTES ((size_t)1 << 15)

/* zlib's lazy matching as deflateTune sets it. */
typedef struct {
  int good_length, max_lazy, nice_length, max_chain;
} match_search;

/* The thorough search cuts level 6's chains from 128 to 64: on upscaled photographs 0.5 to 1.2% larger than
 * libpng's files in 70% of the time. The brief one follows chains of 4 and stops at matches of 16 bytes: twice as
 * fast again; on fine detail such as a texture, whose matches are short and near, no larger (often smaller: the
 * long search trades near matches for far ones that cost more bits), on photographs 0.2 to 0.8% larger at 2048²
 * but 2.3 to 3.7% at 8192², where smooth gradients repeat far back. */
static const match_search thorough_search = {8, 16, 64, 64};
static const match_search brief_search = {8, 16, 16, 4};

/* The brief search is chosen for a whole image by trial: both deflate a few samples of its filtered stream, spread
 * evenly, each primed like a piece; when the brief one's samples are at most 1% larger in all, it deflates every
 * piece, in about half the time. Smaller streams keep the thorough search, as the trials would cost more than
 * they could save. */
#define IO_PNG_TRIAL_SAMPLES 8
#define IO_PNG_BRIEF_TOLERANCE_PERCENT 1
/* 16-bit samples are mostly noise in their low bytes (sensor noise, dither, interpolation), where the long search
 * walks its chains and finds nothing: on photographs dithered to 16 bits the brief search's files are 5 to 9%
 * larger, for less than half the time. */
#define IO_PNG_BRIEF_TOLERANCE_PERCENT_16 10
#define IO_PNG_TRIAL_BYTES ((size_t)1 << 14)
#define IO_PNG_TRIAL_MIN_STREAM ((size_t)1 << 21)
/* Rows of one pass filtered by one task: enough to outweigh rebuilding the row above the first. */
#define IO_PNG_BAND_ROWS 16
/* Filtered bytes that make it worth one more filtering thread. */
#define IO_PNG_FILTER_BYTES_PER_THREAD ((size_t)1 << 16)

/* Adam7: first column and row of each pass, and its steps across and down. */
static const unsigned char adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

typedef struct {
  const void *data;
  const io_png_sample_kind *kind;
  size_t nx, ny, nc;
} planar_image;

/* Where one pass lies in the filtered stream; an empty pass has no rows, not even filter bytes. */
typedef struct {
  size_t width, height, row_bytes; /* row_bytes counts the filter byte */
  size_t offset;                   /* of its first row in the filtered stream */
  size_t first_band;               /* index of its first band of rows among all passes' bands */
} pass_layout;

/* One piece of the filtered stream and what deflating it gave. */
typedef struct {
  size_t start, size; /* in the filtered stream */
  unsigned char *out; /* room for its deflated bytes */
  size_t out_size;    /* deflated bytes */
  uLong adler, crc;   /* of the piece, and of its deflated bytes */
  int ok;
} piece;

/* Pixels of a pass along an image side of n: those at start, start + step, ... */
static size_t pass_extent(size_t n, size_t start, size_t step) { return n > start ? (n - start + step - 1) / step : 0; }

/* *out = a * b + c, or 0 when that does not fit in size_t. */
static int mul_add_size(size_t a, size_t b, size_t c, size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return 0;
  if (a * b > SIZE_MAX - c) return 0;
  *out = a * b + c;
  return 1;
}

/* The passes' places in the filtered stream, for pixels of bpp bytes; 0 when its size does not fit in size_t. */
static int lay_out_passes(size_t nx, size_t ny, size_t bpp, pass_layout layout[7], size_t *total, size_t *bands) {
  size_t offset = 0, band = 0;
  for (int p = 0; p < 7; p++) {
    pass_layout *const l = &layout[p];
    l->width = pass_extent(nx, adam7[p][0], adam7[p][2]);
    l->height = pass_extent(ny, adam7[p][1], adam7[p][3]);
    if (l->width == 0) l->height = 0;
    if (!mul_add_size(l->width, bpp, 1, &l->row_bytes) || !mul_add_size(l->height, l->row_bytes, offset, &offset))
      return 0;
    l->offset = offset - l->height * l->row_bytes;
    l->first_band = band;
    band += (l->height + IO_PNG_BAND_ROWS - 1) / IO_PNG_BAND_ROWS;
  }
  *total = offset;
  *bands = band;
  return 1;
}

/* The interleaved bytes of row r of pass p: byte i*nc + k is sample k of the pass's pixel i; at 16 bits, bytes
 * 2*(i*nc + k) and the next hold it, most significant first. */
static void gather_row(const planar_image *im, int p, size_t width, size_t r, unsigned char *out) {
  const size_t y = adam7[p][1] + r * adam7[p][3], x0 = adam7[p][0], dx = adam7[p][2];
  const size_t nc = im->nc, plane = im->nx * im->ny;
  for (size_t k = 0; k < nc; k++) {
    const size_t base = k * plane + y * im->nx + x0;
    switch (im->kind->held) {
      case IO_PNG_HELD_U8: {
        const unsigned char *in = (const unsigned char *)im->data + base;
        for (size_t i = 0; i < width; i++) out[i * nc + k] = in[i * dx];
        break;
      }
      case IO_PNG_HELD_U16: {
        const uint16_t *in = (const uint16_t *)im->data + base;
        for (size_t i = 0; i < width; i++) {
          out[2 * (i * nc + k)] = (unsigned char)(in[i * dx] >> 8);
          out[2 * (i * nc + k) + 1] = (unsigned char)in[i * dx];
        }
        break;
      }
      case IO_PNG_HELD_F32: {
        const float *in = (const float *)im->data + base;
        if (im->kind->bits == 8) {
          for (size_t i = 0; i < width; i++) out[i * nc + k] = io_png_quantise_sample(in[i * dx]);
          break;
        }
        for (size_t i = 0; i < width; i++) {
          const uint16_t v = io_png_quantise16_sample(in[i * dx]);
          out[2 * (i * nc + k)] = (unsigned char)(v >> 8);
          out[2 * (i * nc + k) + 1] = (unsigned char)v;
        }
        break;
      }
    }
  }
}

/* A filtered byte's weight in the choice of filter: its distance from 0 as a signed byte. */
static inline uint32_t weight(int v) {
  const unsigned char b = (unsigned char)v;
  return b < 128 ? b : 256u - b;
}

/* The Paeth predictor of PNG: whichever of left, above and upper left is closest to left + above - upper left,
 * preferring them in that order. */
static inline int paeth(int a, int b, int c) {
  const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/* Bytes i of filter f's output for i in [from, to), where a is the byte bpp to the left (0 before the first
 * pixel), b the byte above and c the one above a (prior is zeros on a pass's first row). Filters: 0 none, 1 sub,
 * 2 up, 3 average, 4 Paeth. Each loop is branch-free so that it vectorises. */
static void apply_filter(int f, const unsigned char *raw, const unsigned char *prior, size_t bpp, size_t n,
                         unsigned char *out) {
  switch (f) {
    case 0:
      memcpy(out, raw, n);
      break;
    case 1:
      memcpy(out, raw, bpp);
      for (size_t i = bpp; i < n; i++) out[i] = (unsigned char)(raw[i] - raw[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; i++) out[i] = (unsigned char)(raw[i] - prior[i]);
      break;
    case 3:
      for (size_t i = 0; i < bpp; i++) out[i] = (unsigned char)(raw[i] - (prior[i] >> 1));
      for (size_t i = bpp; i < n; i++) out[i] = (unsigned char)(raw[i] - ((raw[i - bpp] + prior[i]) >> 1));
      break;
    default:
      /* Before the first pixel a and c are 0, so Paeth predicts b. */
      for (size_t i = 0; i < bpp; i++) out[i] = (unsigned char)(raw[i] - prior[i]);
      for (size_t i = bpp; i < n; i++) out[i] = (unsigned char)(raw[i] - paeth(raw[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

/* out = the filter type and the n bytes of raw filtered with it, for the filter whose bytes weigh least (the
 * first of the five on a tie); prior is the row above in the same pass, zeros for its first row. The sums fit:
 * a row holds at most 8 * 1000000 bytes of weight 128 or less. */
static void filter_row(const unsigned char *raw, const unsigned char *prior, size_t n, size_t bpp, unsigned char *out) {
  const size_t head = bpp < n ? bpp : n;
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (size_t i = 0; i < head; i++) {
    const int x = raw[i], b = prior[i];
    s0 += weight(x);
    s1 += weight(x);
    s2 += weight(x - b);
    s3 += weight(x - (b >> 1));
    s4 += weight(x - b);
  }
  for (size_t i = head; i < n; i++) {
    const int x = raw[i], a = raw[i - bpp], b = prior[i], c = prior[i - bpp];
    s0 += weight(x);
    s1 += weight(x - a);
    s2 += weight(x - b);
    s3 += weight(x - ((a + b) >> 1));
    s4 += weight(x - paeth(a, b, c));
  }
  const uint32_t sum[5] = {s0, s1, s2, s3, s4};
  int best = 0;
  for (int f = 1; f < 5; f++)
    if (sum[f] < sum[best]) best = f;
  out[0] = (unsigned char)best;
  apply_filter(best, raw, prior, bpp, n, out + 1);
}

/* Filters one band: up to IO_PNG_BAND_ROWS rows of pass p from row r0, using two rows of scratch. */
static void filter_band(const planar_image *im, int p, const pass_layout *l, size_t r0, unsigned char *scratch,
                        unsigned char *stream) {
  const size_t n = l->row_bytes - 1;
  unsigned char *prior = scratch, *raw = scratch + n;
  if (r0 == 0)
    memset(prior, 0, n);
  else
    gather_row(im, p, l->width, r0 - 1, prior);
  const size_t r1 = r0 + IO_PNG_BAND_ROWS < l->height ? r0 + IO_PNG_BAND_ROWS : l->height;
  for (size_t r = r0; r < r1; r++) {
    gather_row(im, p, l->width, r, raw);
    filter_row(raw, prior, n, im->nc * (size_t)(im->kind->bits / 8), stream + l->offset + r * l->row_bytes);
    unsigned char *const t = prior;
    prior = raw;
    raw = t;
  }
}

static void filter_image(const planar_image *im, const pass_layout layout[7], size_t bands, unsigned char *scratch,
                         size_t scratch_per_thread, int threads, unsigned char *stream) {
  const long long count = (long long)bands;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (long long b = 0; b < count; b++) {
    int p = 6;
    while ((size_t)b < layout[p].first_band) p--;
    const size_t r0 = ((size_t)b - layout[p].first_band) * IO_PNG_BAND_ROWS;
    filter_band(im, p, &layout[p], r0, scratch + (size_t)omp_get_thread_num() * scratch_per_thread, stream);
  }
}

/* Deflates size bytes of the stream from start into out on z with the given search: raw deflate primed with the
 * window before them, ended on a byte boundary (Z_SYNC_FLUSH), or with the final block when last. Returns the
 * deflated size, or 0 when zlib failed or out_room did not suffice. */
static size_t deflate_span(z_stream *z, const match_search *search, const unsigned char *stream, size_t start,
                           size_t size, unsigned char *out, size_t out_room, int last) {
  /* A reset restores the level's own search parameters, so the tuning follows it. */
  if (deflateReset(z) != Z_OK ||
      deflateTune(z, search->good_length, search->max_lazy, search->nice_length, search->max_chain) != Z_OK)
    return 0;
  const size_t window = start < IO_PNG_WINDOW_BYTES ? start : IO_PNG_WINDOW_BYTES;
  if (window > 0 && deflateSetDictionary(z, stream + start - window, (uInt)window) != Z_OK) return 0;
  z->next_in = (Bytef *)(stream + start);
  z->avail_in = (uInt)size;
  z->next_out = out;
  z->avail_out = (uInt)out_room;
  const int rc = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
  /* Room left over means the flush is complete. */
  if (last ? rc != Z_STREAM_END : rc != Z_OK || z->avail_in != 0 || z->avail_out == 0) return 0;
  return out_room - z->avail_out;
}

static void deflate_piece(z_stream *z, const match_search *search, const unsigned char *stream, piece *pc,
                          size_t out_room, int last) {
  pc->out_size = deflate_span(z, search, stream, pc->start, pc->size, pc->out, out_room, last);
  pc->ok = pc->out_size > 0;
  if (pc->ok) {
    pc->adler = adler32(1L, stream + pc->start, (uInt)pc->size);
    pc->crc = crc32(0L, pc->out, (uInt)pc->out_size);
  }
}

static void deflate_pieces(z_stream *zs, int threads, const match_search *search, const unsigned char *stream,
                           piece *pieces, size_t count, size_t out_room) {
  const long long n = (long long)count;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (long long k = 0; k < n; k++)
    deflate_piece(&zs[omp_get_thread_num()], search, stream, &pieces[k], out_room, k == n - 1);
}

/* The search for a stream of total bytes, by the trials described above, with thread t deflating into
 * scratch + t * scratch_room (scratch_room at least zlib's bound for a trial); the brief one is taken when its
 * samples are at most tolerance percent larger. */
static const match_search *choose_search(z_stream *zs, int threads, const unsigned char *stream, size_t total,
                                         unsigned char *scratch, size_t scratch_room, unsigned tolerance) {
  if (total < IO_PNG_TRIAL_MIN_STREAM) return &thorough_search;
  size_t deflated[2][IO_PNG_TRIAL_SAMPLES];
  const int trials = 2 * IO_PNG_TRIAL_SAMPLES;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int t = 0; t < trials; t++) {
    const int brief = t % 2, sample = t / 2;
    /* Sample i is centred on the (2i + 1)/16th of the stream. */
    const size_t start = total / (2 * IO_PNG_TRIAL_SAMPLES) * (2 * (size_t)sample + 1) - IO_PNG_TRIAL_BYTES / 2;
    const int me = omp_get_thread_num();
    deflated[brief][sample] = deflate_span(&zs[me], brief ? &brief_search : &thorough_search, stream, start,
                                           IO_PNG_TRIAL_BYTES, scratch + (size_t)me * scratch_room, scratch_room, 0);
  }
  size_t sum[2] = {0, 0};
  for (int i = 0; i < IO_PNG_TRIAL_SAMPLES; i++) {
    if (deflated[0][i] == 0 || deflated[1][i] == 0) return &thorough_search;
    sum[0] += deflated[0][i];
    sum[1] += deflated[1][i];
  }
  return sum[1] * 100 <= sum[0] * (100 + tolerance) ? &brief_search : &thorough_search;
}

int io_png_brief_search_for(const unsigned char *stream, size_t total) {
  const int threads = tvsplit_threads_for(2 * IO_PNG_TRIAL_SAMPLES);
  z_stream *const zs = calloc((size_t)threads, sizeof *zs);
  int ready = 0, brief = -1;
  while (zs != NULL && ready < threads &&
         deflateInit2(&zs[ready], IO_PNG_DEFLATE_LEVEL, Z_DEFLATED, -15, 8, IO_PNG_DEFLATE_STRATEGY) == Z_OK)
    ready++;
  const size_t room = zs == NULL ? 0 : deflateBound(&zs[0], IO_PNG_TRIAL_BYTES) + 16;
  unsigned char *const scratch = ready == threads ? malloc((size_t)threads * room) : NULL;
  if (scratch != NULL)
    brief = choose_search(zs, threads, stream, total, scratch, room, IO_PNG_BRIEF_TOLERANCE_PERCENT) == &brief_search;
  for (int t = 0; t < ready; t++) deflateEnd(&zs[t]);
  free(scratch);
  free(zs);
  return brief;
}

static void put32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static int emit(io_png_sink sink, void *user, const unsigned char *bytes, size_t size) {
  return size == 0 || sink(user, bytes, size) == 0;
}

/* Signature and IHDR: the bit depth, the colour type of nc, deflate, adaptive filtering, Adam7. */
static int emit_header(io_png_sink sink, void *user, size_t nx, size_t ny, size_t nc, int bits) {
  static const unsigned char colour_type[5] = {0, 0, 4, 2, 6};
  unsigned char h[33] = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  put32(h + 16, (uint32_t)nx);
  put32(h + 20, (uint32_t)ny);
  h[24] = (unsigned char)bits;
  h[25] = colour_type[nc];
  h[26] = 0;
  h[27] = 0;
  h[28] = 1;
  put32(h + 29, (uint32_t)crc32(0L, h + 12, 17));
  return emit(sink, user, h, sizeof h);
}

/* One IDAT chunk per piece; the first also carries the zlib header, the last the stream's Adler-32. */
static int emit_idat(io_png_sink sink, void *user, const piece *pieces, size_t count) {
  /* CMF: deflate with a 32 KiB window. FLG: the class of the level (0 fastest .. 3 best) and the check
   * bits that make the two bytes a multiple of 31. */
  const unsigned level_class = IO_PNG_DEFLATE_LEVEL < 2    ? 0
                               : IO_PNG_DEFLATE_LEVEL < 6  ? 1
                               : IO_PNG_DEFLATE_LEVEL == 6 ? 2
                                                           : 3;
  unsigned char zlib_header[2] = {0x78, (unsigned char)(level_class << 6)};
  zlib_header[1] = (unsigned char)(zlib_header[1] + 31 - (0x78u * 256 + zlib_header[1]) % 31);
  uLong adler = pieces[0].adler;
  for (size_t k = 1; k < count; k++) adler = adler32_combine(adler, pieces[k].adler, (z_off_t)pieces[k].size);
  unsigned char trailer[4];
  put32(trailer, (uint32_t)adler);

  for (size_t k = 0; k < count; k++) {
    const size_t head = k == 0 ? 2 : 0, tail = k == count - 1 ? 4 : 0;
    unsigned char prefix[10];
    put32(prefix, (uint32_t)(head + pieces[k].out_size + tail));
    memcpy(prefix + 4, "IDAT", 4);
    memcpy(prefix + 8, zlib_header, head);
    uLong crc = crc32(0L, prefix + 4, (uInt)(4 + head));
    crc = crc32_combine(crc, pieces[k].crc, (z_off_t)pieces[k].out_size);
    crc = crc32(crc, trailer, (uInt)tail);
    unsigned char suffix[8];
    memcpy(suffix, trailer, tail);
    put32(suffix + tail, (uint32_t)crc);
    if (!emit(sink, user, prefix, 8 + head) || !emit(sink, user, pieces[k].out, pieces[k].out_size) ||
        !emit(sink, user, suffix, tail + 4))
      return 0;
  }
  return 1;
}

static int emit_end(io_png_sink sink, void *user) {
  static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  return emit(sink, user, iend, sizeof iend);
}

/* Everything one encoding needs, obtained before any thread starts so that no thread can fail to get it. */
typedef struct {
  unsigned char *stream;  /* the filtered rows of all passes */
  unsigned char *scratch; /* two rows per filtering thread */
  unsigned char *out;     /* out_room bytes per piece */
  piece *pieces;
  z_stream *zs; /* one per deflating thread */
  int streams_ready;
} encoder;

static void release(encoder *e) {
  for (int t = 0; t < e->streams_ready; t++) deflateEnd(&e->zs[t]);
  free(e->zs);
  free(e->pieces);
  free(e->out);
  free(e->scratch);
  free(e->stream);
}

int io_png_encode_planes(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece_bytes,
                         io_png_compression compression, io_png_sink sink, void *user) {
  pass_layout layout[7];
  size_t total, bands;
  const io_png_sample_kind *const kind = io_png_kind(sample);
  if (kind == NULL) return -1;
  const int bits = (int)kind->bits;
  const size_t bpp = nc * (size_t)(bits / 8);
  if (piece_bytes == 0 || piece_bytes > UINT32_MAX / 2 || !lay_out_passes(nx, ny, bpp, layout, &total, &bands))
    return -1;
  const planar_image im = {data, kind, nx, ny, nc};
  const size_t count = (total + piece_bytes - 1) / piece_bytes;
  /* Small images are filtered on fewer threads than bands: waking a thread costs more than a few rows. */
  const size_t filter_tasks =
      bands < total / IO_PNG_FILTER_BYTES_PER_THREAD + 1 ? bands : total / IO_PNG_FILTER_BYTES_PER_THREAD + 1;
  const int filter_threads = tvsplit_threads_for(filter_tasks), deflate_threads = tvsplit_threads_for(count);
  size_t row; /* the widest pass row */
  if (!mul_add_size(nx, bpp, 0, &row)) return -1;

  encoder e = {NULL, NULL, NULL, NULL, NULL, 0};
  size_t scratch_bytes, out_room = 0, out_bytes;
  int ok = mul_add_size(2 * (size_t)filter_threads, row, 0, &scratch_bytes) && (e.stream = malloc(total)) != NULL &&
           (tvsplit_advise_huge_pages(e.stream, total), 1) && (e.scratch = malloc(scratch_bytes)) != NULL &&
           (e.pieces = calloc(count, sizeof *e.pieces)) != NULL &&
           (e.zs = calloc((size_t)deflate_threads, sizeof *e.zs)) != NULL;
  while (ok && e.streams_ready < deflate_threads) {
    ok =
        deflateInit2(&e.zs[e.streams_ready], IO_PNG_DEFLATE_LEVEL, Z_DEFLATED, -15, 8, IO_PNG_DEFLATE_STRATEGY) == Z_OK;
    e.streams_ready += ok;
  }
  if (ok) {
    /* Room for a piece: zlib's bound for a whole stream, plus the empty block a sync flush adds. */
    out_room = deflateBound(&e.zs[0], (uLong)piece_bytes) + 16;
    /* The trials use one piece's room per thread, and there may be more threads than pieces. */
    const size_t rooms = count > (size_t)deflate_threads ? count : (size_t)deflate_threads;
    ok = mul_add_size(rooms, out_room, 0, &out_bytes) && (e.out = malloc(out_bytes)) != NULL;
  }
  if (!ok) {
    release(&e);
    return -1;
  }
  for (size_t k = 0; k < count; k++) {
    e.pieces[k].start = k * piece_bytes;
    e.pieces[k].size = k == count - 1 ? total - k * piece_bytes : piece_bytes;
    e.pieces[k].out = e.out + k * out_room;
  }

  filter_image(&im, layout, bands, e.scratch, 2 * row, filter_threads, e.stream);
  /* The pieces' room serves the trials, one piece's room per thread. */
  const unsigned tolerance = bits == 16 ? IO_PNG_BRIEF_TOLERANCE_PERCENT_16 : IO_PNG_BRIEF_TOLERANCE_PERCENT;
  const match_search *const search =
      compression == IO_PNG_COMPRESSION_FAST ? &brief_search
      : compression == IO_PNG_COMPRESSION_SMALL
          ? &thorough_search
          : choose_search(e.zs, deflate_threads, e.stream, total, e.out, out_room, tolerance);
  deflate_pieces(e.zs, deflate_threads, search, e.stream, e.pieces, count, out_room);

  for (size_t k = 0; k < count; k++) ok = ok && e.pieces[k].ok;
  ok =
      ok && emit_header(sink, user, nx, ny, nc, bits) && emit_idat(sink, user, e.pieces, count) && emit_end(sink, user);
  release(&e);
  return ok ? 0 : -1;
}
