// The primal-dual iteration with the composition of the five kernels fused: computed row by row in place,
// up to ten iterations per pass over a band of rows while the band is in the caches (cartoon_wavefront.h), on
// every thread, the inner loops vectorised (cartoon_kernels.cpp). It computes exactly what the kernel
// composition computes, operation for operation.
//
// Each thread runs such passes over a band of its own. The result does not depend on where the bands end, so
// their heights follow the speed each thread has shown (cartoon_bands.cpp). Passes end on the energy test's
// iterations (multiples of 10); the test's terms are made by the last sweep before it, row by row as the rows
// become final, and summed in parallel with the bits of the sequential sum, without a plane to hold them.
// This file holds the solver's own planes and the loop of passes, which a whole run and the advance of a given
// state (the banded split's window, split_bands.h) share.
#include "cartoon_fused.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "cartoon_bands.h"
#include "cartoon_kernels.h"
#include "cartoon_wavefront.h"
#include "huge_pages.h"
#include "ordered_sum.h"
#include "pass_schedule.h"
#include "team_barrier.h"
#include "worker_threads.h"

namespace cartoon_internal {
namespace {

// A plane of the solver's own, in huge pages: the planes are swept a thousand times.
float *NewPlane(std::size_t count) {
  float *const plane = new float[count];
  tvsplit_advise_huge_pages(plane, count * sizeof(float));
  return plane;
}

}  // namespace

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
  // Each thread's copy of the split: band starts and speeds, as the last run of splitRows rows left them (0: none
  // to go on from).
  std::unique_ptr<std::ptrdiff_t[]> splitStarts;
  std::unique_ptr<double[]> splitSpeeds;
  std::ptrdiff_t splitRows = 0;

  // The dual field of a whole-plane run. A plane that cannot be obtained throws std::bad_alloc and leaves the
  // storage without it, so that the next run obtains it again.
  void ReserveDual(std::size_t count) {
    if (dualCount == count) return;
    dualCount = 0;
    py.reset();
    px.reset();
    py.reset(NewPlane(count));
    px.reset(NewPlane(count));
    dualCount = count;
  }

  // What the passes of a run need besides the planes: the energy sum over count terms when energyTested, the
  // bands' copies and bookkeeping; the same when it cannot be obtained.
  void ReservePasses(std::size_t count, bool energyTested, int threads, std::ptrdiff_t width) {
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
      splitRows = 0;
      seconds.reset(new double[threads]());
      splitStarts.reset(new std::ptrdiff_t[static_cast<std::size_t>(threads) * (threads + 1)]);
      splitSpeeds.reset(new double[static_cast<std::size_t>(threads) * threads]);
      team = threads;
    }
  }
};

SolverWorkspace::SolverWorkspace() : storage_(new Storage) {}
SolverWorkspace::~SolverWorkspace() = default;

