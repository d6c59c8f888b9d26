// PNG files decoded by plain libpng, with no transforms: the independent side of the io_png tests.
#ifndef TVSPLIT_LIBPNG_DECODE_H
#define TVSPLIT_LIBPNG_DECODE_H

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "test_files.h"

namespace libpng_decode {

// The colour type io_png writes for nc channels.
constexpr int kColourTypeOf[5] = {-1, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                  PNG_COLOR_TYPE_RGB_ALPHA};

// A file's header and its rows, one after another.
struct Decoded {
  bool ok = false;
  png_uint_32 w = 0, h = 0;
  int bit_depth = 0, colour_type = -1, interlace = -1;
  std::vector<unsigned char> pixels;
};

struct MemoryReader {
  const unsigned char *bytes;
  std::size_t size, next;
};

inline void ReadMemory(png_structp png, png_bytep out, std::size_t n) {
  auto *r = static_cast<MemoryReader *>(png_get_io_ptr(png));
  if (n > r->size - r->next) png_error(png, "past the end");
  std::memcpy(out, r->bytes + r->next, n);
  r->next += n;
}

// ok only when libpng decoded the whole file and nothing follows its IEND.
inline Decoded DecodeWithLibpng(const unsigned char *file, std::size_t size) {
  Decoded d;
  MemoryReader reader{file, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return d;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
  }
  png_set_read_fn(png, &reader, ReadMemory);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_get_IHDR(png, info, &d.w, &d.h, &d.bit_depth, &d.colour_type, &d.interlace, nullptr, nullptr);
  const std::size_t row = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  for (std::size_t y = 0; y < d.h; y++) d.pixels.insert(d.pixels.end(), rows[y], rows[y] + row);
  d.ok = reader.next == size;
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

inline Decoded DecodeWithLibpng(const std::vector<unsigned char> &file) {
  return DecodeWithLibpng(file.data(), file.size());
}

inline Decoded DecodeFileWithLibpng(const std::string &path) {
  const std::string file = test_files::ReadFile(path);
  return DecodeWithLibpng(reinterpret_cast<const unsigned char *>(file.data()), file.size());
}

// Planes to interleaved rows, written out naively: byte (y*nx + x)*nc + c is sample (x, y, c).
inline std::vector<unsigned char> Interleave(const std::vector<unsigned char> &planes, std::size_t nx, std::size_t ny,
                                             std::size_t nc) {
  std::vector<unsigned char> bytes(nx * ny * nc);
  for (std::size_t y = 0; y < ny; y++)
    for (std::size_t x = 0; x < nx; x++)
      for (std::size_t c = 0; c < nc; c++) bytes[(y * nx + x) * nc + c] = planes[c * nx * ny + y * nx + x];
  return bytes;
}

// The header every io_png file has: the image's sides, bit depth 8, the colour type of nc, Adam7.
inline void ExpectWrittenHeader(const Decoded &d, std::size_t nx, std::size_t ny, std::size_t nc) {
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.w, nx);
  EXPECT_EQ(d.h, ny);
  EXPECT_EQ(d.bit_depth, 8);
  EXPECT_EQ(d.colour_type, kColourTypeOf[nc]);
  EXPECT_EQ(d.interlace, PNG_INTERLACE_ADAM7);
}

}  // namespace libpng_decode

#endif  // TVSPLIT_LIBPNG_DECODE_H
