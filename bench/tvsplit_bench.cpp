// Prints, in one run, the figures of the README's performance section:
//  - milliseconds per iteration per megapixel of the solver (Chambolle_TV_L1) and of the kernel composition it
//    fuses, at one thread and at all, on 512², 2048² and 4096² planes, measured side by side;
//  - the copy bandwidth of this machine, the time a sweep moving 28 bytes per pixel needs at that bandwidth,
//    and each figure's ratio to it;
//  - the wall time of the tvsplit binary on a 2048² RGB image against the steps the tool took before the solver
//    was fused (float samples, the kernel composition, two io_png_write_f32 calls), each timed in this process
//    (bench/stage_bench times the tool's own steps one by one);
//  - the peak resident memory of tvsplit per pixel, for an RGB and a grey image (from /usr/bin/time -v).
// Usage: tvsplit_bench [--quick]   (--quick: fewer repetitions and no 4096² kernel composition at one thread)
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cartoon.h"
#include "cartoon_fused.h"
#include "cartoon_kernels.h"
#include "cartoon_reference.h"
#include "io_png.h"
#include "split.h"

namespace {

using bench_timing::Clock;
using bench_timing::Median;
using bench_timing::Since;
using bench_timing::TimeOnce;

using tvsplit::kSigma;
using tvsplit::kTau;
using tvsplit::kTheta;
constexpr double kBytesPerPixel = 28.0;  // ubar, the dual field and f read; ubar and the dual field written

std::vector<float> NoisePlane(int side, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  std::vector<float> plane(static_cast<std::size_t>(side) * side);
  for (float &v : plane) v = dist(gen);
  return plane;
}

// ---------------------------------------------------------------------------------------------------------
// Solver figures

struct SolverFigures {
  double fused = 0, reference = 0;  // ms per iteration per megapixel, medians
};

// The iterations a run of the solver with this limit makes (the same for both solvers: they agree bit for bit,
// stopping included).
int IterationsRun(const std::vector<float> &f, int side, int limit) {
  cartoon_internal::RunReport report;
  delete[] cartoon_internal::SolveFused(cartoon_internal::SolveOptions{}, f.data(), limit, kTau, kSigma, 0.5f, kTheta,
                                        side, side, &report);
  return report.iterations;
}

// The two solvers, one run of each in turn so that a machine busy with other work slows both alike. The fused
// solver runs more iterations per call, so that obtaining its planes weighs as little as the composition's.
SolverFigures TimeSolvers(int side, int threads, int fusedIterations, int referenceIterations, int fusedRuns,
                          int referenceRuns) {
  const std::vector<float> f = NoisePlane(side, 7u);
  const double megapixels = static_cast<double>(side) * side / 1e6;
  omp_set_num_threads(threads);
  const int fusedRan = IterationsRun(f, side, fusedIterations);  // also the warm-up
  const int referenceRan = IterationsRun(f, side, referenceIterations);
  std::vector<double> fused, reference;
  for (int r = 0; r < std::max(fusedRuns, referenceRuns); ++r) {
    if (r < fusedRuns)
      fused.push_back(TimeOnce(
          [&] { delete[] Chambolle_TV_L1(f.data(), fusedIterations, kTau, kSigma, 0.5f, kTheta, side, side); }));
    if (r < referenceRuns)
      reference.push_back(TimeOnce([&] {
        delete[] cartoon_internal::Chambolle_TV_L1_reference(f.data(), referenceIterations, kTau, kSigma, 0.5f, kTheta,
                                                             side, side);
      }));
  }
  SolverFigures figures;
  figures.fused = Median(fused) * 1e3 / (fusedRan * megapixels);
  figures.reference = reference.empty() ? NAN : Median(reference) * 1e3 / (referenceRan * megapixels);
  return figures;
}

// Copy bandwidth in bytes per second, counting each copied byte as read once and written once.
double CopyBandwidth(int threads) {
  const std::ptrdiff_t n = std::ptrdiff_t{1} << 26;  // 256 MB per buffer, far beyond the caches
  std::unique_ptr<float[]> a(new float[n]), b(new float[n]);
  omp_set_num_threads(threads);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<float>(i & 255);
  std::vector<double> seconds;
  for (int r = 0; r < 7; ++r)
    seconds.push_back(TimeOnce([&] {
#pragma omp parallel for schedule(static)
      for (std::ptrdiff_t i = 0; i < n; ++i) b[i] = a[i];
    }));
  return 2.0 * static_cast<double>(n) * sizeof(float) / Median(seconds);
}

// ---------------------------------------------------------------------------------------------------------
// End to end

// A 2048² scene: flat shapes and smooth gradients (the cartoon) carrying stripes, checks, bricks and grain
// (the texture). Deterministic.
std::vector<unsigned char> Scene(int side, int channels) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(side) * side * 3);
  uint32_t noise = 2463534242u;
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const int grain = static_cast<int>(noise % 33) - 16;
      const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side;
      int r = 110 + static_cast<int>(60 * v), g = 160 + static_cast<int>(50 * v), b = 235;  // sky
      const double sun = std::hypot(u - 0.78, v - 0.18);
      if (sun < 0.1) {
        r = 250, g = 210, b = 60;
      } else if (v > 0.62) {  // grass: grain and blades every third column
        r = 60 + grain, g = (x % 3 == 0 ? 170 : 140) + grain, b = 50 + grain / 2;
      } else if (v > 0.5) {  // field: fine diagonal stripes
        const bool stripe = ((x + y) / 2) % 2;
        r = stripe ? 150 : 120, g = stripe ? 160 : 135, b = stripe ? 80 : 60;
      } else if (u > 0.12 && u < 0.5 && v > 0.3) {  // wall of bricks with one-pixel mortar lines
        const int row = (y / 8) % 2;
        const bool mortar = y % 8 == 0 || (x + row * 8) % 16 == 0;
        r = mortar ? 200 : 170, g = mortar ? 190 : 70, b = mortar ? 180 : 50;
      } else if (u > 0.55 && u < 0.7 && v > 0.32) {  // a checked door
        const bool check = ((x / 2) + (y / 2)) % 2;
        r = check ? 90 : 60, g = check ? 60 : 40, b = 30;
      }
      const std::size_t k = static_cast<std::size_t>(y) * side + x;
      rgb[k] = static_cast<unsigned char>(std::clamp(r, 0, 255));
      rgb[plane + k] = static_cast<unsigned char>(std::clamp(g, 0, 255));
      rgb[2 * plane + k] = static_cast<unsigned char>(std::clamp(b, 0, 255));
    }
  if (channels == 1) rgb.resize(plane);  // the red plane as a grey image
  return rgb;
}

