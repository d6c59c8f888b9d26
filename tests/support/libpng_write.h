// libpng's default writer, the reference io_png's encoder is measured and tested against: an 8-bit
// Adam7-interlaced PNG of interleaved rows, nothing else set (libpng's own filters and zlib level).
#ifndef TVSPLIT_LIBPNG_WRITE_H
#define TVSPLIT_LIBPNG_WRITE_H

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <vector>

namespace libpng_write {

inline void AppendToVector(png_structp png, png_bytep bytes, std::size_t size) {
  auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
  out->insert(out->end(), bytes, bytes + size);
}

inline void NoFlush(png_structp) {}

// The file's bytes, or an empty vector when libpng failed. interleaved holds ny rows of nx*nc samples.
inline std::vector<unsigned char> LibpngDefault(const std::vector<unsigned char> &interleaved, std::size_t nx,
                                                std::size_t ny, std::size_t nc) {
  static const int kColourType[5] = {-1, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<unsigned char> out;
  std::vector<png_bytep> rows(ny);
  for (std::size_t y = 0; y < ny; ++y) rows[y] = const_cast<png_bytep>(interleaved.data() + y * nx * nc);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendToVector, NoFlush);
  png_set_IHDR(png, info, png_uint_32(nx), png_uint_32(ny), 8, kColourType[nc], PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace libpng_write

#endif  // TVSPLIT_LIBPNG_WRITE_H
