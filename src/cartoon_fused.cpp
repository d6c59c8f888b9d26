// The primal-dual iteration as one sweep over the plane per iteration: each row's dual update, divergence,
// soft threshold and over-relaxation in one pass, all threads busy, the inner loops vectorised. It computes
// exactly what the composition of the five kernels computes, operation for operation.
//
// In place, row by row: the dual row y needs the old ubar rows y and y+1, and the primal row y needs the new
// dual rows y-1 and y and the old ubar row y. A sweep down a band of rows therefore meets old values
// everywhere except at its two ends, which a short halo step fills before any band is swept: it keeps the
// old ubar row just below the band and computes the new dual row just above it.
//
// The energy test's terms are written, in parallel, by the sweep that follows a test iteration, together with
// a copy of the iterate. Their sum in index order runs on one thread at a time while the other threads
// carry on iterating; when the test says stop, the copy is returned.
#include "cartoon_fused.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#define TVSPLIT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace cartoon_internal {
namespace {

// The scalars of a run, each formed once exactly as the kernels form them.
struct Steps {
  float tau, sigma, lambda;
  float threshold;     // lambda * tau
  float negThreshold;  // -(lambda * tau)
  float weight;        // 1 + theta
  float negTheta;      // -theta
};

// Where a plane is stored and how it is cut into bands of rows.
struct Field {
  const float *f;
  float *ubar, *py, *px;
  float *terms, *saved;  // energy terms and the copy of the iterate; null when no test can end the run
  float *haloU, *haloPy, *haloPx;  // per band: the old ubar row below it, the new dual row above it
  std::ptrdiff_t nx, ny;
  std::ptrdiff_t bandRows, bands;
  Steps steps;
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

// One term of the energy: |grad u| + lambda * |u - f|.
TVSPLIT_ALWAYS_INLINE float EnergyTerm(float gy, float gx, float u, float f, float lambda) {
  return std::sqrt(gx * gx + gy * gy) + lambda * std::fabs(u - f);
}

// The dual update along one row, in place. below is the next row of u (the vertical difference is zero on
// the last row, where there is none). kEnergy also writes the row's energy terms and a copy of u.
template <bool kHasBelow, bool kEnergy>
TVSPLIT_ALWAYS_INLINE void DualRow(const float *__restrict u, const float *__restrict below, float *__restrict py,
                                   float *__restrict px, const float *__restrict f, float *__restrict terms,
                                   float *__restrict saved, std::ptrdiff_t nx, const Steps &s) {
  const std::ptrdiff_t last = nx - 1;
  for (std::ptrdiff_t x = 0; x < last; ++x) {
    const float gy = kHasBelow ? below[x] - u[x] : 0.0f;
    const float gx = u[x + 1] - u[x];
    if (kEnergy) {
      terms[x] = EnergyTerm(gy, gx, u[x], f[x], s.lambda);
      saved[x] = u[x];
    }
    ProjectSample(gy, gx, py[x], px[x], s.sigma);
  }
  // The horizontal difference is zero in the last column.
  const float gy = kHasBelow ? below[last] - u[last] : 0.0f;
  if (kEnergy) {
    terms[last] = EnergyTerm(gy, 0.0f, u[last], f[last], s.lambda);
    saved[last] = u[last];
  }
  ProjectSample(gy, 0.0f, py[last], px[last], s.sigma);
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

// The primal update along one row, in place; pyAbove is the new dual row above (unused on the first row).
// The first-column rule of the divergence wins on one-column planes.
template <RowPlace kPlace>
TVSPLIT_ALWAYS_INLINE void PrimalRow(float *__restrict ubar, const float *__restrict f,
                                     const float *__restrict py, const float *__restrict pyAbove,
                                     const float *__restrict px, std::ptrdiff_t nx, const Steps &s) {
  ubar[0] = PrimalSample(ubar[0], f[0], VerticalPart<kPlace>(py, pyAbove, 0) + px[0], s);
  if (nx == 1) return;
  const std::ptrdiff_t last = nx - 1;
  for (std::ptrdiff_t x = 1; x < last; ++x)
    ubar[x] = PrimalSample(ubar[x], f[x], VerticalPart<kPlace>(py, pyAbove, x) + (px[x] - px[x - 1]), s);
  ubar[last] = PrimalSample(ubar[last], f[last], VerticalPart<kPlace>(py, pyAbove, last) + -px[last - 1], s);
}

struct Band {
  std::ptrdiff_t begin, end;
};

TVSPLIT_ALWAYS_INLINE Band BandRows(const Field &w, std::ptrdiff_t band) {
  const std::ptrdiff_t begin = band * w.bandRows;
  return {begin, std::min(w.ny, begin + w.bandRows)};
}

// Before any band is swept: the old ubar row below the band, and the new dual row above it.
TVSPLIT_ALWAYS_INLINE void HaloBody(const Field &w, std::ptrdiff_t band) {
  const Band rows = BandRows(w, band);
  const std::ptrdiff_t nx = w.nx;
  if (rows.end < w.ny) std::copy_n(w.ubar + rows.end * nx, nx, w.haloU + band * nx);
  if (rows.begin > 0) {
    const std::ptrdiff_t above = rows.begin - 1;
    float *const py = w.haloPy + band * nx;
    float *const px = w.haloPx + band * nx;
    std::copy_n(w.py + above * nx, nx, py);
    std::copy_n(w.px + above * nx, nx, px);
    DualRow<true, false>(w.ubar + above * nx, w.ubar + rows.begin * nx, py, px, nullptr, nullptr, nullptr, nx,
                         w.steps);
  }
}

// One iteration over the rows of a band.
template <bool kEnergy>
TVSPLIT_ALWAYS_INLINE void SweepBody(const Field &w, std::ptrdiff_t band) {
  const Band rows = BandRows(w, band);
  const std::ptrdiff_t nx = w.nx;
  for (std::ptrdiff_t y = rows.begin; y < rows.end; ++y) {
    const std::ptrdiff_t k = y * nx;
    float *const u = w.ubar + k;
    float *const py = w.py + k;
    float *const px = w.px + k;
    float *const terms = kEnergy ? w.terms + k : nullptr;
    float *const saved = kEnergy ? w.saved + k : nullptr;
    if (y + 1 < w.ny) {
      const float *below = y + 1 < rows.end ? u + nx : w.haloU + band * nx;
      DualRow<true, kEnergy>(u, below, py, px, w.f + k, terms, saved, nx, w.steps);
    } else {
      DualRow<false, kEnergy>(u, nullptr, py, px, w.f + k, terms, saved, nx, w.steps);
    }
    const float *pyAbove = y == rows.begin ? w.haloPy + band * nx : py - nx;
    if (y == 0) {
      PrimalRow<RowPlace::kFirst>(u, w.f + k, py, nullptr, px, nx, w.steps);
    } else if (y + 1 == w.ny) {
      PrimalRow<RowPlace::kLast>(u, w.f + k, py, pyAbove, px, nx, w.steps);
    } else {
      PrimalRow<RowPlace::kInterior>(u, w.f + k, py, pyAbove, px, nx, w.steps);
    }
  }
}

// The running sum of the energy terms over [0, count), in index order and single precision, as one term
// after the other is added.
TVSPLIT_ALWAYS_INLINE float AddTermsBody(float sum, const float *terms, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) sum += terms[k];
  return sum;
}

// The same bodies built for each instruction set. The baseline is any x86-64; the AVX2 build adds wider
// vectors only (no fused multiply-add: floating-point contraction is off everywhere).
void HaloBaseline(const Field &w, std::ptrdiff_t band) { HaloBody(w, band); }
void SweepBaseline(const Field &w, std::ptrdiff_t band) { SweepBody<false>(w, band); }
void SweepEnergyBaseline(const Field &w, std::ptrdiff_t band) { SweepBody<true>(w, band); }
float AddTermsBaseline(float sum, const float *terms, std::size_t count) {
  return AddTermsBody(sum, terms, count);
}

#if defined(__x86_64__) || defined(__i386__)
#define TVSPLIT_HAVE_AVX2_BUILD 1
__attribute__((target("avx2"))) void HaloAvx2(const Field &w, std::ptrdiff_t band) { HaloBody(w, band); }
__attribute__((target("avx2"))) void SweepAvx2(const Field &w, std::ptrdiff_t band) { SweepBody<false>(w, band); }
__attribute__((target("avx2"))) void SweepEnergyAvx2(const Field &w, std::ptrdiff_t band) {
  SweepBody<true>(w, band);
}
__attribute__((target("avx2"))) float AddTermsAvx2(float sum, const float *terms, std::size_t count) {
  return AddTermsBody(sum, terms, count);
}
#endif

struct RowKernels {
  void (*halo)(const Field &, std::ptrdiff_t);
  void (*sweep)(const Field &, std::ptrdiff_t);
  void (*sweepEnergy)(const Field &, std::ptrdiff_t);
  float (*addTerms)(float, const float *, std::size_t);
};

RowKernels KernelsFor(RowIsa isa) {
#ifdef TVSPLIT_HAVE_AVX2_BUILD
  if (isa == RowIsa::kAvx2) return {HaloAvx2, SweepAvx2, SweepEnergyAvx2, AddTermsAvx2};
#endif
  (void)isa;
  return {HaloBaseline, SweepBaseline, SweepEnergyBaseline, AddTermsBaseline};
}

// The energy test of one iteration, summed piece by piece by whichever thread holds it. Pieces are small so
// that the holder can hand the sum back soon after the last band of an iteration is taken.
class EnergySum {
 public:
  EnergySum(const float *terms, std::size_t count, float (*addTerms)(float, const float *, std::size_t))
      : terms_(terms), count_(count), piece_(std::clamp<std::size_t>(count / 64, 1024, 16384)),
        reciprocal_(1.0f / static_cast<float>(count)), addTerms_(addTerms) {}