namespace {

// A plane of fewer than two bands of four passes' worth of rows is swept on one thread; others on the whole
// team (one thread in a forked child), each band keeping a row at least.
int TeamFor(std::ptrdiff_t height) {
  return static_cast<int>(
      std::min<std::ptrdiff_t>(tvsplit_threads_for(static_cast<std::size_t>(height / (4 * kBlock))), height));
}

// The input plane of a field, held as floats or as 8-bit samples.
void SetInput(Field &field, const float *f) { field.f = f; }
void SetInput(Field &field, const unsigned char *f) { field.f8 = f; }

template <typename Input>
Field FieldOf(const Input *f, float *ubar, float *py, float *px, std::ptrdiff_t nx, std::ptrdiff_t ny, float tau,
              float sigma, float lambda, float theta, const SolveOptions &options) {
  Field field{};
  SetInput(field, f);
  field.nx = nx;
  field.ny = ny;
  field.steps = {tau, sigma, lambda, lambda * tau, -(lambda * tau), 1.0f + theta, -theta};
  field.tiling = TilingFor(nx, options.tileColumns);
  field.ubar = ubar;
  field.py = py;
  field.px = px;
  return field;
}

// A thread's copies of the rows around its band for the next pass of `iterations` (none when 0), under the
// band split as the last pass left it.
struct NextCopies {
  const Field *field;
  const BandSplit *split;
  int band, iterations;
};

void CopyNextRows(void *copies) {
  const auto &next = *static_cast<const NextCopies *>(copies);
  if (next.iterations <= 0) return;
  BandPass(*next.field, next.band, next.split->Begin(next.band), next.split->End(next.band), next.iterations)
      .CopyNeighbourRows();
}

// The passes of a run on the team, as the schedule says, over the field's planes (its halos set here); with
// initialise, ubar = f and p = 0 first. The storage has what the passes need (ReservePasses). Returns the
// iterations run.
int RunPasses(const SolveOptions &options, SolverWorkspace::Storage &own, Field field, int team,
              const PassSchedule &plan, bool initialise) {
  field.halos = own.halos.get();
  OrderedSum *const energySum = plan.TestsEnergy() ? own.energySum.get() : nullptr;
  double *const seconds = own.seconds.get();
  const std::ptrdiff_t width = field.nx, height = field.ny;
  const RowKernels &kernels = options.kernels != nullptr ? *options.kernels : BestRowKernels();
  int ran = 0;
  TeamBarrier barrier;
  // The bands a run of the same height on the same team (a split's next channel) ended with fit these threads
  // already; a team that turns out smaller than asked starts afresh.
  const bool resume = own.splitRows == height;
  own.splitRows = 0;
  int started = 0;
#pragma omp parallel num_threads(team)
  {
    const int threads = omp_get_num_threads();
    const int me = omp_get_thread_num();
    BandSplit split(height, threads, options.randomBands, own.splitStarts.get() + me * (team + 1),
                    own.splitSpeeds.get() + me * team, resume && threads == team);
#pragma omp master
    started = threads;
    if (initialise) {
      // ubar = f and p = 0, so that each band's pages start near the thread that sweeps it.
      const std::size_t begin = static_cast<std::size_t>(split.Begin(me) * width);
      const std::size_t end = static_cast<std::size_t>(split.End(me) * width);
      if (field.f8 != nullptr)
        std::copy(field.f8 + begin, field.f8 + end, field.ubar + begin);
      else
        std::copy(field.f + begin, field.f + end, field.ubar + begin);
      std::fill(field.py + begin, field.py + end, 0.0f);
      std::fill(field.px + begin, field.px + end, 0.0f);
    }
    barrier.Wait(threads);

    // Every thread follows the same energies, so all take the same decisions without sharing them.
    PassSchedule schedule = plan;
    // Each pass's copies of the rows around its band, taken once the pass before has swept them: for the first
    // pass here, for the others beside the energy test of the pass before (its sum reads only the planes).
    NextCopies next{&field, &split, me, schedule.Done() ? 0 : schedule.NextIterations()};
    CopyNextRows(&next);
    barrier.Wait(threads);
    while (!schedule.Done()) {
      const int passIterations = schedule.NextIterations();
      const bool tested = schedule.NextTested();
      const BandPass pass(field, me, split.Begin(me), split.End(me), passIterations);
      const double start = omp_get_wtime();
      if (tested) {
        // The test's terms, made by the sweep where it can: the rows of its band once they are final.
        TermsCollector terms(*energySum, field, split.Begin(me));
        kernels.sweep(pass, &terms);
      } else {
        kernels.sweep(pass, nullptr);
      }
      seconds[me] = omp_get_wtime() - start;
      barrier.Wait(threads);
      split.Adapt(seconds);
      if (me == 0 && options.progress != nullptr)
        options.progress(options.progressUser, schedule.Iterations() + passIterations);

      // The energy test's sum has the bits of the sequential one. Its terms not made by the sweep are written
      // segment by segment as the sum needs them, rather than held as a plane.
      next.iterations = schedule.IterationsAfterNext();
      float energy = 0.0f;
      if (tested) {
        energy = energySum->Finish(barrier, kernels.terms, &field, 0.0f, CopyNextRows, &next);
      } else {
        CopyNextRows(&next);
        barrier.Wait(threads);
      }
      schedule.Finish(energy);
    }
#pragma omp master
    ran = schedule.Iterations();
  }
  if (started == team) own.splitRows = height;
  return ran;
}

}  // namespace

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

