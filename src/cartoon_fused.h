// Internal entry points of the fused TV-L1 solver behind Chambolle_TV_L1, for tests and benchmarks.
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

// Chambolle_TV_L1 with the row kernels of the given instruction set, which must be supported. report may be
// null.
float *SolveFused(RowIsa isa, const float *f, int iterations, float tau, float sigma, float lambda, float theta, int nx,
                  int ny, RunReport *report);

}  // namespace cartoon_internal

#endif  // CARTOON_FUSED_H
