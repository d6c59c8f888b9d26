/* The PNG encoder of io_png. The rows of each Adam7 pass are filtered, each with the filter that gives the
 * smallest sum of absolute (signed) bytes; the filtered stream is cut into pieces of a fixed size, and every piece
 * is filtered by itself on a thread and deflated on its own by libdeflate or zlib (no match reaches into the piece
 * before it) and ended on a byte boundary (png_deflate.h), so that the pieces simply follow one another in one
 * zlib stream whose Adler-32 is combined from theirs. Nothing depends on the number of threads or on which thread
 * does what. */
#include "png_encode.h"

#include <omp.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>
#include <zlib.h>

#include "huge_pages.h"
#include "png_deflate.h"
#include "png_quantise.h"
#include "worker_threads.h"

/* Each piece is deflated at one or more of five levels, and keeps the smallest result (the first level's on a
 * tie). Three are libdeflate's: level 1 (greedy, matches of 4 bytes or more) is the fastest, and the smallest where
 * the short matches of the lazy levels only cost bits: on the noise of 16-bit samples, level 6 is 3.5% larger on a
 * cartoon. Level 6 (lazy) suits large 8-bit cartoons: 2 to 20% smaller than level 1, 2 to 3 times slower. Level 9
 * (a second lazy step, longer chains) is a further 2 to 15% smaller on cartoons, 1 to 2% on textures, and 4 to 9
 * times slower than 6. The fourth is zlib's level 6 with its filtered-data strategy (which drops matches of 5
 * bytes or fewer) and a brief match search (its whole one on an image of one piece): up to 7% smaller than libdeflate's
 * best on the smallest images (such as PngSuite's 32 by 32) and on some 16-bit ones (3.5% on the README scene's cartoon
 * at 16 bits). The fifth is zlib's run-length strategy, which matches only runs of one byte (the flat stretches
 * that the row filters leave) and codes the rest as literals: about as fast as level 1, and on 8-bit photographs
 * the smallest of all but level 9 (textures 1.5 to 5% smaller than zlib's brief search, 2048² cartoons 2.5%). */
static const int libdeflate_level[LIBDEFLATE_LEVELS] = {1, 6, 9};
#define IO_PNG_ZLIB_LEVEL 6
/* The levels each compression tries on every piece. DEFAULT tries its four on a few sample pieces only, spread
 * evenly, and deflates every other piece at the level whose samples came out smallest in all. */
unsigned io_png_levels_of(io_png_compression compression) {
  switch (compression) {
    case IO_PNG_COMPRESSION_FAST:
      return 1u << LEVEL_FAST;
    case IO_PNG_COMPRESSION_SMALL:
      return 1u << LEVEL_FAST | 1u << LEVEL_MEDIUM | 1u << LEVEL_STRONG | 1u << LEVEL_ZLIB | 1u << LEVEL_RLE;
    default:
      return 1u << LEVEL_FAST | 1u << LEVEL_MEDIUM | 1u << LEVEL_ZLIB | 1u << LEVEL_RLE;
  }
}
const unsigned char io_png_adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

typedef struct {
  const void *data;
  const io_png_sample_kind *kind;
  size_t nx, ny, nc;
} planar_image;

/* Pixels of a pass along an image side of n: those at start, start + step, ... */
static size_t pass_extent(size_t n, size_t start, size_t step) { return n > start ? (n - start + step - 1) / step : 0; }

/* *out = a * b + c, or 0 when that does not fit in size_t. */
static int mul_add_size(size_t a, size_t b, size_t c, size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return 0;
  if (a * b > SIZE_MAX - c) return 0;
  *out = a * b + c;
  return 1;
}

int io_png_lay_out_passes(size_t nx, size_t ny, size_t bpp, pass_layout layout[7], size_t *total) {
  size_t offset = 0;
  for (int p = 0; p < 7; p++) {
    pass_layout *const l = &layout[p];
    l->width = pass_extent(nx, io_png_adam7[p][0], io_png_adam7[p][2]);
    l->height = pass_extent(ny, io_png_adam7[p][1], io_png_adam7[p][3]);
    if (l->width == 0) l->height = 0;
    if (!mul_add_size(l->width, bpp, 1, &l->row_bytes) || !mul_add_size(l->height, l->row_bytes, offset, &offset))
      return 0;
    l->offset = offset - l->height * l->row_bytes;
  }
  *total = offset;
  return 1;
}

