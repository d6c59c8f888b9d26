// The primal-dual iteration with the composition of the five kernels fused: computed row by row in place,
// up to ten iterations per pass over a band of rows while the band is in the caches, on every thread, the
// inner loops vectorised. It computes exactly what the kernel composition computes, operation for operation.
//
// Iteration t at row y (its dual update, then its primal update) reads the ubar rows y and y+1 and the dual
// row y of iteration t-1 and the dual row y-1 of iteration t, and overwrites the ubar and dual rows y. So
// one pass down the rows can run iterations 1..K together as a wavefront, iteration t one row behind
// iteration t-1: each row is read from and written to memory once per pass instead of once per iteration.
//
// Each thread runs such passes over a band of its own. A band also computes the K rows on either side of it
// (from copies taken before the pass), losing one valid row per side and iteration; after K iterations
// exactly its own rows are right. The result does not depend on where the bands end, so their heights follow
// the speed each thread has shown. Passes end on the energy test's iterations (multiples of 10); the test's
// terms are computed in parallel, segment by segment without a plane to hold them, and summed in parallel with
// the bits of the sequential sum.
//
// On wide planes the rows of a wavefront no longer fit in a core's cache, so a pass sweeps its band in column
// tiles, one after the other, each tile running the whole wavefront over its columns. Iteration t at column x
// reads the ubar sample x+1 of iteration t-1 and the px sample x-1 of iteration t, so the tiles are skewed:
// iteration t of a tile covers its columns shifted left by (t-1) * kTileSkew. Then what a tile reads from the
// tile to its right is still of the iteration before, and what it reads from the tile to its left is of its own
// iteration and is overwritten by the next one only after that.
#include "cartoon_fused.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "energy_test.h"
#include "huge_pages.h"
#include "ordered_sum.h"
#include "team_barrier.h"
#include "worker_threads.h"

