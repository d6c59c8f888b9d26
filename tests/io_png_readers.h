// The six io_png readers behind one signature, for tests and fuzz targets that run each of them on a file.
#ifndef TVSPLIT_TESTS_IO_PNG_READERS_H
#define TVSPLIT_TESTS_IO_PNG_READERS_H

#include <cstddef>

#include "io_png.h"

namespace io_png_readers {

enum class Layout { kGeneral, kRgb, kGrey };

struct Reader {
  const char *name;
  Layout layout;
  bool f32;
  // The layout readers leave nc untouched.
  void *(*read)(const char *path, size_t *nx, size_t *ny, size_t *nc);
};

inline const Reader kReaders[] = {
    {"read_u8", Layout::kGeneral, false,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * { return io_png_read_u8(p, x, y, c); }},
    {"read_f32", Layout::kGeneral, true,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * { return io_png_read_f32(p, x, y, c); }},
    {"read_u8_rgb", Layout::kRgb, false,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_u8_rgb(p, x, y); }},
    {"read_f32_rgb", Layout::kRgb, true,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_f32_rgb(p, x, y); }},
    {"read_u8_gray", Layout::kGrey, false,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_u8_gray(p, x, y); }},
    {"read_f32_gray", Layout::kGrey, true,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_f32_gray(p, x, y); }},
};

}  // namespace io_png_readers

#endif  // TVSPLIT_TESTS_IO_PNG_READERS_H
