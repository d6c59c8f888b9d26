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
#include "photo_upscale.h"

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
  const std::vector<unsigned char> out = PhotoUpscale(in, nx, ny, nc, n);
  std::free(in);
  if (argc == 5) return WritePlain(argv[2], out, n, nc);
  return io_png_write_u8(argv[2], out.data(), std::uint32_t(n), std::uint32_t(n), std::uint8_t(nc)) == 0 ? 0 : 1;
}
