// lambda_iterations image.png lambda...: prints, for each λ, how many iterations tvsplit's solver runs on each
// processed channel of the image, one line "λ n0 [n1 n2]".
//
// The solver does not report its count, so it is found from its results: the run ends at the first energy test
// that passes (tests fall on multiples of 10) or after 1000 iterations, so every limit from the true count on
// gives the same plane bit for bit, while a smaller limit stops the run before it got there. The count shown is
// the smallest multiple of 10 whose result equals the 1000-iteration result, found by bisection.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cartoon.h"
#include "io_png.h"

namespace {

constexpr int kMaxIterations = 1000;  // the tool's fixed parameters
constexpr float kTau = 0.35f;
constexpr float kSigma = 0.35f;
constexpr float kTheta = 1.0f;

using Plane = std::unique_ptr<float[]>;

Plane Cartoon(const float *f, int iterations, float lambda, int nx, int ny) {
  return Plane(Chambolle_TV_L1(f, iterations, kTau, kSigma, lambda, kTheta, nx, ny));
}

int IterationsTaken(const float *f, float lambda, int nx, int ny) {
  const std::size_t bytes = static_cast<std::size_t>(nx) * ny * sizeof(float);
  const Plane full = Cartoon(f, kMaxIterations, lambda, nx, ny);
  // Invariant: a limit of 10*hi gives the full result, a limit of 10*lo does not (lo = 0: no iteration at all).
  int lo = 0, hi = kMaxIterations / 10;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (std::memcmp(Cartoon(f, 10 * mid, lambda, nx, ny).get(), full.get(), bytes) == 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return 10 * hi;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lambda_iterations image.png lambda...\n");
    return 1;
  }
  std::size_t nx = 0, ny = 0, nc = 0;
  float *image = io_png_read_f32(argv[1], &nx, &ny, &nc);
  if (image == nullptr) {
    std::fprintf(stderr, "lambda_iterations: cannot read %s\n", argv[1]);
    return 1;
  }
  const int channels = nc <= 2 ? 1 : 3;  // as the tool: alpha is never processed
  const std::size_t plane = nx * ny;
  for (int a = 2; a < argc; ++a) {
    const float lambda = static_cast<float>(std::atof(argv[a]));
    std::printf("%s", argv[a]);
    for (int c = 0; c < channels; ++c)
      std::printf(" %d", IterationsTaken(image + c * plane, lambda, static_cast<int>(nx), static_cast<int>(ny)));
    std::printf("\n");
  }
  std::free(image);
  return 0;
}
