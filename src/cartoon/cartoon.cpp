// TV-L1 cartoon solver: the five kernels, and the solver, which fuses their composition.
#include "cartoon.h"

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cartoon_fused.h"
#include "worker_threads.h"

namespace {

// Rows [begin, end) of thread t among T for n rows: the first n mod T threads take one row more.
struct RowRange {
  std::ptrdiff_t begin;
  std::ptrdiff_t end;
};

// The kernels' regions have OpenMP's thread count, and one thread in a forked child.
int KernelThreads() { return tvsplit_threads_for(SIZE_MAX); }

// Must be called inside a parallel region, since the team size and thread number come from OpenMP.
// The shares are contiguous, disjoint and cover [0, n): 10 rows on 4 threads give q = 2 and r = 2,
// hence [0, 3), [3, 6), [6, 8) and [8, 10). With fewer rows than threads the last shares are
// empty.
RowRange StaticShare(std::ptrdiff_t n) {
  const std::ptrdiff_t threads = omp_get_num_threads();
  const std::ptrdiff_t t = omp_get_thread_num();
  const std::ptrdiff_t q = n / threads;
  const std::ptrdiff_t r = n % threads;
  const std::ptrdiff_t begin = t < r ? t * (q + 1) : t * q + r;
  return {begin, begin + (t < r ? q + 1 : q)};
}

}  // namespace

// Forward differences, zero where there is no next sample: a row 1, 4, 6 gives gradX 3, 2, 0. The
// team clears only the last row of gradY; the calling thread computes the rest.
void ComputeImageGradient(float *const &u, float *const &gradY, float *const &gradX, int nx, int ny) {
  if (u == nullptr) {
    std::fputs("Null input image (ComputeImageGradient)", stdout);
    std::exit(-1);
  }
  const std::ptrdiff_t w = nx;
  const std::ptrdiff_t h = ny;
  float *const lastRow = gradY + (h - 1) * w;
#pragma omp parallel num_threads(KernelThreads())
  {
    const RowRange cols = StaticShare(w);
    for (std::ptrdiff_t x = cols.begin; x < cols.end; ++x) lastRow[x] = 0.0f;
  }
  for (std::ptrdiff_t y = 0; y < h; ++y) gradX[y * w + w - 1] = 0.0f;
  for (std::ptrdiff_t y = 0; y < h; ++y) {
    const float *row = u + y * w;
    // The last row has no row below it, so its gradY keeps the zeros written above.
    if (y + 1 < h) {
      const float *below = row + w;
      float *gy = gradY + y * w;
      for (std::ptrdiff_t x = 0; x < w; ++x) gy[x] = below[x] - row[x];
    }
    float *gx = gradX + y * w;
    for (std::ptrdiff_t x = 0; x + 1 < w; ++x) gx[x] = row[x + 1] - row[x];
  }
}

// Backward differences, the negative adjoint of ComputeImageGradient: a px row 3, 2, 0 contributes
// 3, -1, -2. The last row and column ignore their own py and px samples. divP must not share
// storage with py or px, because later samples still read the left and upper neighbours.
void ComputeDivergence(float *const &divP, float *const &py, float *const &px, int nx, int ny) {
  if (py == nullptr || px == nullptr) {
    std::fputs("Null input (ComputeDivergence)", stdout);
    std::exit(-1);
  }
  const std::ptrdiff_t w = nx;
  const std::ptrdiff_t h = ny;
#pragma omp parallel num_threads(KernelThreads())
  {
    const RowRange rows = StaticShare(h);
    for (std::ptrdiff_t y = rows.begin; y < rows.end; ++y) {
      const float *pyRow = py + y * w;
      const float *pyAbove = pyRow - w;
      const float *pxRow = px + y * w;
      float *out = divP + y * w;
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        // The first-row and first-column rules are tested first, so one-row and one-column planes take them.
        const float v = y == 0 ? pyRow[x] : (y == h - 1 ? -pyAbove[x] : pyRow[x] - pyAbove[x]);
        const float hz = x == 0 ? pxRow[0] : (x == w - 1 ? -pxRow[x - 1] : pxRow[x] - pxRow[x - 1]);
        out[x] = v + hz;
      }
    }
  }
}