namespace {

template <typename Input>
void SolveInto(const SolveOptions &options, SolverWorkspace::Storage &own, const Input *f, float *u, int iterations,
               float tau, float sigma, float lambda, float theta, int nx, int ny, RunReport *report) {
  if (report != nullptr) *report = RunReport{};
  if (nx < 1 || ny < 1) return;
  const std::ptrdiff_t width = nx;
  const std::ptrdiff_t height = ny;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const PassSchedule schedule(iterations, count);
  if (schedule.Done()) {
    std::copy(f, f + count, u);
    return;
  }
  const int team = TeamFor(height);

  // Every plane is obtained before the first iteration; the primal plane is the result, u.
  own.ReserveDual(count);
  own.ReservePasses(count, schedule.TestsEnergy(), team, width);
  const Field field = FieldOf(f, u, own.py.get(), own.px.get(), width, height, tau, sigma, lambda, theta, options);
  const int ran = RunPasses(options, own, field, team, schedule, true);
  if (report != nullptr) report->iterations = ran;
}

}  // namespace

void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *u, int iterations,
                    float tau, float sigma, float lambda, float theta, int nx, int ny, RunReport *report) {
  SolveInto(options, *workspace.storage_, f, u, iterations, tau, sigma, lambda, theta, nx, ny, report);
}

void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const unsigned char *f, float *u,
                    int iterations, float tau, float sigma, float lambda, float theta, int nx, int ny,
                    RunReport *report) {
  SolveInto(options, *workspace.storage_, f, u, iterations, tau, sigma, lambda, theta, nx, ny, report);
}

void AdvanceFused(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *ubar, float *py,
                  float *px, int iterations, float tau, float sigma, float lambda, float theta, std::ptrdiff_t nx,
                  std::ptrdiff_t ny) {
  const PassSchedule schedule = PassSchedule::Untested(iterations);
  if (nx < 1 || ny < 1 || schedule.Done()) return;
  const int team = TeamFor(ny);
  SolverWorkspace::Storage &own = *workspace.storage_;
  own.ReservePasses(0, false, team, nx);
  RunPasses(options, own, FieldOf(f, ubar, py, px, nx, ny, tau, sigma, lambda, theta, options), team, schedule, false);
}

void FusedEnergyTerms(const float *f, const float *ubar, std::ptrdiff_t nx, std::ptrdiff_t ny, std::ptrdiff_t first,
                      std::ptrdiff_t rows, float lambda, float *terms) {
  if (nx < 1 || rows < 1) return;
  Field field{};
  field.f = f;
  field.ubar = const_cast<float *>(ubar);  // only read by the terms
  field.nx = nx;
  field.ny = ny;
  field.steps.lambda = lambda;
  const TermsFn write = BestRowKernels().terms;
  // Row by row on the team (a thread for every 64 Ki terms at most): a term depends on no other.
#pragma omp parallel for schedule(static) num_threads(tvsplit_threads_for(static_cast <std::size_t>(rows * nx) >> 16))
  for (std::ptrdiff_t y = first; y < first + rows; ++y) {
    const auto begin = static_cast<std::size_t>(y * nx);
    write(&field, begin, begin + static_cast<std::size_t>(nx), terms + (y - first) * nx);
  }
}

}  // namespace cartoon_internal
