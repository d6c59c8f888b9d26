// The fused solver of an earlier commit, compiled with its namespace renamed (cartoon_internal=cartoon_before)
// so that solver_bench can time it beside today's in one run, on the fastest kernels this processor has.
#include "cartoon_fused.h"

void SolveBefore(const float *f, float *u, int iterations, float tau, float sigma, float lambda, float theta, int nx,
                 int ny) {
  cartoon_internal::SolveOptions options;
#if !__has_include("cartoon_kernels.h")
  options.isa = cartoon_internal::BestIsa();  // before the table of kernels, the default was the baseline
#endif
  cartoon_internal::SolveFusedInto(options, f, u, iterations, tau, sigma, lambda, theta, nx, ny, nullptr);
}
