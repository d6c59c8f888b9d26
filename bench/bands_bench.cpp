// The banded split against the whole-plane split: wall seconds of SplitPlanes and of SplitPlanesBanded with bands
// of the heights given, on a photograph-like colour image (the bundled scene upscaled), and whether their bits
// agree. Usage: bands_bench SCENE SIDE ITERATIONS BAND_ROWS... (e.g. examples/scene.png 2048 100 256 1024, or
// 8192 40 1024 for the largest images). One thread per processor unless OMP_NUM_THREADS says otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_timing.h"
#include "io_png.h"
#include "photo_upscale.h"
#include "split.h"
#include "split_bands.h"

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fputs("usage: bands_bench SCENE SIDE ITERATIONS BAND_ROWS...\n", stderr);
    return 1;
  }
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *scene = io_png_read_u8(argv[1], &nx, &ny, &nc);
  if (scene == nullptr || nc < 3) {
    std::fprintf(stderr, "bands_bench: cannot read a colour image from %s\n", argv[1]);
    std::free(scene);
    return 1;
  }
  const std::size_t side = std::strtoul(argv[2], nullptr, 10);
  const int iterations = std::atoi(argv[3]);
  const std::vector<unsigned char> photo = PhotoUpscale(scene, nx, ny, nc, side);
  std::free(scene);
  const std::size_t count = 3 * side * side;
  const std::vector<float> input(photo.begin(), photo.begin() + count);
  std::vector<float> cartoon(count), texture(count), bandedCartoon(count), bandedTexture(count);
  const float lambda = 0.5f;

  tvsplit::SplitReport whole;
  const double wholeSeconds = bench_timing::TimeOnce([&] {
    whole = tvsplit::SplitPlanes(input.data(), side, side, 3, lambda, iterations, cartoon.data(), texture.data());
  });
  std::printf("%zux%zu RGB, at most %d iterations (ran %d, %d, %d): SplitPlanes %.3f s\n", side, side, iterations,
              whole.iterations[0], whole.iterations[1], whole.iterations[2], wholeSeconds);
  for (int a = 4; a < argc; ++a) {
    const std::size_t bandRows = std::strtoul(argv[a], nullptr, 10);
    tvsplit::SplitReport banded;
    const double seconds = bench_timing::TimeOnce([&] {
      banded = tvsplit::SplitPlanesBanded(input.data(), side, side, 3, lambda, iterations, bandRows,
                                          bandedCartoon.data(), bandedTexture.data());
    });
    const bool same = std::memcmp(cartoon.data(), bandedCartoon.data(), count * sizeof(float)) == 0 &&
                      std::memcmp(texture.data(), bandedTexture.data(), count * sizeof(float)) == 0 &&
                      std::memcmp(whole.iterations, banded.iterations, sizeof whole.iterations) == 0;
    std::printf("  bands of %5zu rows: %.3f s (%.2fx), %s\n", bandRows, seconds, seconds / wholeSeconds,
                same ? "same bits" : "DIFFERENT BITS");
  }
  return 0;
}