// The image files of the end-to-end figures: this benchmark's only io_png calls.
bool WriteScene(const std::string &path, const std::vector<unsigned char> &pixels, int side, int channels) {
  return io_png_write_u8(path.c_str(), pixels.data(), std::uint32_t(side), std::uint32_t(side),
                         std::uint8_t(channels)) == 0;
}
float *ReadFloats(const std::string &path, std::size_t *nx, std::size_t *ny, std::size_t *nc) {
  return io_png_read_f32(path.c_str(), nx, ny, nc);
}
bool WriteFloats(const std::string &path, const float *samples, std::size_t nx, std::size_t ny, int channels) {
  return io_png_write_f32(path.c_str(), samples, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(channels)) == 0;
}

struct Phases {
  double read = 0, solve = 0, texture = 0, write = 0;
  double Total() const { return read + solve + texture + write; }
};

// The tool's steps before the solver was fused, timed one by one: the image read as floats, each channel solved
// by the kernel composition, the texture on one thread, the outputs written as floats one after the other.
Phases CompositionSteps(const std::string &input, const std::string &outDir, float lambda) {
  Phases t;
  Clock::time_point start = Clock::now();
  std::size_t nx = 0, ny = 0, nc = 0;
  float *const image = ReadFloats(input, &nx, &ny, &nc);
  t.read = Since(start);
  if (image == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return t;
  }
  const int k = tvsplit::ProcessedChannels(nc);
  const std::size_t plane = nx * ny, count = plane * k;

  start = Clock::now();
  std::unique_ptr<float[]> cartoon(new float[count]);
  for (int c = 0; c < k; ++c) {
    std::unique_ptr<float[]> u(cartoon_internal::Chambolle_TV_L1_reference(
        image + c * plane, tvsplit::kIterations, kTau, kSigma, lambda, kTheta, int(nx), int(ny)));
    std::memcpy(cartoon.get() + c * plane, u.get(), plane * sizeof(float));
  }
  t.solve = Since(start);

  start = Clock::now();
  std::unique_ptr<float[]> texture(new float[count]);
  for (std::size_t i = 0; i < count; ++i)
    texture[i] = std::clamp(((image[i] + 20.0f) - cartoon[i]) * 6.375f, 0.0f, 255.0f);
  t.texture = Since(start);

  start = Clock::now();
  const bool ok = WriteFloats(outDir + "/cartoon.png", cartoon.get(), nx, ny, k) &&
                  WriteFloats(outDir + "/texture.png", texture.get(), nx, ny, k);
  t.write = Since(start);
  if (!ok) std::fprintf(stderr, "writing to %s failed\n", outDir.c_str());
  std::free(image);
  return t;
}

// Runs a command through the shell; returns its wall time in seconds and, when asked, its standard error.
double RunCommand(const std::string &command, std::string *errors = nullptr) {
  const std::string errPath = "/tmp/tvsplit_bench_" + std::to_string(getpid()) + ".err";
  const Clock::time_point start = Clock::now();
  const int status = std::system((command + " > /dev/null 2> " + errPath).c_str());
  const double seconds = Since(start);
  if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
  if (errors != nullptr) {
    errors->clear();
    if (FILE *fp = std::fopen(errPath.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) errors->append(buf, n);
      std::fclose(fp);
    }
  }
  std::remove(errPath.c_str());
  return seconds;
}

