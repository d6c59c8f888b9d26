// make_photo in.png out.png side [--plain]: in.png upscaled smoothly (bilinear, on pixel centres) to side × side
// and written with io_png_write_u8 (Adam7-interlaced), or with --plain by libpng's writer without interlacing, with a
// grain of -2..2 from a fixed hash as a camera's noise; a large photograph-like image for the reader's benchmark.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <png.h>

#include <csetjmp>

#include "io_png.h"

// libpng's default writer, not interlaced, from planes.
int WritePlain(const char *path, const std::vector<unsigned char> &planes, std::size_t n, std::size_t nc) {
  // Indexed by the channel count, so nc must be 1 to 4; the -1 fills the slot for zero channels,
  // which has no colour type.
  static const int kColourType[5] = {-1, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<unsigned char> rows(planes.size());
  // png_write_row takes interleaved pixels, so sample i of channel c moves from c * n * n + i to i
  // * nc + c.
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t i = 0; i < n * n; ++i) rows[i * nc + c] = planes[c * n * n + i];
  FILE *fp = std::fopen(path, "wb");
  if (fp == nullptr) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error in the calls below by jumping back here with a nonzero value, which
  // releases its structs and the file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return 1;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, png_uint_32(n), png_uint_32(n), 8, kColourType[nc], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (std::size_t y = 0; y < n; ++y) png_write_row(png, rows.data() + y * n * nc);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so its result decides success too.
  return std::fclose(fp) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "--plain")) {
    std::fprintf(stderr, "usage: make_photo in.png out.png side [--plain]\n");
    return 2;
  }
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *in = io_png_read_u8(argv[1], &nx, &ny, &nc);
  const long side = std::atol(argv[3]);
  if (in == nullptr || side <= 0) return 1;
  const std::size_t n = std::size_t(side);
  std::vector<unsigned char> out(n * n * nc);
  for (std::size_t y = 0; y < n; ++y) {
    // Maps the output pixel's centre to input rows. From 2 rows to 4, y = 0 gives -0.25, raised to
    // 0, y = 1 gives 0.25 and y = 3 gives 1.25, where y0 and y1 are both the last row and the
    // weight no longer matters.
    const double fy = std::max(0.0, (double(y) + 0.5) * double(ny) / double(n) - 0.5);
    const std::size_t y0 = std::min(std::size_t(fy), ny - 1), y1 = std::min(y0 + 1, ny - 1);
    const double wy = fy - double(y0);
    for (std::size_t x = 0; x < n; ++x) {
      const double fx = std::max(0.0, (double(x) + 0.5) * double(nx) / double(n) - 0.5);
      const std::size_t x0 = std::min(std::size_t(fx), nx - 1), x1 = std::min(x0 + 1, nx - 1);
      const double wx = fx - double(x0);
      for (std::size_t c = 0; c < nc; ++c) {
        const unsigned char *p = in + c * nx * ny;
        const double v = (1 - wy) * ((1 - wx) * p[y0 * nx + x0] + wx * p[y0 * nx + x1]) +
                         wy * ((1 - wx) * p[y1 * nx + x0] + wx * p[y1 * nx + x1]);
        const std::uint32_t hash = std::uint32_t((y * n + x) * 3 + c) * 2654435761u;
        // The top three bits give 0 to 7, hence -2 to 2.375 in steps of 0.625; on a whole v the
        // rounding below makes that -2 to 2.
        const double grain = double(hash >> 29) * 5.0 / 8.0 - 2.0;
        // Clamped before the 0.5 is added, so the largest value, 255.5, truncates to 255 and
        // cannot overflow the byte.
        out[c * n * n + y * n + x] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, v + grain)) + 0.5);
      }
    }
  }
  std::free(in);
  if (argc == 5) return WritePlain(argv[2], out, n, nc);
  return io_png_write_u8(argv[2], out.data(), std::uint32_t(n), std::uint32_t(n), std::uint8_t(nc)) == 0 ? 0 : 1;
}