  // The test of the given iteration: its terms are all written.
  void Start(int iteration) {
    iteration_ = iteration;
    next_ = 0;
    sum_ = 0.0f;
    pending_.store(true, std::memory_order_release);
  }

  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  bool Converged() const { return converged_; }
  // The iteration of the test that ended the run.
  int ConvergedIteration() const { return iteration_; }

  // Adds pieces while keepGoing() holds, unless another thread holds the sum.
  template <class KeepGoing>
  void AdvanceWhile(KeepGoing keepGoing) {
    if (!Pending() || busy_.exchange(true, std::memory_order_acquire)) return;
    while (pending_.load(std::memory_order_relaxed) && keepGoing()) AddPiece();
    busy_.store(false, std::memory_order_release);
  }

  // Completes the pending test, if any, on the calling thread; no other thread may hold the sum.
  void Finish() {
    while (pending_.load(std::memory_order_relaxed)) AddPiece();
  }

 private:
  void AddPiece() {
    const std::size_t end = std::min(count_, next_ + piece_);
    sum_ = addTerms_(sum_, terms_ + next_, end - next_);
    next_ = end;
    if (next_ == count_) Resolve();
  }

  // The change of the mean energy is taken in single precision and compared in double, strictly below the
  // tolerance; the first test compares with infinity and cannot stop the run.
  void Resolve() {
    const float energy = sum_ * reciprocal_;
    if (static_cast<double>(std::fabs(energy - previous_)) < 0.001) {
      converged_ = true;
    } else {
      previous_ = energy;
    }
    pending_.store(false, std::memory_order_release);
  }

