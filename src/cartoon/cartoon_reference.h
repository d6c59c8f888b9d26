// The primal-dual iteration composed from the five public kernels, one kernel call after the other: the
// plain statement of what Chambolle_TV_L1 computes, kept for tests and benchmarks to hold the fused solver to.
#ifndef CARTOON_REFERENCE_H
#define CARTOON_REFERENCE_H

namespace cartoon_internal {

// Same parameters, result and ownership as Chambolle_TV_L1. Without energyTest every iteration up to
// `iterations` is run.
float *Chambolle_TV_L1_reference(const float *f, int iterations, float tau, float sigma, float lambda, float theta,
                                 int nx, int ny, bool energyTest = true);

}  // namespace cartoon_internal

#endif  // CARTOON_REFERENCE_H
