// Computes the TV-L1 cartoon of an image plane with a first-order primal-dual iteration.
//
// A plane is nx*ny single-precision samples in row order: sample (x, y) at index y*nx + x, x across a row,
// y down the plane. A vector field is two planes, the vertical (y) component first. All arithmetic is single
// precision with one rounding per operation (build with -ffp-contract=off); the few double-precision steps
// are named where they happen. Kernel plane arguments are references to the caller's plane pointers, which
// the kernels never reseat. Output planes must not alias input planes, except where a kernel says so.
// Results are bit-identical for every thread count.
#ifndef CARTOON_H
#define CARTOON_H

#include <memory>

// Forward differences, each component zero on its own far edge:
// gradY(x, y) = u(x, y+1) - u(x, y), gradY(x, ny-1) = 0; gradX(x, y) = u(x+1, y) - u(x, y), gradX(nx-1, y) = 0.
// A null u prints "Null input image (ComputeImageGradient)" and ends the process with status -1.
void ComputeImageGradient(float *const &u, float *const &gradY, float *const &gradX, int nx, int ny);

// Backward differences, the negative adjoint of ComputeImageGradient: divP = V + H with
// V = py(x, 0) on the first row, -py(x, ny-2) on the last, py(x, y) - py(x, y-1) between (H likewise along x).
// The first-row and first-column rules win on planes of one row or one column.
// A null py or px prints "Null input (ComputeDivergence)" and ends the process with status -1.
void ComputeDivergence(float *const &divP, float *const &py, float *const &px, int nx, int ny);

// Soft threshold of uTilde towards f with t = lambda*tau, d = uTilde - f, three tests in this order:
// d > t gives uTilde - t; d < -t gives uTilde + t; t >= |d| gives f. Where none holds (NaN), u keeps its value.
void ProximalG(float *const &u, float *const &uTilde, const float *f, float lambda, float tau, int nx, int ny);

// Projection of (qy, qx) onto the unit disc: both divided by max(1, |q|), the maximum and the quotients
// taken in double precision and rounded to float; a NaN length divides by 1.
void ProximalF_star(float *const &qy, float *const &qx, float *const &py, float *const &px, int nx, int ny);

// out = (in1*alpha) + (beta*in2), sample by sample; out may be in1 or in2.
void imageAddition(float *const &out, float *const &in1, float *const &in2, float alpha, float beta, int nx, int ny);

// Approximate minimiser u of the TV-L1 energy
//   E(u) = sum over pixels of sqrt(gradX(u)^2 + gradY(u)^2) + lambda*|u - f|.
// iterations: the most primal-dual steps to run (<= 0 returns a copy of f); tau, sigma: primal and dual step
// sizes; lambda: weight of the data term (larger keeps more of f); theta: over-relaxation (1 is usual).
// Every 10th iteration the mean energy is compared with the previous test's and the run stops once they
// differ by less than 0.001. f is only read. The result is a new plane from new[]: release it with delete[].
// It computes exactly what the composition of the five kernels computes, on every thread of the OpenMP team,
// holding three planes of nx*ny floats (the result and the dual field), plus 60 rows of nx floats per thread, while
// it runs.
float *Chambolle_TV_L1(const float *f, int iterations, float tau, float sigma, float lambda, float theta, int nx,
                       int ny);

// Chambolle_TV_L1 with the cartoon written into u, nx*ny floats of the caller's that do not overlap f, instead of
// a new plane. Returns the number of iterations it ran: a multiple of 10 when the energy test ended the run, 0 when
// iterations <= 0 (u is then a copy of f). Memory not yet written is best for u: each thread then places the pages
// of the rows it sweeps. Throws std::bad_alloc, before u is written, when the solver's own planes cannot be had.
int Chambolle_TV_L1_Into(const float *f, float *u, int iterations, float tau, float sigma, float lambda, float theta,
                         int nx, int ny);

namespace cartoon_internal {
class SolverWorkspace;
}

// The solver's own planes (the dual field) and its threads' bookkeeping, kept from one run to the next: a caller
// solving several planes of one size, one after the other, obtains them once and finds their pages in place.
// Destroying it releases them. One run at a time per workspace.
class Chambolle_TV_L1_Workspace {
 public:
  Chambolle_TV_L1_Workspace();
  ~Chambolle_TV_L1_Workspace();
  Chambolle_TV_L1_Workspace(const Chambolle_TV_L1_Workspace &) = delete;
  Chambolle_TV_L1_Workspace &operator=(const Chambolle_TV_L1_Workspace &) = delete;

  // Chambolle_TV_L1_Into on this workspace's planes; the bits do not depend on what it held before. progress,
  // when not null, is called on the calling thread with the iterations run so far after every few iterations;
  // it must not start OpenMP regions.
  int Solve(const float *f, float *u, int iterations, float tau, float sigma, float lambda, float theta, int nx, int ny,
            void (*progress)(void *user, int iterations) = nullptr, void *user = nullptr);
  // The same for an input of 8-bit samples, taken as their float values: the bits of Solve on those floats,
  // without a plane of them.
  int Solve(const unsigned char *f, float *u, int iterations, float tau, float sigma, float lambda, float theta, int nx,
            int ny, void (*progress)(void *user, int iterations) = nullptr, void *user = nullptr);

 private:
  std::unique_ptr<cartoon_internal::SolverWorkspace> workspace_;
};

// Chambolle_TV_L1_Into on `planes` planes one after the other: plane p of f (at p*nx*ny) into plane p of u, with
// the solver's own planes obtained once for all of them. ran, when not null, receives each plane's iterations.
// progress, when not null, is called on the calling thread with the plane and the iterations it has run, at the
// plane's start and after every few iterations; it must not start OpenMP regions. Throws std::bad_alloc, before
// a plane is written, when the solver's own planes cannot be had.
void Chambolle_TV_L1_IntoPlanes(const float *f, float *u, int planes, int iterations, float tau, float sigma,
                                float lambda, float theta, int nx, int ny, int *ran,
                                void (*progress)(void *user, int plane, int iterations), void *user);

#endif  // CARTOON_H
