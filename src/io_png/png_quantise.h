/* The rounding of one float sample to the sample that the writers store for it. Internal to io_png, not
 * installed; io_png_quantise (io_png_output.h) is their form for arrays. */
#ifndef PNG_QUANTISE_H
#define PNG_QUANTISE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nearest whole number, halves up, clamped to 0..255; NaN gives 0.
 * The half is added in double, where it is exact: in float, 0.5f plus the largest float below 0.5 rounds up to 1.
 * On 0 <= x < 256 the conversion's truncation is floor(x); NaN fails the first comparison. Without a call to
 * floor the loops over arrays vectorise. */
static inline unsigned char io_png_quantise_sample(float v) {
  const double x = (double)v + 0.5;
  const double clamped = x >= 0.0 ? (x < 256.0 ? x : 255.0) : 0.0;
  return (unsigned char)(int)clamped;
}

/* The 16-bit sample of a float on 0..255: v * 257 (exact in double), nearest whole number, halves up, clamped to
 * 0..65535; NaN gives 0. As above, truncation is floor on the clamped range. */
static inline uint16_t io_png_quantise16_sample(float v) {
  const double x = (double)v * 257.0 + 0.5;
  const double clamped = x >= 0.0 ? (x < 65536.0 ? x : 65535.0) : 0.0;
  return (uint16_t)(int)clamped;
}

#ifdef __cplusplus
}
#endif

#endif /* PNG_QUANTISE_H */
