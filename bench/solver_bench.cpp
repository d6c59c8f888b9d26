// Times the fused solver side by side in one run, as medians of runs taken in turn:
//  - milliseconds per iteration per megapixel (on 2048² and 16384² planes by default), at one thread and at
//    all, as the time that a run of 2N iterations takes beyond one of N, over N (what an iteration costs once
//    the planes are set up), and as the time of the run of 2N over 2N. Variants: today's solver as
//    Chambolle_TV_L1 runs it; today's solver held to whole rows on each supported build of its kernels but the
//    portable baseline (AVX2 at whole rows is the path before the AVX-512 build and the column tiles); and, when
//    built with -DTVSPLIT_BENCH_BEFORE=<commit>, that commit's solver;
//  - three channels of one size solved one after the other with one workspace, against a fresh solver per
//    channel.
// Each run includes obtaining and setting up the solver's planes, alike for every variant. A 16384² plane is
// 1 GiB of floats: a run there holds four (f, the result and the dual field), so keep N small; with 2N at most
// 20 no energy test runs.
// Usage: solver_bench [--planes 2048,16384,65536x2048] [--iterations N=10] [--runs 5] [--channel-side 8192]
// [--threads 1,2,4,8,15] (--channel-side 0 leaves the channels out; --threads gives the thread counts, one and
// all processors by default)
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cartoon_fused.h"
#include "cartoon_kernels.h"

#ifdef TVSPLIT_BENCH_BEFORE
void SolveBefore(const float *f, float *u, int iterations, float tau, float sigma, float lambda, float theta, int nx,
                 int ny);
#endif

namespace {

using bench_timing::Median;
using bench_timing::TimeOnce;

constexpr float kTau = 0.35f, kSigma = 0.35f, kTheta = 1.0f, kLambda = 0.5f;

// Noise in 0..255 from a hash of the index, filled on all threads.
std::unique_ptr<float[]> NoisePlane(std::size_t count, unsigned seed) {
  std::unique_ptr<float[]> plane(new float[count]);
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    std::uint64_t h = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15u + seed;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 29;
    plane[k] = static_cast<float>(h % 25600) / 100.0f;
  }
  return plane;
}

struct Variant {
  std::string name;
  std::function<void(const float *f, float *u, int iterations, int nx, int ny)> solve;
};

std::vector<Variant> Variants() {
  std::vector<Variant> variants;
#ifdef TVSPLIT_BENCH_BEFORE
  variants.push_back(
      {"before (" TVSPLIT_BENCH_BEFORE ")", [](const float *f, float *u, int iterations, int nx, int ny) {
         SolveBefore(f, u, iterations, kTau, kSigma, kLambda, kTheta, nx, ny);
       }});
#endif
  variants.push_back({"now", [](const float *f, float *u, int iterations, int nx, int ny) {
                        cartoon_internal::SolveFusedInto(cartoon_internal::SolveOptions{}, f, u, iterations, kTau,
                                                         kSigma, kLambda, kTheta, nx, ny, nullptr);
                      }});
  const cartoon_internal::RowKernelTable all = cartoon_internal::AllRowKernels();
  for (const cartoon_internal::RowKernels *kernels = all.begin() + 1; kernels < all.end(); ++kernels) {
    if (!kernels->supported) continue;
    variants.push_back({std::string("now, ") + kernels->name + ", whole rows",
                        [kernels](const float *f, float *u, int iterations, int nx, int ny) {
                          cartoon_internal::SolveOptions options;
                          options.kernels = kernels;
                          options.tileColumns = nx;
                          cartoon_internal::SolveFusedInto(options, f, u, iterations, kTau, kSigma, kLambda, kTheta, nx,
                                                           ny, nullptr);
                        }});
  }
  return variants;
}

struct Plane {
  int nx, ny;
};

// "2048,16384x1024": square sides or width x height, separated by commas.
std::vector<Plane> ParsePlanes(const char *text) {
  std::vector<Plane> planes;
  for (const char *p = text; *p != '\0';) {
    char *end = nullptr;
    Plane plane{};
    plane.nx = plane.ny = static_cast<int>(std::strtol(p, &end, 10));
    if (*end == 'x') plane.ny = static_cast<int>(std::strtol(end + 1, &end, 10));
    if (end == p || plane.nx < 1 || plane.ny < 1) break;
    planes.push_back(plane);
    p = *end == ',' ? end + 1 : end;
  }
  return planes;
}

struct Figures {
  double whole = 0;     // a run of 2N iterations over 2N
  double marginal = 0;  // a run of 2N beyond a run of N, over N
};