// Moves each sample of uTilde towards f by at most t = lambda * tau, stopping at f. With f = 10
// and t = 2, 15 becomes 13, 11 becomes 10 and 5 becomes 7.
void ProximalG(float *const &u, float *const &uTilde, const float *f, float lambda, float tau, int nx, int ny) {
  const std::ptrdiff_t w = nx;
  const float t = lambda * tau;
#pragma omp parallel num_threads(KernelThreads())
  {
    const RowRange rows = StaticShare(ny);
    for (std::ptrdiff_t k = rows.begin * w; k < rows.end * w; ++k) {
      const float d = uTilde[k] - f[k];
      // Three independent tests, in this order: for t < 0 the second overrides the first, and a NaN d or t
      // leaves u as it was.
      if (d > t) u[k] = uTilde[k] - t;
      if (d < -t) u[k] = uTilde[k] + t;
      // The equality belongs here, so for t >= 0 and a d that is a number exactly one of the three
      // tests holds.
      if (t >= std::fabs(d)) u[k] = f[k];
    }
  }
}

// Projects each vector (qx, qy) onto the unit disc: (3, 4) has length 5 and becomes (0.6, 0.8),
// while a vector no longer than 1 is divided by 1 and stays. The length is taken before either
// output is written, so py and px may be the planes qy and qx themselves.
void ProximalF_star(float *const &qy, float *const &qx, float *const &py, float *const &px, int nx, int ny) {
  const std::ptrdiff_t w = nx;
#pragma omp parallel num_threads(KernelThreads())
  {
    const RowRange rows = StaticShare(ny);
    for (std::ptrdiff_t k = rows.begin * w; k < rows.end * w; ++k) {
      const float n = std::sqrt(qx[k] * qx[k] + qy[k] * qy[k]);
      // The divisor and the quotients are double precision; fmax turns a NaN length into 1.
      const double m = std::fmax(1.0, static_cast<double>(n));
      py[k] = static_cast<float>(static_cast<double>(qy[k]) / m);
      px[k] = static_cast<float>(static_cast<double>(qx[k]) / m);
    }
  }
}

// Each sample depends only on its own index, so out may be one of the inputs. With alpha 2 and
// beta -1, samples 4 and 3 give 5, the step from 3 to 4 taken once more.
void imageAddition(float *const &out, float *const &in1, float *const &in2, float alpha, float beta, int nx, int ny) {
  const std::ptrdiff_t w = nx;
#pragma omp parallel num_threads(KernelThreads())
  {
    const RowRange rows = StaticShare(ny);
    for (std::ptrdiff_t k = rows.begin * w; k < rows.end * w; ++k) out[k] = in1[k] * alpha + beta * in2[k];
  }
}

// The solvers run the composition above fused (cartoon_fused.cpp), on the fastest kernels this processor has
// (the options' default); the same bits for every input.
namespace {

cartoon_internal::SolveOptions FastestOptions() { return cartoon_internal::SolveOptions{}; }

}  // namespace

// The caller owns the returned array and frees it with delete[].
float *Chambolle_TV_L1(const float *f, int iterations, float tau, float sigma, float lambda, float theta, int nx,
                       int ny) {
  return cartoon_internal::SolveFused(FastestOptions(), f, iterations, tau, sigma, lambda, theta, nx, ny, nullptr);
}

// u serves as the primal plane during the run while every iteration still reads f, so the two must
// not overlap. The solver's other planes are obtained and freed within each call.
int Chambolle_TV_L1_Into(const float *f, float *u, int iterations, float tau, float sigma, float lambda, float theta,
                         int nx, int ny) {
  cartoon_internal::RunReport report;
  cartoon_internal::SolveFusedInto(FastestOptions(), f, u, iterations, tau, sigma, lambda, theta, nx, ny, &report);
  return report.iterations;
}