#define TVSPLIT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace cartoon_internal {
namespace {

// Iterations per pass: the period of the energy test.
constexpr std::ptrdiff_t kBlock = kEnergyTestPeriod;

// Each band's copies of the rows around it: above the band, then below it, kBlock rows of ubar, then of py,
// then of px.
constexpr std::ptrdiff_t kHaloRowsPerPlane = kBlock;
constexpr std::ptrdiff_t kHaloRowsPerSide = 3 * kHaloRowsPerPlane;
constexpr std::ptrdiff_t kHaloRowsPerBand = 2 * kHaloRowsPerSide;

// The scalars of a run, each formed once exactly as the kernels form them.
struct Steps {
  float tau, sigma, lambda;
  float threshold;     // lambda * tau
  float negThreshold;  // -(lambda * tau)
  float weight;        // 1 + theta
  float negTheta;      // -theta
};

// Column tiles of a pass: tile k holds the columns [bound(k), bound(k+1)) at its first iteration, the first
// tile starting at 0 and the last ending at nx at every iteration.
struct Tiling {
  std::ptrdiff_t width;  // nx when rows are swept whole
  std::ptrdiff_t tiles;
};

// Columns a tile moves left per iteration: a whole 64-byte line, so that its row pieces keep their alignment.
constexpr std::ptrdiff_t kTileSkew = 16;

// Rows up to this wide are swept whole; wider ones in tiles of about kTileColumns. A wavefront holds about
// forty rows (a dozen each of ubar, py and px, ten of f): on a 15-core machine with 1 MiB of L2 per core and
// 32 MiB of L3, whole rows of 16384 are as quick as any tiling (the misses are prefetched), while rows of
// 65536 run 2.4 times as fast in tiles of 8192; tiles of 4096 or fewer lose more to short row pieces than
// they gain in cache.
constexpr std::ptrdiff_t kWidestWholeRow = 16384;
constexpr std::ptrdiff_t kTileColumns = 8192;

Tiling TilingFor(std::ptrdiff_t nx, int tileColumns) {
  std::ptrdiff_t width = tileColumns;
  if (tileColumns <= 0) {
    if (nx <= kWidestWholeRow) return {nx, 1};
    // Tiles of equal width, in whole lines.
    const std::ptrdiff_t tiles = (nx + kTileColumns - 1) / kTileColumns;
    width = ((nx + tiles - 1) / tiles + kTileSkew - 1) / kTileSkew * kTileSkew;
  }
  if (width >= nx) return {nx, 1};
  return {width, (nx + width - 1) / width};
}

// The planes of a run.
struct Field {
  const float *f;
  float *ubar, *py, *px;
  float *halos;  // per band: kHaloRowsPerBand rows of nx floats
  std::ptrdiff_t nx, ny;
  Steps steps;
  Tiling tiling;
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
template <RowPlace kPlace>
TVSPLIT_ALWAYS_INLINE void PrimalRow(float *__restrict ubar, const float *__restrict f, const float *__restrict py,
                                     const float *__restrict pyAbove, const float *__restrict px, Span span,
                                     std::ptrdiff_t nx, const Steps &s) {
  std::ptrdiff_t x = span.begin;
  if (x == 0) {
    ubar[0] = PrimalSample(ubar[0], f[0], VerticalPart<kPlace>(py, pyAbove, 0) + px[0], s);
    if (nx == 1) return;
    x = 1;
  }
  const std::ptrdiff_t last = nx - 1;
  const std::ptrdiff_t inner = std::min(span.end, last);
  for (; x < inner; ++x)
    ubar[x] = PrimalSample(ubar[x], f[x], VerticalPart<kPlace>(py, pyAbove, x) + (px[x] - px[x - 1]), s);
  if (span.end == nx)
    ubar[last] = PrimalSample(ubar[last], f[last], VerticalPart<kPlace>(py, pyAbove, last) + -px[last - 1], s);
}

// The energy terms |grad u| + lambda * |u - f| of the samples [x0, x1) of row y.
TVSPLIT_ALWAYS_INLINE void TermsRow(const Field &field, std::ptrdiff_t y, std::ptrdiff_t x0, std::ptrdiff_t x1,
                                    float *__restrict out) {
  const std::ptrdiff_t nx = field.nx, k = y * nx;
  const float *__restrict u = field.ubar + k;
  const float *__restrict f = field.f + k;
  const float *__restrict below = u + nx;
  const bool hasBelow = y + 1 < field.ny;
  const float lambda = field.steps.lambda;
  const std::ptrdiff_t inner = std::min(x1, nx - 1);
  for (std::ptrdiff_t x = x0; x < inner; ++x) {
    const float gy = hasBelow ? below[x] - u[x] : 0.0f;
    const float gx = u[x + 1] - u[x];
    out[x - x0] = std::sqrt(gx * gx + gy * gy) + lambda * std::fabs(u[x] - f[x]);
  }
  if (x1 == nx) {
    const std::ptrdiff_t x = nx - 1;
    const float gy = hasBelow ? below[x] - u[x] : 0.0f;
    out[x - x0] = std::sqrt(0.0f * 0.0f + gy * gy) + lambda * std::fabs(u[x] - f[x]);
  }
}

// The terms [begin, end) of the plane in index order, row piece by row piece.
TVSPLIT_ALWAYS_INLINE void TermsBody(const void *context, std::size_t begin, std::size_t end, float *out) {
  const Field &field = *static_cast<const Field *>(context);
  const auto nx = static_cast<std::size_t>(field.nx);
  for (std::size_t k = begin; k < end;) {
    const std::size_t y = k / nx, x0 = k % nx, x1 = std::min(nx, x0 + (end - k));
    TermsRow(field, static_cast<std::ptrdiff_t>(y), static_cast<std::ptrdiff_t>(x0), static_cast<std::ptrdiff_t>(x1),
             out + (k - begin));
    k += x1 - x0;
  }
}

struct RowSet {
  float *u, *py, *px;
};

// A band during a pass of K iterations: its own rows [ownBegin, ownEnd) live in the planes, the rows of its
// extended region [extendedBegin, extendedEnd) beyond them in the band's copies, which only this band writes
// during the pass.
class BandPass {
 public:
  BandPass(const Field &field, int band, std::ptrdiff_t begin, std::ptrdiff_t end, std::ptrdiff_t iterations)
      : field_(field),
        iterations_(iterations),
        ownBegin_(begin),
        ownEnd_(end),
        extendedBegin_(std::max<std::ptrdiff_t>(0, begin - iterations)),
        extendedEnd_(std::min(field.ny, end + iterations)),
        copies_(field.halos + static_cast<std::ptrdiff_t>(band) * kHaloRowsPerBand * field.nx) {}

