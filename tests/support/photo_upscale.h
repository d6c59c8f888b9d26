// A photograph-like image of any size from a small one: a bilinear upscale with a little fixed grain, so that
// large test images have the smooth gradients and fine noise of a photograph. The benchmarks' make_photo and the
// output tests make their images with it.
#ifndef TVSPLIT_PHOTO_UPSCALE_H
#define TVSPLIT_PHOTO_UPSCALE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// nc planes of side by side 8-bit samples from the nc planes of nx by ny samples at in.
inline std::vector<unsigned char> PhotoUpscale(const unsigned char *in, std::size_t nx, std::size_t ny, std::size_t nc,
                                               std::size_t side) {
  std::vector<unsigned char> out(side * side * nc);
  for (std::size_t y = 0; y < side; ++y) {
    const double fy = std::max(0.0, (double(y) + 0.5) * double(ny) / double(side) - 0.5);
    const std::size_t y0 = std::min(std::size_t(fy), ny - 1), y1 = std::min(y0 + 1, ny - 1);
    const double wy = fy - double(y0);
    for (std::size_t x = 0; x < side; ++x) {
      const double fx = std::max(0.0, (double(x) + 0.5) * double(nx) / double(side) - 0.5);
      const std::size_t x0 = std::min(std::size_t(fx), nx - 1), x1 = std::min(x0 + 1, nx - 1);
      const double wx = fx - double(x0);
      for (std::size_t c = 0; c < nc; ++c) {
        const unsigned char *p = in + c * nx * ny;
        const double v = (1 - wy) * ((1 - wx) * p[y0 * nx + x0] + wx * p[y0 * nx + x1]) +
                         wy * ((1 - wx) * p[y1 * nx + x0] + wx * p[y1 * nx + x1]);
        const std::uint32_t hash = std::uint32_t((y * side + x) * 3 + c) * 2654435761u;
        const double grain = double(hash >> 29) * 5.0 / 8.0 - 2.0;
        out[c * side * side + y * side + x] =
            static_cast<unsigned char>(std::min(255.0, std::max(0.0, v + grain)) + 0.5);
      }
    }
  }
  return out;
}

#endif  // TVSPLIT_PHOTO_UPSCALE_H
