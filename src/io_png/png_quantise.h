/* The rounding of one float sample to the sample that the writers store for it. Internal to io_png, not
 * installed; io_png_quantise (io_png_output.h) is their form for arrays. */
#ifndef PNG_QUANTISE_H
#define PNG_QUANTISE_H

#include <math.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nearest whole number, halves up, clamped to 0..255; NaN gives 0.
 * The half is added in double: in float, 0.5f plus the largest float below 0.5 rounds up to 1. */
static inline unsigned char io_png_quantise_sample(float v) {
  const float r = (float)floor((double)v + 0.5);
  if (!(r >= 0.0f)) return 0;
  if (r > 255.0f) return 255;
  return (unsigned char)r;
}

/* The 16-bit sample of a float on 0..255: v * 257 (exact in double), nearest whole number, halves up, clamped to
 * 0..65535; NaN gives 0. */
static inline uint16_t io_png_quantise16_sample(float v) {
  const double r = floor((double)v * 257.0 + 0.5);
  if (!(r >= 0.0)) return 0;
  if (r > 65535.0) return 65535;
  return (uint16_t)r;
}

#ifdef __cplusplus
}
#endif

#endif /* PNG_QUANTISE_H */