  // Before any band writes: the rows of the extended region that belong to the neighbours.
  void CopyNeighbourRows() const {
    for (std::ptrdiff_t y = extendedBegin_; y < ownBegin_; ++y) CopyRow(y, Rows(y));
    for (std::ptrdiff_t y = ownEnd_; y < extendedEnd_; ++y) CopyRow(y, Rows(y));
  }

  // Iterations 1..K over the extended region, tile after tile, iteration t at row s - (t - 1) on step s.
  // Iteration t is valid on the rows [lo(t), hi(t)) and updates the dual field (not ubar) on the row
  // lo(t) - 1 as well: away from the plane's edges each side loses one row per iteration.
  template <bool kHasAbove, bool kHasBelow>
  TVSPLIT_ALWAYS_INLINE void Sweep() const {
    const std::ptrdiff_t lastStep = (extendedEnd_ - extendedBegin_) + iterations_ - 2;
    for (std::ptrdiff_t tile = 0; tile < field_.tiling.tiles; ++tile) {
      for (std::ptrdiff_t s = 0; s <= lastStep; ++s) {
        for (std::ptrdiff_t t = 1; t <= iterations_; ++t) {
          const std::ptrdiff_t y = extendedBegin_ + s - (t - 1);
          if (y < extendedBegin_) break;
          const std::ptrdiff_t dualLo = kHasAbove ? extendedBegin_ + t - 1 : 0;
          const std::ptrdiff_t hi = kHasBelow ? extendedEnd_ - t : field_.ny;
          if (y < dualLo || y >= hi) continue;
          const Span span = TileSpan(tile, t);
          if (span.begin < span.end) Update(y, !kHasAbove || y > dualLo, span);
        }
      }
    }
  }

  TVSPLIT_ALWAYS_INLINE void Sweep() const {
    const bool above = extendedBegin_ > 0, below = extendedEnd_ < field_.ny;
    if (above && below) {
      Sweep<true, true>();
    } else if (above) {
      Sweep<true, false>();
    } else if (below) {
      Sweep<false, true>();
    } else {
      Sweep<false, false>();
    }
  }

 private:
  // The columns of a tile at iteration t.
  TVSPLIT_ALWAYS_INLINE Span TileSpan(std::ptrdiff_t tile, std::ptrdiff_t t) const {
    const std::ptrdiff_t nx = field_.nx, shift = kTileSkew * (t - 1);
    const auto bound = [&](std::ptrdiff_t k) {
      if (k == 0) return std::ptrdiff_t{0};
      if (k == field_.tiling.tiles) return nx;
      return std::clamp(k * field_.tiling.width - shift, std::ptrdiff_t{0}, nx);
    };
    return {bound(tile), bound(tile + 1)};
  }

  // Where row y of the extended region is kept during the pass.
  TVSPLIT_ALWAYS_INLINE RowSet Rows(std::ptrdiff_t y) const {
    const std::ptrdiff_t nx = field_.nx;
    if (y >= ownBegin_ && y < ownEnd_) return {field_.ubar + y * nx, field_.py + y * nx, field_.px + y * nx};
    const std::ptrdiff_t slot = y < ownBegin_ ? y - extendedBegin_ : kHaloRowsPerSide + (y - ownEnd_);
    float *const base = copies_ + slot * nx;
    return {base, base + kHaloRowsPerPlane * nx, base + 2 * kHaloRowsPerPlane * nx};
  }

  void CopyRow(std::ptrdiff_t y, RowSet to) const {
    const std::ptrdiff_t k = y * field_.nx;
    std::copy_n(field_.ubar + k, field_.nx, to.u);
    std::copy_n(field_.py + k, field_.nx, to.py);
    std::copy_n(field_.px + k, field_.nx, to.px);
  }

  // One iteration at the span of row y: the dual update, then (unless the row is only needed for the dual
  // field above the next row) the primal update.
  TVSPLIT_ALWAYS_INLINE void Update(std::ptrdiff_t y, bool primal, Span span) const {
    const std::ptrdiff_t nx = field_.nx;
    const RowSet row = Rows(y);
    if (y + 1 < field_.ny) {
      DualRow<true>(row.u, Rows(y + 1).u, row.py, row.px, span, nx, field_.steps.sigma);
    } else {
      DualRow<false>(row.u, nullptr, row.py, row.px, span, nx, field_.steps.sigma);
    }
    if (!primal) return;
    const float *const f = field_.f + y * nx;
    if (y == 0) {
      PrimalRow<RowPlace::kFirst>(row.u, f, row.py, nullptr, row.px, span, nx, field_.steps);
    } else if (y + 1 == field_.ny) {
      PrimalRow<RowPlace::kLast>(row.u, f, row.py, Rows(y - 1).py, row.px, span, nx, field_.steps);
    } else {
      PrimalRow<RowPlace::kInterior>(row.u, f, row.py, Rows(y - 1).py, row.px, span, nx, field_.steps);
    }
  }