void io_png_gather_pixels(const void *row, const io_png_sample_kind *kind, size_t nc, size_t channel_step,
                          size_t pixel_step, size_t x0, size_t dx, size_t width, unsigned char *out) {
  const size_t step = dx * pixel_step;
  for (size_t k = 0; k < nc; k++) {
    const size_t base = k * channel_step + x0 * pixel_step;
    switch (kind->held) {
      case IO_PNG_HELD_U8: {
        const unsigned char *in = (const unsigned char *)row + base;
        for (size_t i = 0; i < width; i++) out[i * nc + k] = in[i * step];
        break;
      }
      case IO_PNG_HELD_U16: {
        const uint16_t *in = (const uint16_t *)row + base;
        for (size_t i = 0; i < width; i++) {
          out[2 * (i * nc + k)] = (unsigned char)(in[i * step] >> 8);
          out[2 * (i * nc + k) + 1] = (unsigned char)in[i * step];
        }
        break;
      }
      case IO_PNG_HELD_F32: {
        const float *in = (const float *)row + base;
        if (kind->bits == 8) {
          for (size_t i = 0; i < width; i++) out[i * nc + k] = io_png_quantise_sample(in[i * step]);
          break;
        }
        for (size_t i = 0; i < width; i++) {
          const uint16_t v = io_png_quantise16_sample(in[i * step]);
          out[2 * (i * nc + k)] = (unsigned char)(v >> 8);
          out[2 * (i * nc + k) + 1] = (unsigned char)v;
        }
        break;
      }
    }
  }
}

/* The interleaved bytes of row r of pass p of a planar image. */
static void gather_row(const planar_image *im, int p, size_t width, size_t r, unsigned char *out) {
  const size_t y = io_png_adam7[p][1] + r * io_png_adam7[p][3], plane = im->nx * im->ny;
  const void *const row = (const unsigned char *)im->data + y * im->nx * im->kind->size;
  io_png_gather_pixels(row, im->kind, im->nc, plane, 1, io_png_adam7[p][0], io_png_adam7[p][2], width, out);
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

#ifdef __SSE2__
#include <emmintrin.h>

/* The filters' sums and rows 16 bytes at a time, with the same integer results as the loops below. */
#define IO_PNG_FILTER_VECTOR 16

/* The weights of 16 filtered bytes (min(d, -d) as bytes), summed into the two 64-bit halves. */
static inline __m128i weights16(__m128i d) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero);
}

/* floor((a + b) / 2) of 16 bytes: the rounded-up mean less the bit it rounded. */
static inline __m128i floor_mean16(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

static inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

/* Masks of 8 words: where Paeth does not pick a, and where it picks c over b (distances as in paeth()). */
static inline void paeth_masks8(__m128i a, __m128i b, __m128i c, __m128i *not_a, __m128i *c_over_b) {
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
  *not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  *c_over_b = _mm_cmpgt_epi16(pb, pc);
}

static inline __m128i select16(__m128i mask, __m128i if_set, __m128i if_clear) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

/* The Paeth predictions of 16 bytes. */
static inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i not_a_lo, c_lo, not_a_hi, c_hi;
  paeth_masks8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero), &not_a_lo, &c_lo);
  paeth_masks8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero), &not_a_hi, &c_hi);
  const __m128i not_a = _mm_packs_epi16(not_a_lo, not_a_hi), c_over_b = _mm_packs_epi16(c_lo, c_hi);
  return select16(not_a, select16(c_over_b, c, b), a);
}

static inline __m128i load16(const unsigned char *p) { return _mm_loadu_si128((const __m128i *)p); }

/* Adds the five filters' weights of bytes [i, end) to s, 16 at a time from i (at least bpp); returns where it
 * stopped, fewer than 16 bytes before end. */
static size_t add_sums_vector(const unsigned char *raw, const unsigned char *prior, size_t i, size_t end, size_t bpp,
                              uint32_t s[5]) {
  __m128i t0 = _mm_setzero_si128(), t1 = t0, t2 = t0, t3 = t0, t4 = t0;
  for (; i + 16 <= end; i += 16) {
    const __m128i x = load16(raw + i), a = load16(raw + i - bpp), b = load16(prior + i), c = load16(prior + i - bpp);
    t0 = _mm_add_epi64(t0, weights16(x));
    t1 = _mm_add_epi64(t1, weights16(_mm_sub_epi8(x, a)));
    t2 = _mm_add_epi64(t2, weights16(_mm_sub_epi8(x, b)));
    t3 = _mm_add_epi64(t3, weights16(_mm_sub_epi8(x, floor_mean16(a, b))));
    t4 = _mm_add_epi64(t4, weights16(_mm_sub_epi8(x, paeth16(a, b, c))));
  }
  const __m128i t[5] = {t0, t1, t2, t3, t4};
  for (int f = 0; f < 5; f++)
    s[f] += (uint32_t)_mm_cvtsi128_si32(t[f]) + (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(t[f], t[f]));
  return i;
}

/* Average (filter 3, paeth 0) or Paeth (1) bytes [i, n) of a row, 16 at a time from i (at least bpp); returns where it
 * stopped. */
