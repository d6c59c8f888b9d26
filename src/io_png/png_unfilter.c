/* Undoing the PNG row filters. Sub, Average and Paeth depend on the pixel to the left, so they run pixel after
 * pixel: where the compiler targets SSE2 or NEON, with all bytes of a pixel (1 to 8) in one register; elsewhere
 * byte by byte, in portable C that gives the same bytes and is always compiled, so that the tests can hold one to
 * the other. Up has no such chain and the compiler vectorises it. */
#include "png_unfilter.h"

#include <string.h>

static void up_row(unsigned char *restrict row, const unsigned char *restrict prev, size_t len) {
  for (size_t i = 0; i < len; i++) row[i] = (unsigned char)(row[i] + prev[i]);
}

/* The portable path: each byte from the same byte of the pixel to the left (a), above (b) and above-left (c). */

static void sub_row_portable(unsigned char *row, size_t from, size_t len, size_t bpp) {
  for (size_t i = from > bpp ? from : bpp; i < len; i++) row[i] = (unsigned char)(row[i] + row[i - bpp]);
}

static void average_row_portable(unsigned char *row, const unsigned char *prev, size_t from, size_t len, size_t bpp) {
  for (size_t i = from; i < len; i++) {
    const unsigned a = i >= bpp ? row[i - bpp] : 0u;
    row[i] = (unsigned char)(row[i] + ((a + prev[i]) >> 1));
  }
}

/* The one of a, b and c nearest to a + b - c, ties to a, then b. */
static unsigned char paeth_predictor(int a, int b, int c) {
  const int pa = b > c ? b - c : c - b;
  const int pb = a > c ? a - c : c - a;
  const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
  if (pa <= pb && pa <= pc) return (unsigned char)a;
  return (unsigned char)(pb <= pc ? b : c);
}

static void paeth_row_portable(unsigned char *row, const unsigned char *prev, size_t from, size_t len, size_t bpp) {
  for (size_t i = from; i < len; i++) {
    const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
    row[i] = (unsigned char)(row[i] + paeth_predictor(a, prev[i], c));
  }
}

void io_png_unfilter_span_portable(unsigned filter, unsigned char *row, const unsigned char *prev, size_t from,
                                   size_t len, size_t bpp) {
  switch (filter) {
    case 1:
      sub_row_portable(row, from, len, bpp);
      break;
    case 2:
      up_row(row + from, prev + from, len - from);
      break;
    case 3:
      average_row_portable(row, prev, from, len, bpp);
      break;
    case 4:
      paeth_row_portable(row, prev, from, len, bpp);
      break;
    default:
      break;
  }
}

void io_png_unfilter_row_portable(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len,
                                  size_t bpp) {
  io_png_unfilter_span_portable(filter, row, prev, 0, len, bpp);
}

void io_png_unfilter_paeth_rows_portable(unsigned char *row0, unsigned char *row1, const unsigned char *prev,
                                         size_t len, size_t bpp) {
  paeth_row_portable(row0, prev, 0, len, bpp);
  paeth_row_portable(row1, row0, 0, len, bpp);
}

/* A vector path's loops take a constant bpp once inlined, so that the stores are whole moves. */
#define IO_PNG_BY_BPP(call) \
  switch (bpp) {            \
    case 1:                 \
      call(1);              \
      break;                \
    case 2:                 \
      call(2);              \
      break;                \
    case 3:                 \
      call(3);              \
      break;                \
    case 4:                 \
      call(4);              \
      break;                \
    case 5:                 \
      call(5);              \
      break;                \
    case 6:                 \
      call(6);              \
      break;                \
    case 7:                 \
      call(7);              \
      break;                \
    default:                \
      call(8);              \
      break;                \
  }

#define SUB(n) sub_row(row, from, len, n)
#define AVERAGE(n) average_row(row, prev, from, len, n)
#define PAETH(n) paeth_row(row, prev, from, len, n)
#define PAETH_ROWS(n) paeth_rows(row0, row1, prev, len, n)

