/* The calls of io_png_unknown_values.h: each int becomes the enumeration's type, whatever its value. */
#include "io_png_unknown_values.h"

/* Only sample and layout are cast; flags and the three size pointers go through as given, and the
   result is returned untouched. */
void *io_png_test_read(const char *path, int sample, int layout, unsigned flags, size_t *nx, size_t *ny, size_t *nc) {
  /* The initialiser is positional, so it must follow the member order of io_png_format; C would
     silently convert one enumeration to the other if the two were swapped. */
  const io_png_format format = {(io_png_sample)sample, (io_png_layout)layout, flags};
  return io_png_read(path, format, nx, ny, nc);
}

/* count is in samples, not pixels: a 2 by 2 RGB image has 12. */
int io_png_test_quantise(const float *samples, size_t count, int sample, void *out) {
  return io_png_quantise(samples, count, (io_png_sample)sample, out);
}

/* nc is already a uint8_t here, so a caller's 256 arrives as 0; only sample and compression can
   carry any int. */
int io_png_test_write(const char *path, const void *data, int sample, uint32_t nx, uint32_t ny, uint8_t nc,
                      int compression) {
  return io_png_write(path, data, (io_png_sample)sample, nx, ny, nc, (io_png_compression)compression);
}

int io_png_test_encode(const void *data, int sample, uint32_t nx, uint32_t ny, uint8_t nc, int compression,
                       io_png_sink sink, void *user) {
  return io_png_encode(data, (io_png_sample)sample, nx, ny, nc, (io_png_compression)compression, sink, user);
}

/* The caller keeps charge of out: this neither opens nor closes it. */
int io_png_test_output_encode(io_png_output *out, const void *data, int sample, uint32_t nx, uint32_t ny, uint8_t nc,
                              int compression) {
  return io_png_output_encode(out, data, (io_png_sample)sample, nx, ny, nc, (io_png_compression)compression);
}

int io_png_test_write_rows(const char *path, int sample, uint32_t nx, uint32_t ny, uint8_t nc, int compression,
                           io_png_row_source source, void *user) {
  return io_png_write_rows(path, (io_png_sample)sample, nx, ny, nc, (io_png_compression)compression, source, user);
}

/* Both user pointers are void *, so the compiler would not notice source_user and sink_user
   exchanged. */
int io_png_test_encode_rows(int sample, uint32_t nx, uint32_t ny, uint8_t nc, int compression, io_png_row_source source,
                            void *source_user, io_png_sink sink, void *sink_user) {
  return io_png_encode_rows((io_png_sample)sample, nx, ny, nc, (io_png_compression)compression, source, source_user,
                            sink, sink_user);
}

io_png_row_reader *io_png_test_row_reader_open(const char *path, int sample, int layout, unsigned flags, size_t *nx,
                                               size_t *ny, size_t *nc) {
  return io_png_row_reader_open(path, (io_png_format){(io_png_sample)sample, (io_png_layout)layout, flags}, nx, ny, nc);
}