  const Field &field_;
  const std::ptrdiff_t iterations_, ownBegin_, ownEnd_, extendedBegin_, extendedEnd_;
  float *const copies_;
};

// The same bodies built for each instruction set. The baseline is any x86-64; the AVX2 and AVX-512 builds add
// wider vectors only: the same IEEE square roots, quotients and selects lane by lane (no fused multiply-add,
// floating-point contraction is off everywhere; no approximate reciprocals, which only fast-math would allow).
void SweepBaseline(const BandPass &pass) { pass.Sweep(); }
void TermsBaseline(const void *context, std::size_t begin, std::size_t end, float *out) {
  TermsBody(context, begin, end, out);
}

#if defined(__x86_64__) || defined(__i386__)
#define TVSPLIT_HAVE_AVX2_BUILD 1
__attribute__((target("avx2"))) void SweepAvx2(const BandPass &pass) { pass.Sweep(); }
__attribute__((target("avx2"))) void TermsAvx2(const void *context, std::size_t begin, std::size_t end, float *out) {
  TermsBody(context, begin, end, out);
}
// Vectors of 512 bits even where the compiler's tuning would stop at 256: the loops are bound by square roots
// and quotients, which a 512-bit vector does twice as many of at a time.
#define TVSPLIT_AVX512_TARGET __attribute__((target("avx512f,prefer-vector-width=512")))
TVSPLIT_AVX512_TARGET void SweepAvx512(const BandPass &pass) { pass.Sweep(); }
TVSPLIT_AVX512_TARGET void TermsAvx512(const void *context, std::size_t begin, std::size_t end, float *out) {
  TermsBody(context, begin, end, out);
}
#endif

struct RowKernels {
  void (*sweep)(const BandPass &);
  TermsFn terms;
};

RowKernels KernelsFor(RowIsa isa) {
#ifdef TVSPLIT_HAVE_AVX2_BUILD
  if (isa == RowIsa::kAvx2) return {SweepAvx2, TermsAvx2};
  if (isa == RowIsa::kAvx512) return {SweepAvx512, TermsAvx512};
#endif
  (void)isa;
  return {SweepBaseline, TermsBaseline};
}

// The rows of the bands, one band per thread (the recomputed rows at band edges cost more than smaller
// bands would gain in balance). Each thread keeps its own copy and all update it alike, from the same
// shared timings, so the threads agree on the split without waiting for each other.
class BandSplit {
 public:
  // start has room for bands + 1 entries and speed for bands; the split is obtained before the threads start,
  // so that a lack of memory shows where it can be reported.
  BandSplit(std::ptrdiff_t rows, int bands, bool random, std::ptrdiff_t *start, double *speed)
      : rows_(rows), bands_(bands), random_(random), start_(start), speed_(speed) {
    for (int b = 0; b <= bands; ++b) start_[b] = rows * b / bands;
    std::fill(speed_, speed_ + bands, 0.0);
  }

  std::ptrdiff_t Begin(int band) const { return start_[band]; }
  std::ptrdiff_t End(int band) const { return start_[band + 1]; }

  // Heights for the next pass, in proportion to the rows per second each band's thread has managed so far
  // (averaged over passes, so that one slow pass does not swing the split); every band keeps a row.
  void Adapt(const double *seconds) {
    if (random_) return Shuffle();
    double total = 0.0;
    for (int b = 0; b < bands_; ++b) {
      const double speed = static_cast<double>(End(b) - Begin(b)) / std::max(seconds[b], 1e-9);
      speed_[b] = speed_[b] == 0.0 ? speed : 0.5 * (speed_[b] + speed);
      total += speed_[b];
    }
    double before = 0.0;
    for (int b = 1; b < bands_; ++b) {
      before += speed_[b - 1];
      const auto wanted = static_cast<std::ptrdiff_t>(std::llround(static_cast<double>(rows_) * before / total));
      start_[b] = std::clamp(wanted, start_[b - 1] + 1, rows_ - (bands_ - b));
    }
  }