// No planes are obtained yet: the first run that needs them does that, and later runs of the same
// size reuse them.
Chambolle_TV_L1_Workspace::Chambolle_TV_L1_Workspace() : workspace_(new cartoon_internal::SolverWorkspace) {}
Chambolle_TV_L1_Workspace::~Chambolle_TV_L1_Workspace() = default;

namespace {

template <typename Input>
int SolveOnWorkspace(cartoon_internal::SolverWorkspace &workspace, const Input *f, float *u, int iterations, float tau,
                     float sigma, float lambda, float theta, int nx, int ny,
                     void (*progress)(void *user, int iterations), void *user) {
  cartoon_internal::SolveOptions options = FastestOptions();
  options.progress = progress;
  options.progressUser = user;
  cartoon_internal::RunReport report;
  cartoon_internal::SolveFusedInto(options, workspace, f, u, iterations, tau, sigma, lambda, theta, nx, ny, &report);
  return report.iterations;
}

}  // namespace

// A workspace serves one run at a time, as its dual planes and band split are written throughout.
// progress is called by the team's thread 0 inside the parallel region, so no exception may leave
// it.
int Chambolle_TV_L1_Workspace::Solve(const float *f, float *u, int iterations, float tau, float sigma, float lambda,
                                     float theta, int nx, int ny, void (*progress)(void *user, int iterations),
                                     void *user) {
  return SolveOnWorkspace(*workspace_, f, u, iterations, tau, sigma, lambda, theta, nx, ny, progress, user);
}

// The samples are widened to float as they are copied into u, so the input needs no float plane of
// its own.
int Chambolle_TV_L1_Workspace::Solve(const unsigned char *f, float *u, int iterations, float tau, float sigma,
                                     float lambda, float theta, int nx, int ny,
                                     void (*progress)(void *user, int iterations), void *user) {
  return SolveOnWorkspace(*workspace_, f, u, iterations, tau, sigma, lambda, theta, nx, ny, progress, user);
}

namespace {

// A plane's progress as the solver reports it, passed on with the plane's number.
struct PlaneProgress {
  void (*report)(void *user, int plane, int iterations);
  void *user;
  // Set anew before each plane's solve, as one object serves them all.
  int plane;
};

// Fits the solver's callback signature; the user pointer must be a PlaneProgress that outlives the
// solve.
void ReportPlaneProgress(void *progress, int iterations) {
  const auto *const p = static_cast<const PlaneProgress *>(progress);
  p->report(p->user, p->plane, iterations);
}

}  // namespace

// Solves the planes one after another, stored back to back in f and u: with nx = 4 and ny = 3,
// plane 2 starts at sample 24. The shared workspace keeps the dual planes and the band split from
// one plane to the next.
void Chambolle_TV_L1_IntoPlanes(const float *f, float *u, int planes, int iterations, float tau, float sigma,
                                float lambda, float theta, int nx, int ny, int *ran,
                                void (*progress)(void *user, int plane, int iterations), void *user) {
  PlaneProgress current{progress, user, 0};
  // Widened before multiplying, since 50000 by 50000 samples would overflow an int.
  const std::size_t plane = nx < 1 || ny < 1 ? 0 : static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  Chambolle_TV_L1_Workspace workspace;
  for (int p = 0; p < planes; ++p) {
    current.plane = p;
    // Announces the plane before its first pass, even if no iteration follows.
    if (progress != nullptr) progress(user, p, 0);
    // Without a callback the solver gets null too, because ReportPlaneProgress calls report
    // unchecked.
    const int done = workspace.Solve(f + p * plane, u + p * plane, iterations, tau, sigma, lambda, theta, nx, ny,
                                     progress != nullptr ? ReportPlaneProgress : nullptr, &current);
    if (ran != nullptr) ran[p] = done;
  }
}