  const float *const terms_;
  const std::size_t count_;
  const std::size_t piece_;
  const float reciprocal_;
  float (*const addTerms_)(float, const float *, std::size_t);
  int iteration_ = 0;
  std::size_t next_ = 0;
  float sum_ = 0.0f;
  float previous_ = std::numeric_limits<float>::infinity();
  bool converged_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<bool> busy_{false};
};

// Bands of at least a few thousand samples, about four per thread so that a busy machine still balances.
std::ptrdiff_t BandRowsFor(std::ptrdiff_t nx, std::ptrdiff_t ny, int threads) {
  const std::ptrdiff_t byThreads = (ny + 4 * threads - 1) / (4 * threads);
  const std::ptrdiff_t bySize = std::max<std::ptrdiff_t>(1, 8192 / nx);
  return std::min(ny, std::max(byThreads, bySize));
}

// Iteration i computes the energy terms of the iterate of iteration i - 1 when that one is tested and a
// later test can still end the run (tests end a run only before its last iteration).
bool ComputesEnergyTerms(int i, bool energyTested) { return energyTested && i > 10 && (i - 1) % 10 == 0; }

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
  }
  return false;
}

RowIsa BestIsa() { return IsaSupported(RowIsa::kAvx2) ? RowIsa::kAvx2 : RowIsa::kBaseline; }

