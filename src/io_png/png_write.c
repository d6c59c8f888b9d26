/* The writers: a call is checked, then its planes are encoded (png_encode.c) in the sample kind it names into an
 * output file that replaces its target whole (file_replacement.c), or into a caller's sink. */
#include "file_replacement.h"
#include "io_png.h"
#include "io_png_output.h"
#include "io_png_rows.h"
#include "png_encode.h"
#include "png_samples.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <png.h>

/* Sides are held to what libpng accepts when it reads the file back: at most 2^31 - 1 and within libpng's user
 * limits (1000000 by default), which a write structure reports. */
static int fits_libpng_size_limits(size_t nx, size_t ny) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return 0;
  const int fits = nx <= PNG_UINT_31_MAX && ny <= PNG_UINT_31_MAX && nx <= png_get_user_width_max(png) &&
                   ny <= png_get_user_height_max(png);
  png_destroy_write_struct(&png, NULL);
  return fits;
}

/* 1 when the writers accept the call: image data (or a source of rows), a known sample kind and compression,
 * sizes that are not 0, at most 4 channels, a sample count that fits in size_t, and sides within libpng's limits. */
static int writable_call(const void *data, io_png_sample sample, size_t nx, size_t ny, size_t nc,
                         io_png_compression compression) {
  size_t plane, count;
  const int known_compression = compression == IO_PNG_COMPRESSION_DEFAULT || compression == IO_PNG_COMPRESSION_FAST ||
                                compression == IO_PNG_COMPRESSION_SMALL;
  return data != NULL && io_png_kind(sample) != NULL && known_compression && nx != 0 && ny != 0 && nc != 0 && nc <= 4 &&
         io_png_mul_size(nx, ny, &plane) && io_png_mul_size(plane, nc, &count) && fits_libpng_size_limits(nx, ny);
}

/* The source as a pointer for writable_call, which only asks whether there is one. */
static const void *given(io_png_row_source source) { return source != NULL ? (const void *)&source : NULL; }

int io_png_encode(const void *data, io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc,
                  io_png_compression compression, io_png_sink sink, void *user) {
  if (sink == NULL || !writable_call(data, sample, nx, ny, nc, compression)) return -1;
  return io_png_encode_planes(data, sample, nx, ny, nc, IO_PNG_PIECE_BYTES, compression, sink, user);
}

int io_png_output_encode(io_png_output *out, const void *data, io_png_sample sample, uint32_t nx, uint32_t ny,
                         uint8_t nc, io_png_compression compression) {
  if (out == NULL) return EINVAL;
  if (!writable_call(data, sample, nx, ny, nc, compression)) {
    io_png_output_discard(out);
    return EINVAL;
  }
  if (io_png_encode_planes_early(data, sample, nx, ny, nc, IO_PNG_PIECE_BYTES, compression, io_png_output_append,
                                 out) != 0) {
    /* The output never stops the encoder, so only a lack of memory can have. */
    io_png_output_discard(out);
    return ENOMEM;
  }
  return 0;
}

int io_png_write(const char *path, const void *data, io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc,
                 io_png_compression compression) {
  /* A refused call creates no file, not even a temporary one. */
  if (path == NULL || !writable_call(data, sample, nx, ny, nc, compression)) {
    errno = EINVAL;
    return -1;
  }
  io_png_output *out;
  int error = io_png_output_open(path, &out);
  if (error == 0) error = io_png_output_encode(out, data, sample, nx, ny, nc, compression);
  if (error == 0) error = io_png_output_commit(out);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int io_png_write_u8(const char *path, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return io_png_write(path, data, IO_PNG_U8, nx, ny, nc, IO_PNG_COMPRESSION_DEFAULT);
}

int io_png_write_f32(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return io_png_write(path, data, IO_PNG_F32, nx, ny, nc, IO_PNG_COMPRESSION_DEFAULT);
}

int io_png_encode_rows(io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc, io_png_compression compression,
                       io_png_row_source source, void *source_user, io_png_sink sink, void *sink_user) {
  if (sink == NULL || !writable_call(given(source), sample, nx, ny, nc, compression)) return -1;
  int source_failed;
  return io_png_encode_row_source(sample, nx, ny, nc, IO_PNG_PIECE_BYTES, compression, source, source_user, sink,
                                  sink_user, &source_failed);
}

int io_png_write_rows(const char *path, io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc,
                      io_png_compression compression, io_png_row_source source, void *user) {
  if (path == NULL || !writable_call(given(source), sample, nx, ny, nc, compression)) {
    errno = EINVAL;
    return -1;
  }
  io_png_output *out;
  int error = io_png_output_open(path, &out);
  if (error == 0) {
    int source_failed;
    if (io_png_encode_row_source(sample, nx, ny, nc, IO_PNG_PIECE_BYTES, compression, source, user,
                                 io_png_output_append, out, &source_failed) != 0) {
      /* The output never stops the encoder, so the source or a lack of memory did. */
      io_png_output_discard(out);
      error = source_failed ? ECANCELED : ENOMEM;
    } else {
      error = io_png_output_commit(out);
    }
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
