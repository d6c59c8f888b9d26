// io_png called with a sample kind, layout or compression outside its enumeration, as a C caller may call it. In
// C++ such a value of an enumeration is undefined behaviour (and the sanitizers say so), so the tests pass plain
// ints to these C functions, which make the call.
#ifndef TVSPLIT_TESTS_IO_PNG_UNKNOWN_VALUES_H
#define TVSPLIT_TESTS_IO_PNG_UNKNOWN_VALUES_H

#include <stddef.h>
#include <stdint.h>

#include "io_png_output.h"
#include "io_png_rows.h"

#ifdef __cplusplus
extern "C" {
#endif

void *io_png_test_read(const char *path, int sample, int layout, unsigned flags, size_t *nx, size_t *ny, size_t *nc);
int io_png_test_quantise(const float *samples, size_t count, int sample, void *out);
int io_png_test_write(const char *path, const void *data, int sample, uint32_t nx, uint32_t ny, uint8_t nc,
                      int compression);
int io_png_test_encode(const void *data, int sample, uint32_t nx, uint32_t ny, uint8_t nc, int compression,
                       io_png_sink sink, void *user);
int io_png_test_output_encode(io_png_output *out, const void *data, int sample, uint32_t nx, uint32_t ny, uint8_t nc,
                              int compression);

int io_png_test_write_rows(const char *path, int sample, uint32_t nx, uint32_t ny, uint8_t nc, int compression,
                           io_png_row_source source, void *user);
int io_png_test_encode_rows(int sample, uint32_t nx, uint32_t ny, uint8_t nc, int compression, io_png_row_source source,
                            void *source_user, io_png_sink sink, void *sink_user);
io_png_row_reader *io_png_test_row_reader_open(const char *path, int sample, int layout, unsigned flags, size_t *nx,
                                               size_t *ny, size_t *nc);

#ifdef __cplusplus
}
#endif

#endif  // TVSPLIT_TESTS_IO_PNG_UNKNOWN_VALUES_H
