// Internal entry points of the fused TV-L1 solver behind Chambolle_TV_L1 and Chambolle_TV_L1_Into: the choice of
// kernels (cartoon_kernels.h) and of band heights, which the tests and benchmarks set; and the steps of a solve cut
// into bands of rows, which the split unit's banded split (split_bands.h) drives.
#ifndef CARTOON_FUSED_H
#define CARTOON_FUSED_H

#include <cstddef>
#include <memory>

namespace cartoon_internal {

struct RowKernels;

// How a run ended: the number of iterations it ran (a multiple of 10 when the energy test ended it).
struct RunReport {
  int iterations = 0;
};

// How the fused solver runs; every choice gives the same bits.
struct SolveOptions {
  // One of AllRowKernels()'s supported builds; null takes BestRowKernels(), as Chambolle_TV_L1 does.
  const RowKernels *kernels = nullptr;
  // Bands of random heights, drawn anew for every pass, instead of heights fitted to each thread's speed:
  // for tests, to show that the split does not matter.
  bool randomBands = false;
  // The width of the column tiles that a pass sweeps one after the other, so that the rows it works on stay in
  // the core's cache on wide planes. 0 chooses it from the row length; a width of at least nx sweeps whole
  // rows. Small widths are for tests, to show that the tiling does not matter.
  int tileColumns = 0;
  // Told the iterations done so far after every pass (ten iterations at most), on the calling thread; may be
  // null. It must not start OpenMP regions.
  void (*progress)(void *user, int iterations) = nullptr;
  void *progressUser = nullptr;
};

// The solver's own planes (the dual field, the bands' copies), kept between runs so that a
// caller solving several planes of one size obtains and places them once. Runs of another size, or on more
// threads, obtain them anew. One run at a time per workspace.
class SolverWorkspace {
 public:
  SolverWorkspace();
  ~SolverWorkspace();
  SolverWorkspace(const SolverWorkspace &) = delete;
  SolverWorkspace &operator=(const SolverWorkspace &) = delete;

  struct Storage;

 private:
  friend void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *u,
                             int iterations, float tau, float sigma, float lambda, float theta, int nx, int ny,
                             RunReport *report);
  friend void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const unsigned char *f, float *u,
                             int iterations, float tau, float sigma, float lambda, float theta, int nx, int ny,
                             RunReport *report);
  friend void AdvanceFused(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *ubar,
                           float *py, float *px, int iterations, float tau, float sigma, float lambda, float theta,
                           std::ptrdiff_t nx, std::ptrdiff_t ny);
  std::unique_ptr<Storage> storage_;
};

// Chambolle_TV_L1 run as the options say. report may be null.
float *SolveFused(const SolveOptions &options, const float *f, int iterations, float tau, float sigma, float lambda,
                  float theta, int nx, int ny, RunReport *report);

// The same, with the result written to u (nx * ny floats, the caller's) instead of a new plane. Memory not yet
// written is best: each thread then places the pages of the rows it sweeps. Throws std::bad_alloc when the
// solver's own planes cannot be obtained, before u is written.
void SolveFusedInto(const SolveOptions &options, const float *f, float *u, int iterations, float tau, float sigma,
                    float lambda, float theta, int nx, int ny, RunReport *report);

// The same with the solver's own planes taken from (and left in) workspace; the bits do not depend on what
// the workspace held before.
void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *u, int iterations,
                    float tau, float sigma, float lambda, float theta, int nx, int ny, RunReport *report);

// The same for an input held as 8-bit samples, read as their float values (exact): the bits of the float input,
// without a float plane of it.
void SolveFusedInto(const SolveOptions &options, SolverWorkspace &workspace, const unsigned char *f, float *u,
                    int iterations, float tau, float sigma, float lambda, float theta, int nx, int ny,
                    RunReport *report);

// Advances a solver state of an nx by ny plane, the caller's (ubar, and the dual field py, px), by `iterations`
// iterations (none when <= 0) through the same passes as a run, with no energy test and ubar and p taken as they
// are: a run of n + m iterations that no test ended has the state of n iterations advanced by m. Its own planes
// come from (and stay in) workspace.
void AdvanceFused(const SolveOptions &options, SolverWorkspace &workspace, const float *f, float *ubar, float *py,
                  float *px, int iterations, float tau, float sigma, float lambda, float theta, std::ptrdiff_t nx,
                  std::ptrdiff_t ny);

// The energy terms of rows [first, first + rows) of an nx by ny plane u (input f) into terms (rows * nx floats), as
// the energy test makes them (the last row of the plane has no row below); on the OpenMP team.
void FusedEnergyTerms(const float *f, const float *ubar, std::ptrdiff_t nx, std::ptrdiff_t ny, std::ptrdiff_t first,
                      std::ptrdiff_t rows, float lambda, float *terms);

}  // namespace cartoon_internal

#endif  // CARTOON_FUSED_H