#if IO_PNG_UNFILTER_SSE2

#include <emmintrin.h>

/* The bpp bytes at p, in the low 16-bit lanes; reads 8 bytes (the caller leaves slack behind every row). */
static inline __m128i load_pixel(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128((long long)v), _mm_setzero_si128());
}

static inline void store_pixel(unsigned char *p, __m128i v, size_t bpp) {
  const uint64_t bytes =
      (uint64_t)_mm_cvtsi128_si64(_mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(255)), _mm_setzero_si128()));
  memcpy(p, &bytes, bpp);
}

/* The pixel before byte `from` of row, the first pixel's left neighbour (zeros) at 0. */
static inline __m128i pixel_before(const unsigned char *row, size_t from, size_t bpp) {
  return from == 0 ? _mm_setzero_si128() : load_pixel(row + from - bpp);
}

static inline __attribute__((always_inline)) void sub_row(unsigned char *row, size_t from, size_t len, size_t bpp) {
  __m128i a = pixel_before(row, from, bpp);
  for (size_t i = from; i < len; i += bpp) {
    a = _mm_add_epi16(a, load_pixel(row + i));
    store_pixel(row + i, a, bpp);
  }
}

/* The mean of left and up rounded down; the lanes hold 0..255 plus earlier carries, masked to 8 bits first. */
static inline __attribute__((always_inline)) void average_row(unsigned char *row, const unsigned char *prev,
                                                              size_t from, size_t len, size_t bpp) {
  const __m128i low = _mm_set1_epi16(255);
  __m128i a = pixel_before(row, from, bpp);
  for (size_t i = from; i < len; i += bpp) {
    const __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(a, low), load_pixel(prev + i)), 1);
    a = _mm_add_epi16(load_pixel(row + i), mean);
    store_pixel(row + i, a, bpp);
  }
}

/* x ? y : z, lane by lane, for masks x. */
static inline __m128i select16(__m128i mask, __m128i y, __m128i z) {
  return _mm_or_si128(_mm_and_si128(mask, y), _mm_andnot_si128(mask, z));
}

/* The pixel whose raw bytes are `raw`, Paeth-predicted from the left (a), up (b) and up-left (c) pixels: the
 * one of the three nearest to a + b - c, ties to a, then b. The lanes hold bytes with a zero high byte, so that
 * byte-wise adds wrap each sample without a mask. */
static inline __m128i paeth_pixel(__m128i a, __m128i b, __m128i c, __m128i raw) {
  const __m128i b_c = _mm_sub_epi16(b, c);
  const __m128i pa = _mm_sub_epi16(_mm_max_epi16(b, c), _mm_min_epi16(b, c));
  const __m128i raw_b = _mm_add_epi8(raw, b), raw_c = _mm_add_epi8(raw, c);
  /* pb = |a - c|, pc = |(a - c) + (b - c)| */
  const __m128i pb = _mm_sub_epi16(_mm_max_epi16(a, c), _mm_min_epi16(a, c));
  const __m128i sum = _mm_add_epi16(_mm_sub_epi16(a, c), b_c);
  const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(_mm_setzero_si128(), sum));
  const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
  const __m128i raw_bc = select16(_mm_cmpeq_epi16(smallest, pb), raw_b, raw_c);
  return select16(_mm_cmpeq_epi16(smallest, pa), _mm_add_epi8(raw, a), raw_bc);
}

static inline __attribute__((always_inline)) void paeth_row(unsigned char *row, const unsigned char *prev, size_t from,
                                                            size_t len, size_t bpp) {
  __m128i a = pixel_before(row, from, bpp), c = pixel_before(prev, from, bpp);
  for (size_t i = from; i < len; i += bpp) {
    const __m128i b = load_pixel(prev + i);
    a = paeth_pixel(a, b, c, load_pixel(row + i));
    c = b;
    store_pixel(row + i, a, bpp);
  }
}

