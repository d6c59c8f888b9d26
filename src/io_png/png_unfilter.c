/* Undoing the PNG row filters. Sub, Average and Paeth depend on the pixel to the left, so they run pixel after
 * pixel, with all bytes of a pixel (1 to 8) in one SSE2 register; Up has no such chain and GCC vectorises it. */
#include "png_unfilter.h"

#include <emmintrin.h>
#include <string.h>

/* The bpp bytes at p, in the low 16-bit lanes; reads 8 bytes (the caller leaves slack behind every row). */
static inline __m128i load_pixel(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128((long long)v), _mm_setzero_si128());
}

static inline void store_pixel(unsigned char *p, __m128i v, size_t bpp)
{
    const uint64_t bytes = (uint64_t)_mm_cvtsi128_si64(_mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(255)),
                                                                        _mm_setzero_si128()));
    memcpy(p, &bytes, bpp);
}

static inline __m128i abs16(__m128i v)
{
    const __m128i sign = _mm_srai_epi16(v, 15);
    return _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
}

/* Each loop below takes a constant bpp once inlined, so that the stores are whole moves. */
static inline __attribute__((always_inline)) void sub_row(unsigned char *row, size_t len, size_t bpp)
{
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < len; i += bpp) {
        a = _mm_add_epi16(a, load_pixel(row + i));
        store_pixel(row + i, a, bpp);
    }
}

/* The mean of left and up rounded down; the lanes hold 0..255 plus earlier carries, masked to 8 bits first. */
static inline __attribute__((always_inline)) void average_row(unsigned char *row, const unsigned char *prev,
                                                              size_t len, size_t bpp)
{
    const __m128i low = _mm_set1_epi16(255);
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < len; i += bpp) {
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(a, low), load_pixel(prev + i)), 1);
        a = _mm_add_epi16(load_pixel(row + i), mean);
        store_pixel(row + i, a, bpp);
    }
}

/* The predictor of the left (a), up (b) and up-left (c) bytes nearest to a + b - c, ties to a, then b. */
static inline __attribute__((always_inline)) void paeth_row(unsigned char *row, const unsigned char *prev,
                                                            size_t len, size_t bpp)
{
    const __m128i low = _mm_set1_epi16(255);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    for (size_t i = 0; i < len; i += bpp) {
        const __m128i b = load_pixel(prev + i);
        const __m128i b_c = _mm_sub_epi16(b, c), a_c = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(b_c), pb = abs16(a_c), pc = abs16(_mm_add_epi16(b_c, a_c));
        /* pa <= pb && pa <= pc: a; else pb <= pc: b; else c. */
        const __m128i take_a = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)),
                                                _mm_set1_epi16(-1));
        const __m128i take_b = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
        const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
        const __m128i pred = _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, b_or_c));
        a = _mm_and_si128(_mm_add_epi16(load_pixel(row + i), pred), low);
        c = b;
        store_pixel(row + i, a, bpp);
    }
}

static void up_row(unsigned char *restrict row, const unsigned char *restrict prev, size_t len)
{
    for (size_t i = 0; i < len; i++)
        row[i] = (unsigned char)(row[i] + prev[i]);
}

#define IO_PNG_BY_BPP(call)                                                                                        \
    switch (bpp) {                                                                                                 \
    case 1: call(1); break;                                                                                        \
    case 2: call(2); break;                                                                                        \
    case 3: call(3); break;                                                                                        \
    case 4: call(4); break;                                                                                        \
    case 6: call(6); break;                                                                                        \
    default: call(8); break;                                                                                       \
    }

void io_png_unfilter_row(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len, size_t bpp)
{
    switch (filter) {
    case 1:
#define SUB(n) sub_row(row, len, n)
        IO_PNG_BY_BPP(SUB)
        break;
    case 2: up_row(row, prev, len); break;
    case 3:
#define AVERAGE(n) average_row(row, prev, len, n)
        IO_PNG_BY_BPP(AVERAGE)
        break;
    case 4:
#define PAETH(n) paeth_row(row, prev, len, n)
        IO_PNG_BY_BPP(PAETH)
        break;
    default: break;
    }
}