float *SolveFused(RowIsa isa, const float *f, int iterations, float tau, float sigma, float lambda, float theta,
                  int nx, int ny, RunReport *report) {
  if (report != nullptr) *report = RunReport{};
  if (nx < 1 || ny < 1) return new float[0];
  const std::ptrdiff_t w = nx;
  const std::ptrdiff_t h = ny;
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (iterations <= 0) {
    float *const copy = new float[count];
    std::copy(f, f + count, copy);
    return copy;
  }
  const int threads = omp_get_max_threads();
  // A test before the last iteration can end the run only from the second test on, at iteration 20.
  const bool energyTested = iterations > 20;

  Field field{};
  field.f = f;
  field.nx = w;
  field.ny = h;
  field.bandRows = BandRowsFor(w, h, threads);
  field.bands = (h + field.bandRows - 1) / field.bandRows;
  field.steps = {tau, sigma, lambda, lambda * tau, -(lambda * tau), 1.0f + theta, -theta};

  // Every plane is obtained before the first iteration: the iterate, the dual field, the halos and, when a
  // test can end the run, the terms and the copy of the iterate.
  std::unique_ptr<float[]> ubar(new float[count]);
  std::unique_ptr<float[]> py(new float[count]);
  std::unique_ptr<float[]> px(new float[count]);
  std::unique_ptr<float[]> terms(energyTested ? new float[count] : nullptr);
  std::unique_ptr<float[]> saved(energyTested ? new float[count] : nullptr);
  const std::size_t haloCount = static_cast<std::size_t>(field.bands) * static_cast<std::size_t>(w);
  std::unique_ptr<float[]> halos(new float[3 * haloCount]);
  field.ubar = ubar.get();
  field.py = py.get();
  field.px = px.get();
  field.terms = terms.get();
  field.saved = saved.get();
  field.haloU = halos.get();
  field.haloPy = field.haloU + haloCount;
  field.haloPx = field.haloPy + haloCount;

  const RowKernels kernels = KernelsFor(isa);
  EnergySum energy(field.terms, count, kernels.addTerms);
  std::atomic<std::ptrdiff_t> nextBand{0};
  int computed = 0;

  // More threads than bands would only wait at the barriers.
  const int team = static_cast<int>(std::min<std::ptrdiff_t>(threads, field.bands));
#pragma omp parallel num_threads(team)
  {
    // ubar = f and p = 0, band by band, so that each band's pages start near a thread that sweeps it.
#pragma omp for schedule(static)
    for (std::ptrdiff_t band = 0; band < field.bands; ++band) {
      const Band rows = BandRows(field, band);
      const std::size_t begin = static_cast<std::size_t>(rows.begin * w);
      const std::size_t end = static_cast<std::size_t>(rows.end * w);
      std::copy(f + begin, f + end, field.ubar + begin);
      std::fill(field.py + begin, field.py + end, 0.0f);
      std::fill(field.px + begin, field.px + end, 0.0f);
    }

    for (int i = 1; i <= iterations; ++i) {
      const bool energyTerms = ComputesEnergyTerms(i, energyTested);
      if (energyTerms) {
        // The terms and the copy are about to be overwritten: the previous test must be decided first.
#pragma omp single
        energy.Finish();
        if (energy.Converged()) break;
      }
#pragma omp master
      nextBand.store(0, std::memory_order_relaxed);

#pragma omp for schedule(static)
      for (std::ptrdiff_t band = 0; band < field.bands; ++band) kernels.halo(field, band);

      // Bands go to whichever thread is free; one thread at a time adds energy terms while bands remain.
      const auto bandsRemain = [&] { return nextBand.load(std::memory_order_relaxed) < field.bands; };
      for (;;) {
        energy.AdvanceWhile(bandsRemain);
        const std::ptrdiff_t band = nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= field.bands) break;
        (energyTerms ? kernels.sweepEnergy : kernels.sweep)(field, band);
      }
#pragma omp barrier
#pragma omp master
      computed = i;
      if (energy.Converged()) break;
      if (energyTerms) {
        // Published to the other threads by the barrier that ends the next halo step (or the region).
#pragma omp master
        energy.Start(i - 1);
      }
    }
  }
  // A test still being summed when the iterations ran out decides the result now.
  energy.Finish();

  const bool converged = energy.Converged();
  if (report != nullptr) *report = {converged ? energy.ConvergedIteration() : iterations, computed};
  // The copy holds the iterate of the test that ended the run.
  return converged ? saved.release() : ubar.release();
}

}  // namespace cartoon_internal
