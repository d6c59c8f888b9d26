// The C++ library calls behind tvsplit.split, timed without Python: for the Python benchmark's overhead figure.
// Usage: split_reference IMAGE LAMBDA REPEATS
// Prints one line per repeat: the wall seconds of the split of the image (as io_png_read_f32 gives it) into new
// cartoon and texture planes, with one thread per processor.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "io_png.h"
#include "split.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fputs("usage: split_reference IMAGE LAMBDA REPEATS\n", stderr);
    return 1;
  }
  omp_set_num_threads(omp_get_num_procs());
  std::size_t nx = 0, ny = 0, nc = 0;
  std::unique_ptr<float, decltype(&std::free)> input(io_png_read_f32(argv[1], &nx, &ny, &nc), &std::free);
  if (!input) {
    std::fprintf(stderr, "split_reference: cannot read %s\n", argv[1]);
    return 1;
  }
  const float lambda = static_cast<float>(std::atof(argv[2]));
  const int repeats = std::atoi(argv[3]);
  const int k = tvsplit::ProcessedChannels(nc);
  const std::size_t plane = nx * ny;
  for (int r = 0; r < repeats; ++r) {
    // The outputs are new for every image, as they are for each call of tvsplit.split.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<float[]> cartoon(new float[k * plane]);
    std::unique_ptr<float[]> texture(new float[k * plane]);
    tvsplit::SplitPlanes(input.get(), nx, ny, k, lambda, tvsplit::kIterations, cartoon.get(), texture.get());
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", seconds.count());
    std::fflush(stdout);
  }
  return 0;
}
