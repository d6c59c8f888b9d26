// Internal entry points of the fused TV-L1 solver behind Chambolle_TV_L1 and Chambolle_TV_L1_Into: the choice of
// row kernels and of band heights, which the tests and benchmarks set.
#ifndef CARTOON_FUSED_H
#define CARTOON_FUSED_H

namespace cartoon_internal {

// Instruction sets the fused row kernels are built for. Every one gives the same bits; kAvx2 runs only on
// processors that have it.
enum class RowIsa { kBaseline, kAvx2 };

bool IsaSupported(RowIsa isa);

// The fastest instruction set this processor supports: what Chambolle_TV_L1 uses.
RowIsa BestIsa();

// How a run ended: the number of iterations it ran (a multiple of 10 when the energy test ended it).
struct RunReport {
  int iterations = 0;
};

// How the fused solver runs; every choice gives the same bits.
struct SolveOptions {
  RowIsa isa = RowIsa::kBaseline;  // must be supported
  // Bands of random heights, drawn anew for every pass, instead of heights fitted to each thread's speed:
  // for tests, to show that the split does not matter.
  bool randomBands = false;
};

// Chambolle_TV_L1 run as the options say. report may be null.
float *SolveFused(const SolveOptions &options, const float *f, int iterations, float tau, float sigma, float lambda,
                  float theta, int nx, int ny, RunReport *report);

// The same, with the result written to u (nx * ny floats, the caller's) instead of a new plane. Memory not yet
// written is best: each thread then places the pages of the rows it sweeps. Throws std::bad_alloc when the
// solver's own planes cannot be obtained, before u is written.
void SolveFusedInto(const SolveOptions &options, const float *f, float *u, int iterations, float tau, float sigma,
                    float lambda, float theta, int nx, int ny, RunReport *report);

}  // namespace cartoon_internal

#endif  // CARTOON_FUSED_H