// The peak resident memory of one tvsplit run, in bytes, from /usr/bin/time -v.
double PeakResidentBytes(const std::string &input, const std::string &outDir) {
  std::string report;
  RunCommand(
      "/usr/bin/time -v " + std::string(TVSPLIT_EXE) + " " + input + " 0.5 " + outDir + "/c.png " + outDir + "/t.png",
      &report);
  const std::string key = "Maximum resident set size (kbytes): ";
  const std::size_t at = report.find(key);
  return at == std::string::npos ? NAN : 1024.0 * std::atof(report.c_str() + at + key.size());
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int all = omp_get_num_procs();
  const int fusedIterations = 100, referenceIterations = 40;
  std::printf(
      "tvsplit_bench: %d processors, row kernels %s; %d iterations per run of the solver, %d of the kernel "
      "composition\n\n",
      all, cartoon_internal::BestRowKernels().name, fusedIterations, referenceIterations);

  const double bandwidthAll = CopyBandwidth(all), bandwidthOne = CopyBandwidth(1);
  const double boundAll = kBytesPerPixel * 1e6 / bandwidthAll * 1e3,
               boundOne = kBytesPerPixel * 1e6 / bandwidthOne * 1e3;
  std::printf("copy bandwidth: %.1f GB/s at %d threads, %.1f GB/s at 1 thread\n", bandwidthAll / 1e9, all,
              bandwidthOne / 1e9);
  std::printf(
      "bound of a sweep moving %.0f bytes per pixel: %.3f ms per iteration per megapixel at %d threads, "
      "%.3f at 1\n\n",
      kBytesPerPixel, boundAll, all, boundOne);

  std::printf("ms per iteration per megapixel (median; ratio = figure / bound)\n\n");
  std::printf("| plane | threads | fused | kernel composition | speed-up | fused / bound | composition / bound |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const int side : {512, 2048, 4096}) {
    for (const int threads : {1, all}) {
      const double bound = threads == 1 ? boundOne : boundAll;
      const bool slow = side == 4096 && threads == 1;
      const int fusedRuns = quick ? 3 : (side == 512 ? 15 : 7);
      const int referenceRuns = quick ? (slow ? 0 : 1) : (slow ? 1 : 3);
      const SolverFigures s =
          TimeSolvers(side, threads, fusedIterations, referenceIterations, fusedRuns, referenceRuns);
      std::printf("| %d² | %d | %.3f | %.3f | %.1f× | %.2f | %.2f |\n", side, threads, s.fused, s.reference,
                  s.reference / s.fused, s.fused / bound, s.reference / bound);
      std::fflush(stdout);
    }
  }

  // End to end on a 2048² RGB image with lambda = 0.5.
  const std::string dir = "/tmp/tvsplit_bench_" + std::to_string(getpid());
  RunCommand("mkdir -p " + dir);
  const std::string rgbPath = dir + "/scene_rgb.png", greyPath = dir + "/scene_grey.png";
  const int side = 2048;
  if (!WriteScene(rgbPath, Scene(side, 3), side, 3) || !WriteScene(greyPath, Scene(side, 1), side, 1)) {
    std::fprintf(stderr, "cannot write the test images in %s\n", dir.c_str());
    return 1;
  }
  omp_set_num_threads(all);
  const int runs = quick ? 1 : 3;
  std::vector<Phases> composition;
  std::vector<double> tool;
  for (int r = 0; r < runs; ++r) {
    tool.push_back(RunCommand(std::string(TVSPLIT_EXE) + " " + rgbPath + " 0.5 " + dir + "/c.png " + dir + "/t.png"));
    if (r == 0 || !quick) composition.push_back(CompositionSteps(rgbPath, dir, 0.5f));
  }
  const auto medianOf = [&](double Phases::*phase) {
    std::vector<double> x;
    for (const Phases &p : composition) x.push_back(p.*phase);
    return Median(x);
  };
  std::vector<double> totals;
  for (const Phases &p : composition) totals.push_back(p.Total());
  std::printf("\ntvsplit on a %d² RGB image, lambda = 0.5, %d threads: seconds (median of %d)\n\n", side, all, runs);
  std::printf("| run | read | solve | texture | write | total |\n|---|---|---|---|---|---|\n");
  std::printf("| tvsplit binary, wall time | | | | | %.2f |\n", Median(tool));
  std::printf("| float samples, kernel composition, two io_png_write_f32 | %.2f | %.2f | %.3f | %.2f | %.2f |\n",
              medianOf(&Phases::read), medianOf(&Phases::solve), medianOf(&Phases::texture), medianOf(&Phases::write),
              Median(totals));
  std::printf("\nend-to-end speed-up of the binary: %.1f×\n", Median(totals) / Median(tool));

  const double pixels = static_cast<double>(side) * side;
  const double rgbPeak = PeakResidentBytes(rgbPath, dir), greyPeak = PeakResidentBytes(greyPath, dir);
  std::printf(
      "\npeak resident memory of tvsplit (/usr/bin/time -v), %d² image: RGB %.0f MB = %.1f bytes per "
      "pixel, grey %.0f MB = %.1f bytes per pixel\n",
      side, rgbPeak / 1e6, rgbPeak / pixels, greyPeak / 1e6, greyPeak / pixels);
  RunCommand("rm -rf " + dir);
  return 0;
}
