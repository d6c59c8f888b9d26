// The io_png readers behind one signature, for tests and fuzz targets that run each of them on a file: the six
// readers of the stored samples, and the colour readers with the flags that the tool and the Python package use.
#ifndef TVSPLIT_TESTS_IO_PNG_READERS_H
#define TVSPLIT_TESTS_IO_PNG_READERS_H

#include <cstddef>

#include "io_png.h"

namespace io_png_readers {

enum class Layout { kGeneral, kRgb, kGrey, kColours };

struct Reader {
  const char *name;
  Layout layout;
  bool f32;
  // The layout readers leave nc untouched.
  void *(*read)(const char *path, size_t *nx, size_t *ny, size_t *nc);
  bool u16 = false;    // 16-bit samples
  unsigned flags = 0;  // of a colour reader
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
    {"read_u8_colours", Layout::kColours, false,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * { return io_png_read_u8_colours(p, x, y, c, 0); }},
    {"read_u16_colours", Layout::kColours, false,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * { return io_png_read_u16_colours(p, x, y, c, 0); },
     true},
    {"read_f32_colours", Layout::kColours, true,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * {
       return io_png_read_f32_colours(p, x, y, c, IO_PNG_DROP_ALPHA);
     },
     false, IO_PNG_DROP_ALPHA},
    {"read_f32_colours_16", Layout::kColours, true,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * {
       return io_png_read_f32_colours(p, x, y, c, IO_PNG_DROP_ALPHA | IO_PNG_FULL_DEPTH);
     },
     false, IO_PNG_DROP_ALPHA | IO_PNG_FULL_DEPTH},
};

}  // namespace io_png_readers

#endif  // TVSPLIT_TESTS_IO_PNG_READERS_H