// Milliseconds per iteration per megapixel of each variant: medians of runs taken variant after variant.
std::vector<Figures> TimeVariants(const std::vector<Variant> &variants, Plane plane, int threads, int iterations,
                                  int runs) {
  const int nx = plane.nx, ny = plane.ny;
  const std::size_t count = static_cast<std::size_t>(nx) * ny;
  omp_set_num_threads(omp_get_num_procs());
  const std::unique_ptr<float[]> f = NoisePlane(count, 7u);
  const std::unique_ptr<float[]> u(NoisePlane(count, 8u));  // written once, like a caller's buffer
  omp_set_num_threads(threads);
  std::vector<std::vector<double>> whole(variants.size()), extra(variants.size());
  for (const Variant &v : variants) v.solve(f.get(), u.get(), iterations, nx, ny);  // warm-up
  for (int r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const double shorter = TimeOnce([&] { variants[i].solve(f.get(), u.get(), iterations, nx, ny); });
      const double longer = TimeOnce([&] { variants[i].solve(f.get(), u.get(), 2 * iterations, nx, ny); });
      whole[i].push_back(longer);
      extra[i].push_back(longer - shorter);
    }
  std::vector<Figures> figures;
  const double megapixels = static_cast<double>(count) / 1e6;
  for (std::size_t i = 0; i < variants.size(); ++i)
    figures.push_back(
        {Median(whole[i]) * 1e3 / (2 * iterations * megapixels), Median(extra[i]) * 1e3 / (iterations * megapixels)});
  return figures;
}

// Seconds to solve three channels of side², one after the other: a fresh solver per channel against one
// workspace for all three.
void TimeChannels(int side, int iterations, int runs) {
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  const int all = omp_get_num_procs();
  omp_set_num_threads(all);
  std::unique_ptr<float[]> f[3] = {NoisePlane(plane, 1u), NoisePlane(plane, 2u), NoisePlane(plane, 3u)};
  std::unique_ptr<float[]> u[3] = {NoisePlane(plane, 4u), NoisePlane(plane, 5u), NoisePlane(plane, 6u)};
  const cartoon_internal::SolveOptions options;
  const auto fresh = [&] {
    for (int c = 0; c < 3; ++c)
      cartoon_internal::SolveFusedInto(options, f[c].get(), u[c].get(), iterations, kTau, kSigma, kLambda, kTheta, side,
                                       side, nullptr);
  };
  const auto shared = [&] {
    cartoon_internal::SolverWorkspace workspace;
    for (int c = 0; c < 3; ++c)
      cartoon_internal::SolveFusedInto(options, workspace, f[c].get(), u[c].get(), iterations, kTau, kSigma, kLambda,
                                       kTheta, side, side, nullptr);
  };
  fresh();
  shared();
  std::vector<double> freshSeconds, sharedSeconds;
  for (int r = 0; r < runs; ++r) {
    freshSeconds.push_back(TimeOnce(fresh));
    sharedSeconds.push_back(TimeOnce(shared));
  }
  const double a = Median(freshSeconds), b = Median(sharedSeconds);
  std::printf("\nthree %d² channels, %d iterations each, %d threads: seconds (median of %d)\n\n", side, iterations, all,
              runs);
  std::printf("| a fresh solver per channel | one workspace | saved per channel |\n|---|---|---|\n");
  std::printf("| %.3f | %.3f | %.1f ms |\n", a, b, (a - b) / 3 * 1e3);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<Plane> planes = {{2048, 2048}, {16384, 16384}};
  int iterations = 10, runs = 5, channelSide = 8192;
  std::vector<int> threadCounts = {1, omp_get_num_procs()};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--planes") {
      planes = ParsePlanes(argv[i + 1]);
    } else if (flag == "--iterations") {
      iterations = std::atoi(argv[i + 1]);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--threads") {
      threadCounts.clear();
      for (const Plane counts : ParsePlanes(argv[i + 1])) threadCounts.push_back(counts.nx);
    } else if (flag == "--channel-side") {
      channelSide = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  const int all = omp_get_num_procs();
  std::printf("solver_bench: %d processors, best row kernels %s, runs of N = %d and 2N iterations, medians of %d\n\n",
              all, cartoon_internal::BestRowKernels().name, iterations, runs);
  const std::vector<Variant> variants = Variants();
  std::printf("ms per iteration per megapixel: marginal (2N beyond N) / whole run of 2N\n\n| plane | threads |");
  for (const Variant &v : variants) std::printf(" %s |", v.name.c_str());
  std::printf(" %s / now |\n|---|---|", variants[0].name.c_str());
  for (std::size_t i = 0; i <= variants.size(); ++i) std::printf("---|");
  std::printf("\n");
  const std::size_t now = variants.size() > 1 && variants[1].name == "now" ? 1 : 0;
  for (const int threads : threadCounts) {
    for (const Plane plane : planes) {
      const std::vector<Figures> figures = TimeVariants(variants, plane, threads, iterations, runs);
      std::printf("| %d×%d | %d |", plane.nx, plane.ny, threads);
      for (const Figures &figure : figures) std::printf(" %.3f / %.3f |", figure.marginal, figure.whole);
      std::printf(" %.2f× / %.2f× |\n", figures[0].marginal / figures[now].marginal,
                  figures[0].whole / figures[now].whole);
      std::fflush(stdout);
    }
  }
  if (channelSide > 0) TimeChannels(channelSide, 30, runs);
  return 0;
}
