// The io_png readers behind one signature, for tests and fuzz targets that run each of them on a file: the six
// readers of the stored samples, and io_png_read of the colours in the formats that the tool and the Python
// package use. Each comes with the format that io_png_read takes for the same read.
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
  io_png_format format;
  bool u16 = false;  // 16-bit samples
  // The format's flags and whether it keeps 16 bits.
  unsigned flags() const { return format.flags; }
  bool fullDepth() const { return format.sample == IO_PNG_U16 || format.sample == IO_PNG_F32_16; }
};

// io_png_read of the colours in a format known at compile time.
template <io_png_sample sample, unsigned flags>
void *ReadColours(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  return io_png_read(path, {sample, IO_PNG_COLOURS, flags}, nx, ny, nc);
}

inline const Reader kReaders[] = {
    {"read_u8",
     Layout::kGeneral,
     false,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * { return io_png_read_u8(p, x, y, c); },
     {IO_PNG_U8, IO_PNG_STORED, 0}},
    {"read_f32",
     Layout::kGeneral,
     true,
     [](const char *p, size_t *x, size_t *y, size_t *c) -> void * { return io_png_read_f32(p, x, y, c); },
     {IO_PNG_F32, IO_PNG_STORED, 0}},
    {"read_u8_rgb",
     Layout::kRgb,
     false,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_u8_rgb(p, x, y); },
     {IO_PNG_U8, IO_PNG_RGB, 0}},
    {"read_f32_rgb",
     Layout::kRgb,
     true,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_f32_rgb(p, x, y); },
     {IO_PNG_F32, IO_PNG_RGB, 0}},
    {"read_u8_gray",
     Layout::kGrey,
     false,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_u8_gray(p, x, y); },
     {IO_PNG_U8, IO_PNG_GRAY, 0}},
    {"read_f32_gray",
     Layout::kGrey,
     true,
     [](const char *p, size_t *x, size_t *y, size_t *) -> void * { return io_png_read_f32_gray(p, x, y); },
     {IO_PNG_F32, IO_PNG_GRAY, 0}},
    {"read_colours_u8", Layout::kColours, false, ReadColours<IO_PNG_U8, 0>, {IO_PNG_U8, IO_PNG_COLOURS, 0}},
    {"read_colours_u16", Layout::kColours, false, ReadColours<IO_PNG_U16, 0>, {IO_PNG_U16, IO_PNG_COLOURS, 0}, true},
    {"read_colours_f32",
     Layout::kColours,
     true,
     ReadColours<IO_PNG_F32, IO_PNG_DROP_ALPHA>,
     {IO_PNG_F32, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}},
    {"read_colours_f32_16",
     Layout::kColours,
     true,
     ReadColours<IO_PNG_F32_16, IO_PNG_DROP_ALPHA>,
     {IO_PNG_F32_16, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}},
};

}  // namespace io_png_readers

#endif  // TVSPLIT_TESTS_IO_PNG_READERS_H
