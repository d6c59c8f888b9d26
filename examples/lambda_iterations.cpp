// lambda_iterations image.png lambda...: prints, for each λ, how many iterations tvsplit's solver runs on each
// processed channel of the image, one line "λ n0 [n1 n2]": the split reports them.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "io_png.h"
#include "split.h"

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
  const int channels = tvsplit::ProcessedChannels(nc);
  std::unique_ptr<float[]> cartoon(new float[nx * ny * channels]);
  for (int a = 2; a < argc; ++a) {
    const float lambda = static_cast<float>(std::atof(argv[a]));
    const tvsplit::SplitReport report =
        tvsplit::SplitPlanes(image, nx, ny, channels, lambda, tvsplit::kIterations, cartoon.get(), nullptr);
    std::printf("%s", argv[a]);
    for (int c = 0; c < channels; ++c) std::printf(" %d", report.iterations[c]);
    std::printf("\n");
  }
  std::free(image);
  return 0;
}
