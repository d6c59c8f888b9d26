// split_channel in.png lambda out.png: writes the cartoon of the first channel, as tvsplit computes it.
#include <cstdlib>

#include "cartoon.h"
#include "io_png.h"

int main(int argc, char **argv) {
  size_t nx, ny, nc;
  float *image = argc == 4 ? io_png_read_f32(argv[1], &nx, &ny, &nc) : nullptr;
  if (!image) return 1;
  float lambda = std::atof(argv[2]);
  float *cartoon = Chambolle_TV_L1(image, 1000, 0.35f, 0.35f, lambda, 1.0f, nx, ny);
  int status = io_png_write_f32(argv[3], cartoon, nx, ny, 1);
  delete[] cartoon;
  std::free(image);
  return status == 0 ? 0 : 1;
}