/* Two Paeth rows at once, the second a pixel behind the first: its up pixel is the one the first row finished
 * the step before, so the two chains of left pixels run side by side. */
static inline __attribute__((always_inline)) void paeth_rows(unsigned char *row0, unsigned char *row1,
                                                             const unsigned char *prev, size_t len, size_t bpp) {
  __m128i a0 = _mm_setzero_si128(), c0 = _mm_setzero_si128();
  __m128i a1 = _mm_setzero_si128(), c1 = _mm_setzero_si128();
  for (size_t i = 0; i < len; i += bpp) {
    const __m128i b0 = load_pixel(prev + i);
    const __m128i next0 = paeth_pixel(a0, b0, c0, load_pixel(row0 + i));
    c0 = b0;
    if (i > 0) {
      a1 = paeth_pixel(a1, a0, c1, load_pixel(row1 + i - bpp));
      c1 = a0;
      store_pixel(row1 + i - bpp, a1, bpp);
    }
    a0 = next0;
    store_pixel(row0 + i, a0, bpp);
  }
  store_pixel(row1 + len - bpp, paeth_pixel(a1, a0, c1, load_pixel(row1 + len - bpp)), bpp);
}

#elif IO_PNG_UNFILTER_NEON

#include <arm_neon.h>

/* The NEON path keeps a pixel's bytes in the low bpp lanes of an 8-byte register: the sums wrap in each lane,
 * Average's halving add keeps its carry, and Paeth widens to 16 bits only for a + b - 2c. */

/* The bpp bytes at p and the ones after them; reads 8 bytes (the caller leaves slack behind every row). */
static inline uint8x8_t load_pixel(const unsigned char *p) { return vld1_u8(p); }

static inline void store_pixel(unsigned char *p, uint8x8_t v, size_t bpp) {
  const uint64_t bytes = vget_lane_u64(vreinterpret_u64_u8(v), 0);
  memcpy(p, &bytes, bpp);
}

/* The pixel before byte `from` of row, the first pixel's left neighbour (zeros) at 0. */
static inline uint8x8_t pixel_before(const unsigned char *row, size_t from, size_t bpp) {
  return from == 0 ? vdup_n_u8(0) : load_pixel(row + from - bpp);
}

static inline __attribute__((always_inline)) void sub_row(unsigned char *row, size_t from, size_t len, size_t bpp) {
  uint8x8_t a = pixel_before(row, from, bpp);
  for (size_t i = from; i < len; i += bpp) {
    a = vadd_u8(a, load_pixel(row + i));
    store_pixel(row + i, a, bpp);
  }
}

static inline __attribute__((always_inline)) void average_row(unsigned char *row, const unsigned char *prev,
                                                              size_t from, size_t len, size_t bpp) {
  uint8x8_t a = pixel_before(row, from, bpp);
  for (size_t i = from; i < len; i += bpp) {
    a = vadd_u8(load_pixel(row + i), vhadd_u8(a, load_pixel(prev + i)));
    store_pixel(row + i, a, bpp);
  }
}

/* The pixel whose raw bytes are `raw`, Paeth-predicted from the left (a), up (b) and up-left (c) pixels: the
 * one of the three nearest to a + b - c, ties to a, then b. */
static inline uint8x8_t paeth_pixel(uint8x8_t a, uint8x8_t b, uint8x8_t c, uint8x8_t raw) {
  const uint16x8_t pa = vmovl_u8(vabd_u8(b, c)), pb = vmovl_u8(vabd_u8(a, c));
  const int16x8_t sum = vreinterpretq_s16_u16(vsubq_u16(vaddl_u8(a, b), vshll_n_u8(c, 1)));
  const uint16x8_t pc = vreinterpretq_u16_s16(vabsq_s16(sum));
  const uint8x8_t use_a = vmovn_u16(vandq_u16(vcleq_u16(pa, pb), vcleq_u16(pa, pc)));
  const uint8x8_t use_b = vmovn_u16(vcleq_u16(pb, pc));
  return vadd_u8(raw, vbsl_u8(use_a, a, vbsl_u8(use_b, b, c)));
}

