// split_channel in.png lambda out.png: writes the cartoon of the first channel, as tvsplit computes it.
#include <cstdlib>
#include <memory>

#include "io_png.h"
#include "split.h"

int main(int argc, char **argv) {
  size_t nx, ny, nc;
  float *image = argc == 4 ? io_png_read_f32(argv[1], &nx, &ny, &nc) : nullptr;
  if (!image) return 1;
  float lambda = std::atof(argv[2]);
  std::unique_ptr<float[]> cartoon(new float[nx * ny]);
  tvsplit::SplitPlanes(image, nx, ny, 1, lambda, tvsplit::kIterations, cartoon.get(), nullptr);
  int status = io_png_write_f32(argv[3], cartoon.get(), nx, ny, 1);
  std::free(image);
  return status == 0 ? 0 : 1;
}