static size_t filter_bytes_vector(int paeth, const unsigned char *raw, const unsigned char *prior, size_t bpp, size_t i,
                                  size_t n, unsigned char *out) {
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load16(raw + i), a = load16(raw + i - bpp), b = load16(prior + i);
    const __m128i predicted = paeth ? paeth16(a, b, load16(prior + i - bpp)) : floor_mean16(a, b);
    _mm_storeu_si128((__m128i *)(out + i), _mm_sub_epi8(x, predicted));
  }
  return i;
}
#endif

/* Where the scalar loop of an average (paeth 0) or Paeth row takes over from the vector one, which has filtered the
 * bytes from bpp up to there. */
static size_t first_vector_byte(int paeth, const unsigned char *raw, const unsigned char *prior, size_t bpp, size_t n,
                                unsigned char *out) {
#ifdef IO_PNG_FILTER_VECTOR
  return bpp < n ? filter_bytes_vector(paeth, raw, prior, bpp, bpp, n, out) : bpp;
#else
  (void)paeth, (void)raw, (void)prior, (void)n, (void)out;
  return bpp;
#endif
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
      for (size_t i = first_vector_byte(0, raw, prior, bpp, n, out); i < n; i++)
        out[i] = (unsigned char)(raw[i] - ((raw[i - bpp] + prior[i]) >> 1));
      break;
    default:
      /* Before the first pixel a and c are 0, so Paeth predicts b. */
      for (size_t i = 0; i < bpp; i++) out[i] = (unsigned char)(raw[i] - prior[i]);
      for (size_t i = first_vector_byte(1, raw, prior, bpp, n, out); i < n; i++)
        out[i] = (unsigned char)(raw[i] - paeth(raw[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

/* out = the filter type and the n bytes of raw filtered with it, for the filter whose bytes weigh least (the
 * first of the five on a tie); prior is the row above in the same pass, zeros for its first row. The sums fit:
 * a row holds at most 8 * 1000000 bytes of weight 128 or less. */
void io_png_filter_row(const unsigned char *raw, const unsigned char *prior, size_t n, size_t bpp, unsigned char *out) {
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
  size_t i = head;
#ifdef IO_PNG_FILTER_VECTOR
  uint32_t vs[5] = {0, 0, 0, 0, 0};
  i = add_sums_vector(raw, prior, head, n, bpp, vs);
  s0 += vs[0], s1 += vs[1], s2 += vs[2], s3 += vs[3], s4 += vs[4];
#endif
  for (; i < n; i++) {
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

/* Filters the bytes [from, to) of the filtered stream into out: the rows of every pass that they cross, each
 * from the row above it. A row that the range cuts is filtered whole into scratch and only its bytes in the range
 * are kept, so that every piece is filtered by itself. scratch holds three rows of row_room bytes. */
static void filter_range(const planar_image *im, const pass_layout layout[7], size_t from, size_t to,
                         unsigned char *scratch, size_t row_room, unsigned char *out) {
  const size_t bpp = im->nc * (size_t)(im->kind->bits / 8);
  for (int p = 0; p < 7; p++) {
    const pass_layout *const l = &layout[p];
    const size_t pass_end = l->offset + l->height * l->row_bytes;
    if (l->height == 0 || pass_end <= from || l->offset >= to) continue;
    const size_t a = from > l->offset ? from : l->offset, b = to < pass_end ? to : pass_end;
    const size_t n = l->row_bytes - 1, r0 = (a - l->offset) / l->row_bytes;
    const size_t r1 = (b - l->offset + l->row_bytes - 1) / l->row_bytes;
    unsigned char *prior = scratch, *raw = scratch + row_room, *whole = scratch + 2 * row_room;
    if (r0 == 0)
      memset(prior, 0, n);
    else
      gather_row(im, p, l->width, r0 - 1, prior);
    for (size_t r = r0; r < r1; r++) {
      gather_row(im, p, l->width, r, raw);
      const size_t row_start = l->offset + r * l->row_bytes, row_end = row_start + l->row_bytes;
      if (row_start >= a && row_end <= b) {
        io_png_filter_row(raw, prior, n, bpp, out + (row_start - from));
      } else {
        io_png_filter_row(raw, prior, n, bpp, whole);
        const size_t keep_from = row_start > a ? row_start : a, keep_to = row_end < b ? row_end : b;
        memcpy(out + (keep_from - from), whole + (keep_from - row_start), keep_to - keep_from);
      }
      unsigned char *const t = prior;
      prior = raw;
      raw = t;
    }
  }
}

void io_png_release_compressors(compressors *cs) { io_png_use_levels(cs, 0); }

int io_png_use_levels(compressors *cs, unsigned levels) {
  for (int t = 0; t < cs->threads; t++)
    for (int k = 0; k < LIBDEFLATE_LEVELS; k++) {
      struct libdeflate_compressor **const c = &cs->of_thread[(size_t)t * LIBDEFLATE_LEVELS + k];
      if ((levels & (1u << k)) == 0) {
        libdeflate_free_compressor(*c);
        *c = NULL;
      }
    }
  cs->levels = levels;
  for (int t = 0; t < cs->threads; t++)
    for (int k = 0; k < LIBDEFLATE_LEVELS; k++) {
      struct libdeflate_compressor **const c = &cs->of_thread[(size_t)t * LIBDEFLATE_LEVELS + k];
      if ((levels & (1u << k)) != 0 && *c == NULL && (*c = libdeflate_alloc_compressor(libdeflate_level[k])) == NULL)
        return 0;
    }
  return 1;
}

struct libdeflate_compressor *io_png_compressor(const compressors *cs, int t, int k) {
  return k >= LIBDEFLATE_LEVELS ? NULL : cs->of_thread[(size_t)t * LIBDEFLATE_LEVELS + k];
}

size_t io_png_piece_room(size_t size) {
  const size_t zlib = compressBound((uLong)size) + 16; /* the raw stream's end after a full flush, and more */
  const size_t libdeflate = io_png_deflate_piece_bound(size);
  return zlib > libdeflate ? zlib : libdeflate;
}

/* Raw deflate of size bytes of in by zlib at level 6 with strategy into out (room bytes): the whole stream when
 * last, else blocks ended on a byte boundary by a full flush, none of them final, as io_png_deflate_piece ends
 * them; with the brief search when brief, else with the level's own. Returns the bytes written, or 0 when zlib had
 * too little memory or room did not suffice. */
static size_t zlib_piece(const unsigned char *in, size_t size, unsigned char *out, size_t room, int last, int strategy,
                         int brief) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (deflateInit2(&z, IO_PNG_ZLIB_LEVEL, Z_DEFLATED, -15, 8, strategy) != Z_OK) return 0;
  /* The brief search: lazy matching stops at matches of 16 bytes, chains at 4 links. */
  if (brief && deflateTune(&z, 8, 16, 16, 4) != Z_OK) {
    deflateEnd(&z);
    return 0;
  }
  z.next_in = (Bytef *)in;
  z.avail_in = (uInt)size;
  z.next_out = out;
  z.avail_out = (uInt)room;
  const int status = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  const int whole = last ? status == Z_STREAM_END : status == Z_OK && z.avail_in == 0 && z.avail_out != 0;
  const size_t written = room - z.avail_out;
  deflateEnd(&z);
  return whole ? written : 0;
}

/* Deflates piece pc at level k (with c, a compressor of that level, for libdeflate's) into out, room bytes;
 * returns the size, or 0 for a failure. An image of one piece, small, gets zlib's whole search: it costs little
 * there. */
static size_t deflate_piece_at(struct libdeflate_compressor *c, int k, const piece *pc, unsigned char *out,
                               size_t room) {
  switch (k) {
    case LEVEL_ZLIB:
      return zlib_piece(pc->in, pc->size, out, room, pc->last, Z_FILTERED, !pc->only);
    case LEVEL_RLE:
      return zlib_piece(pc->in, pc->size, out, room, pc->last, Z_RLE, 0);
    default:
      return io_png_deflate_piece(c, pc->in, pc->size, out, room, pc->last);
  }
}

/* Deflates piece pc at level k with compressor c, into scratch (room bytes, like pc->out), and keeps the result
 * in pc->out when it is the piece's first or smaller than any before. After the piece's last level, its check
 * values. */
static void deflate_at_level(struct libdeflate_compressor *c, int k, piece *pc, unsigned char *scratch, size_t room,
                             int last_level) {
  if (pc->failed) return;
  const int first = pc->out_size == 0;
  unsigned char *const out = first ? pc->out : scratch;
  const size_t size = deflate_piece_at(c, k, pc, out, room);
  pc->deflated[k] = size;
  if (size == 0) {
    pc->failed = 1;
    return;
  }
  if (first || size < pc->out_size) {
    if (!first) memcpy(pc->out, scratch, size);
    pc->out_size = size;
  }
  if (last_level) {
    pc->adler = libdeflate_adler32(1, pc->in, pc->size);
    pc->crc = libdeflate_crc32(0, pc->out, pc->out_size);
  }
}

int io_png_deflate_listed(compressors *cs, int k, int last_level, piece *pieces, const size_t *indices, size_t listed,
                          unsigned char *scratch, size_t room) {
  if (listed == 0) return 1;
  /* One level's compressors at a time. */
  if (!io_png_use_levels(cs, 1u << k)) return 0;
  const long long n = (long long)listed;
#pragma omp parallel for schedule(dynamic, 1) num_threads(cs->threads) if (cs->threads > 1)
  for (long long i = 0; i < n; i++) {
    const int me = omp_get_thread_num();
    const size_t p = indices[i];
    deflate_at_level(io_png_compressor(cs, me, k), k, &pieces[p], scratch + (size_t)me * room, room, last_level);
  }
  return 1;
}

/* Lists the pieces in the order DEFAULT deflates them: its samples first, piece (2i + 1) * count / (2 * samples)
 * for each i, then the others in order; returns how many samples there are (every piece, for few pieces). */
static size_t order_pieces(size_t count, size_t *indices) {
  const size_t samples = io_png_sample_count(count);
  size_t listed = 0, next_sample = 0;
  for (size_t i = 0; i < samples; i++) indices[listed++] = io_png_sample_piece(i, count);
  for (size_t k = 0; k < count; k++) {
    if (next_sample < samples && indices[next_sample] == k) {
      next_sample++;
      continue;
    }
    indices[listed++] = k;
  }
  return samples;
}

/* Every piece of an image of at most IO_PNG_SAMPLE_PIECES; of a larger one a twelfth of its pieces, at least 4 and
 * at most IO_PNG_SAMPLE_PIECES. A sample costs as much as five or six other pieces (every level is tried on it),
 * so that eight samples would cost as much as the rest of a 2048² photograph's 48 pieces. */
size_t io_png_sample_count(size_t count) {
  if (count <= IO_PNG_SAMPLE_PIECES) return count;
  const size_t share = count / 12;
  return share < 4 ? 4 : share > IO_PNG_SAMPLE_PIECES ? IO_PNG_SAMPLE_PIECES : share;
}

size_t io_png_sample_piece(size_t i, size_t count) { return (2 * i + 1) * count / (2 * io_png_sample_count(count)); }

/* The level of levels whose results summed smallest, the first on a tie (LEVEL_FAST is always among them). */
static int smallest_level(const size_t sum[LEVELS], unsigned levels) {
  int chosen = LEVEL_FAST;
  for (int k = chosen + 1; k < LEVELS; k++)
    if ((levels & (1u << k)) != 0 && sum[k] < sum[chosen]) chosen = k;
  return chosen;
}

/* The highest level in levels. */
static int highest_level(unsigned levels) {
  int k = LEVELS - 1;
  while (k > 0 && (levels & (1u << k)) == 0) k--;
  return k;
}

int io_png_try_levels(compressors *cs, unsigned levels, piece *pieces, const size_t *indices, size_t listed,
                      unsigned char *scratch, size_t room, int *chosen) {
  size_t sum[LEVELS] = {0};
  for (int k = 0; k < LEVELS; k++) {
    if ((levels & (1u << k)) == 0) continue;
    if (!io_png_deflate_listed(cs, k, k == highest_level(levels), pieces, indices, listed, scratch, room)) return 0;
    for (size_t i = 0; i < listed; i++) sum[k] += pieces[indices[i]].deflated[k];
  }
  *chosen = smallest_level(sum, levels);
  return 1;
}

/* The levels a compression tries, slowest first, so that the slowest trials start first. */
static const int slowest_first[LEVELS] = {LEVEL_STRONG, LEVEL_ZLIB, LEVEL_MEDIUM, LEVEL_RLE, LEVEL_FAST};

/* One trial: a piece, a level, a compressor (none for zlib's) and a room of its own. */
typedef struct {
  piece *pc;
  int level;
  struct libdeflate_compressor *c;
  unsigned char *out;
} trial;

/* Each piece's results of its trials (level by level, increasing) kept as deflate_at_level keeps them. */
static void keep_smallest(piece *pc, const trial *of_level[LEVELS], unsigned levels) {
  for (int k = 0; k < LEVELS; k++) {
    if ((levels & (1u << k)) == 0) continue;
    const size_t size = pc->deflated[k];
    if (size == 0) pc->failed = 1;
    if (pc->failed) continue;
    if (pc->out_size == 0 || size < pc->out_size) {
      memcpy(pc->out, of_level[k]->out, size);
      pc->out_size = size;
    }
  }
  if (!pc->failed) pc->crc = libdeflate_crc32(0, pc->out, pc->out_size);
}

/* Trial tr, its result's size in its piece; the lowest level's trial also takes the piece's Adler-32. */
static void run_trial(trial *tr, size_t room, int lowest) {
  tr->pc->deflated[tr->level] = tr->pc->failed ? 0 : deflate_piece_at(tr->c, tr->level, tr->pc, tr->out, room);
  if (tr->level == lowest) tr->pc->adler = libdeflate_adler32(1, tr->pc->in, tr->pc->size);
}

static int needs_compressor(const trial *tr) { return tr->level < LIBDEFLATE_LEVELS; }

/* The trials one after the other on this thread, each compressor existing only while its trial runs, so that a
 * small image needs no more memory for them than for one level. */
static int run_trials_in_turn(trial *trials, size_t count, size_t room, int lowest) {
  for (size_t i = 0; i < count; i++) {
    trial *const tr = &trials[i];
    if (needs_compressor(tr) && (tr->c = libdeflate_alloc_compressor(libdeflate_level[tr->level])) == NULL) return 0;
    run_trial(tr, room, lowest);
    libdeflate_free_compressor(tr->c);
    tr->c = NULL;
  }
  return 1;
}

/* The trials on the team, every one with a compressor of its own, obtained before the threads start. */
static int run_trials_at_once(trial *trials, size_t count, size_t room, int lowest, int threads) {
  for (size_t i = 0; i < count; i++)
    if (needs_compressor(&trials[i]) &&
        (trials[i].c = libdeflate_alloc_compressor(libdeflate_level[trials[i].level])) == NULL)
      return 0;
  const long long n = (long long)count;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (long long i = 0; i < n; i++) run_trial(&trials[i], room, lowest);
  return 1;
}

int io_png_try_samples(piece *pieces, const size_t *indices, size_t listed, unsigned levels, size_t room, int *chosen) {
  int per_piece = 0, lowest = -1;
  for (int k = LEVELS - 1; k >= 0; k--)
    if ((levels >> k) & 1u) per_piece++, lowest = k;
  const size_t count = listed * (size_t)per_piece;
  trial *const trials = calloc(count + 1, sizeof *trials);
  unsigned char *const rooms = count > 0 ? malloc(count * room) : NULL;
  int ok = trials != NULL && (count == 0 || rooms != NULL);
  size_t t = 0;
  for (int j = 0; ok && j < LEVELS; j++) {
    const int k = slowest_first[j];
    if ((levels & (1u << k)) == 0) continue;
    for (size_t i = 0; i < listed; i++, t++) trials[t] = (trial){&pieces[indices[i]], k, NULL, rooms + t * room};
  }
  /* A team for two pieces or more; one piece's trials are few and small. */
  const int threads = tvsplit_threads_for(listed);
  ok = ok && (threads > 1 ? run_trials_at_once(trials, count, room, lowest, threads)
                          : run_trials_in_turn(trials, count, room, lowest));
  if (ok) {
    size_t sum[LEVELS] = {0};
    for (size_t i = 0; i < listed; i++) {
      const trial *of_level[LEVELS] = {NULL};
      for (size_t u = 0; u < count; u++)
        if (trials[u].pc == &pieces[indices[i]]) of_level[trials[u].level] = &trials[u];
      keep_smallest(&pieces[indices[i]], of_level, levels);
      for (int k = 0; k < LEVELS; k++) sum[k] += pieces[indices[i]].deflated[k];
    }
    *chosen = smallest_level(sum, levels);
  }
  if (trials != NULL)
    for (size_t u = 0; u < count; u++) libdeflate_free_compressor(trials[u].c);
  free(rooms);
  free(trials);
  return ok;
}

static void put32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

int io_png_emit(io_png_sink sink, void *user, const unsigned char *bytes, size_t size) {
  return size == 0 || sink(user, bytes, size) == 0;
}

int io_png_emit_header(io_png_sink sink, void *user, size_t nx, size_t ny, size_t nc, int bits) {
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
  return io_png_emit(sink, user, h, sizeof h);
}

int io_png_emit_idat(io_png_sink sink, void *user, const piece *pc, int first, const unsigned char *trailer) {
  /* CMF: deflate with a 32 KiB window. FLG: the class of the level, 2 (the default: pieces differ in level, and
   * decoders ignore it), and the check bits that make the two bytes a multiple of 31. */
  unsigned char zlib_header[2] = {0x78, 2 << 6};
  zlib_header[1] = (unsigned char)(zlib_header[1] + 31 - (0x78u * 256 + zlib_header[1]) % 31);
  const size_t head = first ? 2 : 0, tail = trailer != NULL ? 4 : 0;
  unsigned char prefix[10];
  put32(prefix, (uint32_t)(head + pc->out_size + tail));
  memcpy(prefix + 4, "IDAT", 4);
  memcpy(prefix + 8, zlib_header, head);
  uLong crc = crc32(0L, prefix + 4, (uInt)(4 + head));
  crc = crc32_combine(crc, pc->crc, (z_off_t)pc->out_size);
  if (tail != 0) crc = crc32(crc, trailer, (uInt)tail);
  unsigned char suffix[8];
  if (tail != 0) memcpy(suffix, trailer, tail);
  put32(suffix + tail, (uint32_t)crc);
  return io_png_emit(sink, user, prefix, 8 + head) && io_png_emit(sink, user, pc->out, pc->out_size) &&
         io_png_emit(sink, user, suffix, tail + 4);
}

uint32_t io_png_adler_after(uint32_t adler, const piece *pc, int first) {
  return first ? pc->adler : (uint32_t)adler32_combine(adler, pc->adler, (z_off_t)pc->size);
}

void io_png_put32(unsigned char *p, uint32_t v) { put32(p, v); }

int io_png_emit_end(io_png_sink sink, void *user) {
  static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  return io_png_emit(sink, user, iend, sizeof iend);
}

/* Everything one encoding needs, obtained before the threads that use it start. No filtered stream of the whole
 * image is kept: each piece is filtered into its thread's buffer just before it is deflated, while it is in the
 * cache. */
typedef struct {
  planar_image im;
  pass_layout layout[7];
  size_t total, piece_bytes, count, room;
  unsigned char *out;     /* room bytes per piece */
  unsigned char *samples; /* DEFAULT: the sample pieces' filtered bytes */
  unsigned char *work;    /* per thread: three rows, a piece's filtered bytes, a room for another level's result */
  size_t row_room, work_bytes;
  piece *pieces;
  size_t *indices; /* of pieces, in the order they are deflated */
  compressors cs;
  /* The file's bytes, handed to sink in order: the header, each piece's IDAT chunk once it and every piece before
   * it are done, then the end. One thread emits at a time; when early, any thread of the team does as soon as it
   * can, so that the bytes go out while later pieces are deflated. */
  io_png_sink sink;
  void *user;
  int early, bits;
  atomic_int emitting; /* a thread is emitting */
  atomic_uchar *done;  /* per piece: deflated (or failed) */
  size_t next;         /* the next piece to emit, read and written only by the emitting thread */
  uint32_t adler;      /* of the pieces emitted */
  int stopped;         /* a piece failed or the sink asked to stop */
} encoder;

static void release(encoder *e) {
  if (e->cs.of_thread != NULL) io_png_release_compressors(&e->cs);
  free(e->done);
  free(e->cs.of_thread);
  free(e->indices);
  free(e->pieces);
  free(e->work);
  free(e->samples);
  free(e->out);
}

/* Emits the next piece's IDAT chunk: the first also carries the header and the zlib header, the last the
 * stream's Adler-32 and the end. Nothing more goes out after a failed piece or a sink that asked to stop. */
static void emit_next(encoder *e) {
  const size_t k = e->next++;
  const piece *const pc = &e->pieces[k];
  if (e->stopped || (e->stopped = pc->failed) != 0) return;
  const int first = k == 0, last = k == e->count - 1;
  e->adler = io_png_adler_after(e->adler, pc, first);
  unsigned char trailer[4];
  put32(trailer, e->adler);
  e->stopped = !((!first || io_png_emit_header(e->sink, e->user, e->im.nx, e->im.ny, e->im.nc, e->bits)) &&
                 io_png_emit_idat(e->sink, e->user, pc, first, last ? trailer : NULL) &&
                 (!last || io_png_emit_end(e->sink, e->user)));
}

/* Emits the pieces done since the last emission, in order, unless another thread is emitting. */
static void emit_done_pieces(encoder *e) {
  while (atomic_exchange(&e->emitting, 1) == 0) {
    while (e->next < e->count && atomic_load(&e->done[e->next])) emit_next(e);
    const size_t next = e->next;
    atomic_store(&e->emitting, 0);
    /* Done since the check above by a thread that found this one emitting? */
    if (next == e->count || !atomic_load(&e->done[next])) return;
  }
}

/* Piece p is done; when early, its chunk goes out now if every piece before it has. */
static void piece_done(encoder *e, size_t p) {
  atomic_store(&e->done[p], 1);
  if (e->early) emit_done_pieces(e);
}

/* Filters piece p into buffer. */
static void filter_piece(const encoder *e, size_t p, unsigned char *rows, unsigned char *buffer) {
  const size_t start = p * e->piece_bytes;
  filter_range(&e->im, e->layout, start, start + e->pieces[p].size, rows, e->row_room, buffer);
}

/* DEFAULT's samples filtered, then tried at every level at once; sets *chosen. */
static int try_sample_pieces(encoder *e, size_t samples, unsigned levels, int *chosen) {
  const long long n = (long long)samples;
#pragma omp parallel for schedule(dynamic, 1) num_threads(e->cs.threads) if (e->cs.threads > 1)
  for (long long i = 0; i < n; i++) {
    const size_t p = e->indices[i];
    unsigned char *const rows = e->work + (size_t)omp_get_thread_num() * e->work_bytes;
    unsigned char *const bytes = e->samples + (size_t)i * e->piece_bytes;
    filter_piece(e, p, rows, bytes);
    e->pieces[p].in = bytes;
  }
  return io_png_try_samples(e->pieces, e->indices, samples, levels, e->room, chosen);
}

/* The listed pieces, each filtered on its thread and deflated at every level of levels in increasing order,
 * keeping its smallest result. */
static void encode_listed(encoder *e, const size_t *indices, size_t listed, unsigned levels) {
  const int highest = highest_level(levels);
  const long long n = (long long)listed;
#pragma omp parallel for schedule(dynamic, 1) num_threads(e->cs.threads) if (e->cs.threads > 1)
  for (long long i = 0; i < n; i++) {
    const int me = omp_get_thread_num();
    piece *const pc = &e->pieces[indices[i]];
    unsigned char *const rows = e->work + (size_t)me * e->work_bytes, *const bytes = rows + 3 * e->row_room;
    filter_piece(e, indices[i], rows, bytes);
    pc->in = bytes;
    for (int k = 0; k < LEVELS; k++)
      if ((levels & (1u << k)) != 0)
        deflate_at_level(io_png_compressor(&e->cs, me, k), k, pc, bytes + e->piece_bytes, e->room, k == highest);
    pc->in = NULL;
    piece_done(e, indices[i]);
  }
}

/* Deflates every piece as compression asks: FAST and SMALL try their levels on every piece; DEFAULT tries its
 * four on the samples, then deflates the other pieces at the level whose samples were smallest in all (the first
 * on a tie). Returns 0 when memory ran out. */
static int deflate_all(encoder *e, io_png_compression compression) {
  unsigned levels = io_png_levels_of(compression);
  size_t samples = 0;
  if (compression == IO_PNG_COMPRESSION_DEFAULT) {
    samples = order_pieces(e->count, e->indices);
    int chosen;
    if (!try_sample_pieces(e, samples, levels, &chosen)) return 0;
    for (size_t i = 0; i < samples; i++) piece_done(e, e->indices[i]);
    levels = 1u << chosen;
  } else {
    for (size_t p = 0; p < e->count; p++) e->indices[p] = p;
  }
  if (samples == e->count) return 1;
  if (!io_png_use_levels(&e->cs, levels)) return 0;
  encode_listed(e, e->indices + samples, e->count - samples, levels);
  return 1;
}

static int encode(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece_bytes,
                  io_png_compression compression, io_png_sink sink, void *user, int early) {
  const io_png_sample_kind *const kind = io_png_kind(sample);
  if (kind == NULL) return -1;
  const int bits = (int)kind->bits;
  const size_t bpp = nc * (size_t)(bits / 8);
  encoder e;
  memset(&e, 0, sizeof e);
  if (piece_bytes == 0 || piece_bytes > UINT32_MAX / 2 || !io_png_lay_out_passes(nx, ny, bpp, e.layout, &e.total) ||
      !mul_add_size(nx, bpp, 1, &e.row_room))
    return -1;
  e.im = (planar_image){data, kind, nx, ny, nc};
  e.count = (e.total + piece_bytes - 1) / piece_bytes;
  e.piece_bytes = e.count == 1 ? e.total : piece_bytes;
  e.room = io_png_piece_room(e.piece_bytes);
  e.cs.threads = tvsplit_threads_for(e.count);
  e.sink = sink;
  e.user = user;
  e.early = early;
  e.bits = bits;
  atomic_init(&e.emitting, 0);
  const size_t samples = compression == IO_PNG_COMPRESSION_DEFAULT ? io_png_sample_count(e.count) : 0;
  size_t out_bytes, sample_bytes, rows;
  int ok = mul_add_size(3, e.row_room, 0, &rows) && mul_add_size(e.piece_bytes, 1, rows, &e.work_bytes) &&
           mul_add_size(e.room, 1, e.work_bytes, &e.work_bytes) && mul_add_size(e.count, e.room, 0, &out_bytes) &&
           mul_add_size(samples, e.piece_bytes, 0, &sample_bytes) && (e.out = malloc(out_bytes)) != NULL &&
           (samples == 0 || (e.samples = malloc(sample_bytes)) != NULL) &&
           (e.work = malloc((size_t)e.cs.threads * e.work_bytes)) != NULL &&
           (e.pieces = calloc(e.count, sizeof *e.pieces)) != NULL &&
           (e.indices = malloc(e.count * sizeof *e.indices)) != NULL &&
           (e.done = calloc(e.count, sizeof *e.done)) != NULL &&
           (e.cs.of_thread = calloc((size_t)e.cs.threads * LIBDEFLATE_LEVELS, sizeof *e.cs.of_thread)) != NULL;
  if (!ok) {
    release(&e);
    return -1;
  }
  for (size_t k = 0; k < e.count; k++) {
    e.pieces[k].size = k == e.count - 1 ? e.total - k * e.piece_bytes : e.piece_bytes;
    e.pieces[k].last = k == e.count - 1;
    e.pieces[k].only = e.count == 1;
    e.pieces[k].out = e.out + k * e.room;
  }
  ok = deflate_all(&e, compression);
  for (size_t k = 0; k < e.count; k++) ok = ok && !e.pieces[k].failed;
  /* Late emission sends nothing unless every piece is sound; early emission sends what is left. */
  if (ok || early) emit_done_pieces(&e);
  ok = ok && !e.stopped && e.next == e.count;
  release(&e);
  return ok ? 0 : -1;
}

int io_png_encode_planes(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece_bytes,
                         io_png_compression compression, io_png_sink sink, void *user) {
  return encode(data, sample, nx, ny, nc, piece_bytes, compression, sink, user, 0);
}

int io_png_encode_planes_early(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc,
                               size_t piece_bytes, io_png_compression compression, io_png_sink sink, void *user) {
  return encode(data, sample, nx, ny, nc, piece_bytes, compression, sink, user, 1);
}