static inline __attribute__((always_inline)) void paeth_row(unsigned char *row, const unsigned char *prev, size_t from,
                                                            size_t len, size_t bpp) {
  uint8x8_t a = pixel_before(row, from, bpp), c = pixel_before(prev, from, bpp);
  for (size_t i = from; i < len; i += bpp) {
    const uint8x8_t b = load_pixel(prev + i);
    a = paeth_pixel(a, b, c, load_pixel(row + i));
    c = b;
    store_pixel(row + i, a, bpp);
  }
}

/* Two Paeth rows at once, the second a pixel behind the first, as on SSE2. */
static inline __attribute__((always_inline)) void paeth_rows(unsigned char *row0, unsigned char *row1,
                                                             const unsigned char *prev, size_t len, size_t bpp) {
  uint8x8_t a0 = vdup_n_u8(0), c0 = vdup_n_u8(0), a1 = vdup_n_u8(0), c1 = vdup_n_u8(0);
  for (size_t i = 0; i < len; i += bpp) {
    const uint8x8_t b0 = load_pixel(prev + i);
    const uint8x8_t next0 = paeth_pixel(a0, b0, c0, load_pixel(row0 + i));
    c0 = b0;
    if (i > 0) {
      a1 = paeth_pixel(a1, a0, c1, load_pixel(row1 + i - bpp));
      c1 = a0;
      store_pixel(row1 + i - bpp, a1, bpp);
    }
    a0 = next0;
    store_pixel(row0 + i, a0, bpp);
  }
  store_pixel(row1 + len - bpp, paeth_pixel(a1, a0, c1, load_pixel(row1 + len - bpp)), bpp);
}

#endif

#if IO_PNG_UNFILTER_VECTOR
/* The vector rows, over the pixel operations of whichever instruction set is built above. */
void io_png_unfilter_span_vector(unsigned filter, unsigned char *row, const unsigned char *prev, size_t from,
                                 size_t len, size_t bpp) {
  switch (filter) {
    case 1:
      IO_PNG_BY_BPP(SUB)
      break;
    case 2:
      up_row(row + from, prev + from, len - from);
      break;
    case 3:
      IO_PNG_BY_BPP(AVERAGE)
      break;
    case 4:
      IO_PNG_BY_BPP(PAETH)
      break;
    default:
      break;
  }
}

void io_png_unfilter_row_vector(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len,
                                size_t bpp) {
  io_png_unfilter_span_vector(filter, row, prev, 0, len, bpp);
}

void io_png_unfilter_paeth_rows_vector(unsigned char *row0, unsigned char *row1, const unsigned char *prev, size_t len,
                                       size_t bpp) {
  IO_PNG_BY_BPP(PAETH_ROWS)
}
#endif

void io_png_unfilter_span(unsigned filter, unsigned char *row, const unsigned char *prev, size_t from, size_t len,
                          size_t bpp) {
#if IO_PNG_UNFILTER_VECTOR
  io_png_unfilter_span_vector(filter, row, prev, from, len, bpp);
#else
  io_png_unfilter_span_portable(filter, row, prev, from, len, bpp);
#endif
}

void io_png_unfilter_row(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len, size_t bpp) {
  io_png_unfilter_span(filter, row, prev, 0, len, bpp);
}

void io_png_unfilter_paeth_rows(unsigned char *row0, unsigned char *row1, const unsigned char *prev, size_t len,
                                size_t bpp) {
#if IO_PNG_UNFILTER_VECTOR
  io_png_unfilter_paeth_rows_vector(row0, row1, prev, len, bpp);
#else
  io_png_unfilter_paeth_rows_portable(row0, row1, prev, len, bpp);
#endif
}