 private:
  // Heights from a fixed pseudo-random sequence, from a single row up to kMostRandomRows.
  static constexpr std::ptrdiff_t kMostRandomRows = 3 * kBlock;
  void Shuffle() {
    for (int b = 1; b < bands_; ++b) {
      state_ = state_ * 6364136223846793005u + 1442695040888963407u;
      const auto room = static_cast<unsigned long long>(
          std::min<std::ptrdiff_t>(rows_ - (bands_ - b) - start_[b - 1], kMostRandomRows));
      start_[b] = start_[b - 1] + 1 + static_cast<std::ptrdiff_t>((state_ >> 33) % room);
    }
  }

  const std::ptrdiff_t rows_;
  const int bands_;
  const bool random_;
  std::ptrdiff_t *const start_;
  double *const speed_;
  unsigned long long state_ = 1;
};

// A plane of the solver's own, in huge pages: the planes are swept a thousand times.
float *NewPlane(std::size_t count) {
  float *const plane = new float[count];
  tvsplit_advise_huge_pages(plane, count * sizeof(float));
  return plane;
}

}  // namespace

bool IsaSupported(RowIsa isa) {
  switch (isa) {
    case RowIsa::kBaseline:
      return true;
    case RowIsa::kAvx2:
#ifdef TVSPLIT_HAVE_AVX2_BUILD
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case RowIsa::kAvx512:
#ifdef TVSPLIT_HAVE_AVX2_BUILD
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  return false;
}

RowIsa BestIsa() {
  if (IsaSupported(RowIsa::kAvx512)) return RowIsa::kAvx512;
  return IsaSupported(RowIsa::kAvx2) ? RowIsa::kAvx2 : RowIsa::kBaseline;
}

// The solver's own planes and the bands' bookkeeping, each kept while the next run needs as many.
struct SolverWorkspace::Storage {
  std::size_t dualCount = 0;  // samples of py and px
  std::unique_ptr<float[]> py, px;
  std::size_t termsCount = 0;  // the count of energy terms energySum sums
  std::unique_ptr<OrderedSum> energySum;
  std::size_t haloFloats = 0;
  std::unique_ptr<float[]> halos;
  int team = 0;  // the threads seconds, splitStarts and splitSpeeds are for
  std::unique_ptr<double[]> seconds;
  // Each thread's copy of the split: band starts and speeds.
  std::unique_ptr<std::ptrdiff_t[]> splitStarts;
  std::unique_ptr<double[]> splitSpeeds;

  // Obtains what a run needs and does not find here. A plane that cannot be obtained throws std::bad_alloc
  // and leaves the storage without it, so that the next run obtains it again.
  void Reserve(std::size_t count, bool energyTested, int threads, std::ptrdiff_t width) {
    if (dualCount != count) {
      dualCount = 0;
      py.reset();
      px.reset();
      py.reset(NewPlane(count));
      px.reset(NewPlane(count));
      dualCount = count;
    }
    if (energyTested && termsCount != count) {
      termsCount = 0;
      energySum.reset();
      energySum.reset(new OrderedSum(count));
      termsCount = count;
    }
    const auto haloNeeded = static_cast<std::size_t>(threads * kHaloRowsPerBand * width);
    if (haloFloats < haloNeeded) {
      haloFloats = 0;
      halos.reset();
      halos.reset(new float[haloNeeded]);
      haloFloats = haloNeeded;
    }
    if (team != threads) {
      team = 0;
      seconds.reset(new double[threads]());
      splitStarts.reset(new std::ptrdiff_t[static_cast<std::size_t>(threads) * (threads + 1)]);
      splitSpeeds.reset(new double[static_cast<std::size_t>(threads) * threads]);
      team = threads;
    }
  }
};

SolverWorkspace::SolverWorkspace() : storage_(new Storage) {}
SolverWorkspace::~SolverWorkspace() = default;

float *SolveFused(const SolveOptions &options, const float *f, int iterations, float tau, float sigma, float lambda,
                  float theta, int nx, int ny, RunReport *report) {
  const std::size_t count = nx < 1 || ny < 1 ? 0 : static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  std::unique_ptr<float[]> u(NewPlane(count));
  SolveFusedInto(options, f, u.get(), iterations, tau, sigma, lambda, theta, nx, ny, report);
  return u.release();
}

void SolveFusedInto(const SolveOptions &options, const float *f, float *u, int iterations, float tau, float sigma,
                    float lambda, float theta, int nx, int ny, RunReport *report) {
  SolverWorkspace workspace;
  SolveFusedInto(options, workspace, f, u, iterations, tau, sigma, lambda, theta, nx, ny, report);
}

void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *u, int iterations,
                    float tau, float sigma, float lambda, float theta, int nx, int ny, RunReport *report) {
  if (report != nullptr) *report = RunReport{};
  if (nx < 1 || ny < 1) return;
  const std::ptrdiff_t width = nx;
  const std::ptrdiff_t height = ny;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (iterations <= 0) {
    std::copy(f, f + count, u);
    return;
  }
  // Only a test before the last iteration can change the result, and the first (at 10) never ends a run.
  const bool energyTested = iterations > 2 * kEnergyTestPeriod;
  // A plane of fewer than two bands of four passes' worth of rows is swept on one thread; others on the whole
  // team (one thread in a forked child), each band keeping a row at least.
  const int team = static_cast<int>(
      std::min<std::ptrdiff_t>(tvsplit_threads_for(static_cast<std::size_t>(height / (4 * kBlock))), height));

  // Every plane is obtained before the first iteration; the primal plane is the result, u.
  SolverWorkspace::Storage &own = *workspace.storage_;
  own.Reserve(count, energyTested, team, width);
  OrderedSum *const energySum = energyTested ? own.energySum.get() : nullptr;
  double *const seconds = own.seconds.get();

  Field field{};
  field.f = f;
  field.nx = width;
  field.ny = height;
  field.steps = {tau, sigma, lambda, lambda * tau, -(lambda * tau), 1.0f + theta, -theta};
  field.tiling = TilingFor(width, options.tileColumns);
  field.ubar = u;
  field.py = own.py.get();
  field.px = own.px.get();
  field.halos = own.halos.get();

  const RowKernels kernels = KernelsFor(options.isa);
  const float reciprocal = 1.0f / static_cast<float>(count);
  int ran = 0;
  TeamBarrier barrier;
#pragma omp parallel num_threads(team)
  {
    const int threads = omp_get_num_threads();
    const int me = omp_get_thread_num();
    BandSplit split(height, threads, options.randomBands, own.splitStarts.get() + me * (team + 1),
                    own.splitSpeeds.get() + me * team);
    {
      // ubar = f and p = 0, so that each band's pages start near the thread that sweeps it.
      const std::size_t begin = static_cast<std::size_t>(split.Begin(me) * width);
      const std::size_t end = static_cast<std::size_t>(split.End(me) * width);
      std::copy(f + begin, f + end, field.ubar + begin);
      std::fill(field.py + begin, field.py + end, 0.0f);
      std::fill(field.px + begin, field.px + end, 0.0f);
    }
    barrier.Wait(threads);

    // Every thread follows the same energies, so all take the same decisions without sharing them.
    float previousEnergy = std::numeric_limits<float>::infinity();
    int done = 0;
    while (done < iterations) {
      const std::ptrdiff_t passIterations = std::min<std::ptrdiff_t>(kBlock - done % kBlock, iterations - done);
      const BandPass pass(field, me, split.Begin(me), split.End(me), passIterations);
      pass.CopyNeighbourRows();
      barrier.Wait(threads);
      const double start = omp_get_wtime();
      kernels.sweep(pass);
      seconds[me] = omp_get_wtime() - start;
      barrier.Wait(threads);
      split.Adapt(seconds);
      done += static_cast<int>(passIterations);
      if (me == 0 && options.progress != nullptr) options.progress(options.progressUser, done);

      // The energy test; the sum has the bits of the sequential one. The terms are written segment by segment
      // as the sum needs them, rather than held as a plane.
      if (energyTested && done % kEnergyTestPeriod == 0 && done < iterations) {
        const float energy = energySum->Compute(barrier, nullptr, kernels.terms, &field) * reciprocal;
        if (EnergySettled(energy, previousEnergy)) break;
        previousEnergy = energy;
      }
    }
#pragma omp master
    ran = done;
  }
  if (report != nullptr) report->iterations = ran;
}

}  // namespace cartoon_internal
