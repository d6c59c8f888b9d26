// The row updates of the fused solver: one iteration's dual and primal updates, and the energy terms, along a
// span of one row, each sample computed exactly as the kernel composition computes it. Header only, so that
// each instruction set's build (cartoon_kernels.cpp) inlines and vectorises them for its own vectors.
#ifndef CARTOON_ROWS_H
#define CARTOON_ROWS_H

#include <algorithm>
#include <cmath>
#include <cstddef>

#define TVSPLIT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace cartoon_internal {

// The scalars of a run, each formed once exactly as the kernels form them.
struct Steps {
  float tau, sigma, lambda;
  float threshold;     // lambda * tau
  float negThreshold;  // -(lambda * tau)
  float weight;        // 1 + theta
  float negTheta;      // -theta
};

// The samples [begin, end) of a row.
struct Span {
  std::ptrdiff_t begin, end;
};

// p = proj(p + sigma * grad(u)) for one sample. Dividing two floats in double and rounding the quotient to
// float gives the float quotient when the divisor is at least 1, so the double-precision projection of the
// kernels is done in float here; a NaN length fails the test and keeps q, as dividing by 1 does.
TVSPLIT_ALWAYS_INLINE void ProjectSample(float gy, float gx, float &py, float &px, float sigma) {
  const float qy = py + sigma * gy;
  const float qx = px + sigma * gx;
  const float n = std::sqrt(qx * qx + qy * qy);
  const bool outside = n > 1.0f;
  py = outside ? qy / n : qy;
  px = outside ? qx / n : qx;
}

// The dual update along a span of one row, in place. below is the next row of u (the vertical difference is
// zero on the last row, where there is none).
template <bool kHasBelow>
TVSPLIT_ALWAYS_INLINE void DualRow(const float *__restrict u, const float *__restrict below, float *__restrict py,
                                   float *__restrict px, Span span, std::ptrdiff_t nx, float sigma) {
  const std::ptrdiff_t last = nx - 1;
  const std::ptrdiff_t inner = std::min(span.end, last);
  for (std::ptrdiff_t x = span.begin; x < inner; ++x) {
    const float gy = kHasBelow ? below[x] - u[x] : 0.0f;
    ProjectSample(gy, u[x + 1] - u[x], py[x], px[x], sigma);
  }
  // The horizontal difference is zero in the last column.
  if (span.end == nx) ProjectSample(kHasBelow ? below[last] - u[last] : 0.0f, 0.0f, py[last], px[last], sigma);
}

// u = prox_G(ubar + tau * div p), then ubar = (1 + theta) * u - theta * ubar, for one sample; old is the
// value ubar held, which the soft threshold keeps where none of its three tests holds.
TVSPLIT_ALWAYS_INLINE float PrimalSample(float old, float f, float div, const Steps &s) {
  const float uTilde = old + s.tau * div;
  const float d = uTilde - f;
  float u = old;
  u = d > s.threshold ? uTilde - s.threshold : u;
  u = d < s.negThreshold ? uTilde + s.threshold : u;
  u = s.threshold >= std::fabs(d) ? f : u;
  return u * s.weight + s.negTheta * old;
}

// Which vertical rule of the divergence a row takes; the first-row rule wins on one-row planes.
enum class RowPlace { kFirst, kInterior, kLast };

template <RowPlace kPlace>
TVSPLIT_ALWAYS_INLINE float VerticalPart(const float *__restrict py, const float *__restrict pyAbove,
                                         std::ptrdiff_t x) {
  if (kPlace == RowPlace::kFirst) return py[x];
  if (kPlace == RowPlace::kLast) return -pyAbove[x];
  return py[x] - pyAbove[x];
}

// The primal update along a span of one row, in place; pyAbove is the new dual row above (unused on the first
// row). The first-column rule of the divergence wins on one-column planes.
// f: the input row, floats or 8-bit samples (whose float values are exact).
template <RowPlace kPlace, typename Input>
TVSPLIT_ALWAYS_INLINE void PrimalRow(float *__restrict ubar, const Input *__restrict f, const float *__restrict py,
                                     const float *__restrict pyAbove, const float *__restrict px, Span span,
                                     std::ptrdiff_t nx, const Steps &s) {
  std::ptrdiff_t x = span.begin;
  if (x == 0) {
    ubar[0] = PrimalSample(ubar[0], static_cast<float>(f[0]), VerticalPart<kPlace>(py, pyAbove, 0) + px[0], s);
    if (nx == 1) return;
    x = 1;
  }
  const std::ptrdiff_t last = nx - 1;
  const std::ptrdiff_t inner = std::min(span.end, last);
  for (; x < inner; ++x)
    ubar[x] =
        PrimalSample(ubar[x], static_cast<float>(f[x]), VerticalPart<kPlace>(py, pyAbove, x) + (px[x] - px[x - 1]), s);
  if (span.end == nx)
    ubar[last] = PrimalSample(ubar[last], static_cast<float>(f[last]),
                              VerticalPart<kPlace>(py, pyAbove, last) + -px[last - 1], s);
}

// The energy terms |grad u| + lambda * |u - f| of the samples [x0, x1) of a row u of nx samples, the row below
// it (when hasBelow) following it in memory; f as in PrimalRow.
template <typename Input>
TVSPLIT_ALWAYS_INLINE void TermsRow(const float *__restrict u, const Input *__restrict f, std::ptrdiff_t nx,
                                    bool hasBelow, float lambda, std::ptrdiff_t x0, std::ptrdiff_t x1,
                                    float *__restrict out) {
  const float *__restrict below = u + nx;
  const std::ptrdiff_t inner = std::min(x1, nx - 1);
  for (std::ptrdiff_t x = x0; x < inner; ++x) {
    const float gy = hasBelow ? below[x] - u[x] : 0.0f;
    const float gx = u[x + 1] - u[x];
    out[x - x0] = std::sqrt(gx * gx + gy * gy) + lambda * std::fabs(u[x] - static_cast<float>(f[x]));
  }
  if (x1 == nx) {
    const std::ptrdiff_t x = nx - 1;
    const float gy = hasBelow ? below[x] - u[x] : 0.0f;
    out[x - x0] = std::sqrt(0.0f * 0.0f + gy * gy) + lambda * std::fabs(u[x] - static_cast<float>(f[x]));
  }
}

}  // namespace cartoon_internal

#endif  // CARTOON_ROWS_H
