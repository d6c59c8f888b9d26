/* The writers: a call is checked, then its planes are encoded (png_encode.c) into an output file that replaces
 * its target whole (file_replacement.c), or into a caller's sink. */
#include "file_replacement.h"
#include "io_png.h"
#include "io_png_output.h"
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

/* 1 when the writers accept the call: sizes that are not 0, at most 4 channels, a sample count that fits in
 * size_t, and sides within libpng's limits. */
static int writable_call(const void *data, size_t nx, size_t ny, size_t nc) {
  size_t plane, count;
  return data != NULL && nx != 0 && ny != 0 && nc != 0 && nc <= 4 && io_png_mul_size(nx, ny, &plane) &&
         io_png_mul_size(plane, nc, &count) && fits_libpng_size_limits(nx, ny);
}

/* Encode the planes of an accepted call as a PNG into sink; 0, or -1 when memory or the sink failed. */
static int encode_planes(const void *data, size_t nx, size_t ny, size_t nc, io_png_sample type,
                         io_png_compression compression, io_png_sink sink, void *user) {
  return io_png_encode_planes(data, type, nx, ny, nc, IO_PNG_PIECE_BYTES, compression, sink, user);
}

/* Encodes an accepted call into out, which stays open for its commit; on failure discards it and returns an
 * errno value. */
static int encode_output(io_png_output *out, const void *data, size_t nx, size_t ny, size_t nc, io_png_sample type,
                         io_png_compression compression) {
  if (!writable_call(data, nx, ny, nc)) {
    io_png_output_discard(out);
    return EINVAL;
  }
  if (encode_planes(data, nx, ny, nc, type, compression, io_png_output_append, out) != 0) {
    /* The output never stops the encoder, so only a lack of memory can have. */
    io_png_output_discard(out);
    return ENOMEM;
  }
  return 0;
}

/* Write a planar buffer to path: encode into a new output and commit it, or discard it on any failure; 0, or -1
 * with errno saying why. */
static int write_planes(const char *path, const void *data, size_t nx, size_t ny, size_t nc, io_png_sample type) {
  /* A refused call creates no file, not even a temporary one. */
  if (path == NULL || !writable_call(data, nx, ny, nc)) {
    errno = EINVAL;
    return -1;
  }
  io_png_output *out;
  int error = io_png_output_open(path, &out);
  if (error == 0) error = encode_output(out, data, nx, ny, nc, type, IO_PNG_COMPRESSION_DEFAULT);
  if (error == 0) error = io_png_output_commit(out);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int io_png_write_u8(const char *path, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return write_planes(path, data, nx, ny, nc, IO_PNG_U8);
}

int io_png_write_f32(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return write_planes(path, data, nx, ny, nc, IO_PNG_F32);
}

int io_png_write_u16(const char *path, const uint16_t *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return write_planes(path, data, nx, ny, nc, IO_PNG_U16);
}

int io_png_write_f32_16(const char *path, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return write_planes(path, data, nx, ny, nc, IO_PNG_F32_16);
}

int io_png_encode_u8(const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc, io_png_sink sink, void *user) {
  if (sink == NULL || !writable_call(data, nx, ny, nc)) return -1;
  return encode_planes(data, nx, ny, nc, IO_PNG_U8, IO_PNG_COMPRESSION_DEFAULT, sink, user);
}

int io_png_output_encode_f32(io_png_output *out, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return io_png_output_encode(out, data, nx, ny, nc, 8, IO_PNG_COMPRESSION_DEFAULT);
}

int io_png_encode_u16(const uint16_t *data, uint32_t nx, uint32_t ny, uint8_t nc, io_png_sink sink, void *user) {
  if (sink == NULL || !writable_call(data, nx, ny, nc)) return -1;
  return encode_planes(data, nx, ny, nc, IO_PNG_U16, IO_PNG_COMPRESSION_DEFAULT, sink, user);
}

int io_png_output_encode_f32_16(io_png_output *out, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return io_png_output_encode(out, data, nx, ny, nc, 16, IO_PNG_COMPRESSION_DEFAULT);
}

/* Encodes into out as the depth and compression say, type being the samples' at depth 8 or at 16; refuses (and
 * discards out) another depth or compression. */
static int encode_output_as(io_png_output *out, const void *data, uint32_t nx, uint32_t ny, uint8_t nc, unsigned depth,
                            io_png_compression compression, io_png_sample type8, io_png_sample type16) {
  if (out == NULL) return EINVAL;
  if ((depth != 8 && depth != 16) ||
      (compression != IO_PNG_COMPRESSION_DEFAULT && compression != IO_PNG_COMPRESSION_FAST &&
       compression != IO_PNG_COMPRESSION_SMALL)) {
    io_png_output_discard(out);
    return EINVAL;
  }
  return encode_output(out, data, nx, ny, nc, depth == 16 ? type16 : type8, compression);
}

int io_png_output_encode(io_png_output *out, const float *data, uint32_t nx, uint32_t ny, uint8_t nc, unsigned depth,
                         io_png_compression compression) {
  return encode_output_as(out, data, nx, ny, nc, depth, compression, IO_PNG_F32, IO_PNG_F32_16);
}

int io_png_output_encode_stored(io_png_output *out, const void *data, uint32_t nx, uint32_t ny, uint8_t nc,
                                unsigned depth, io_png_compression compression) {
  return encode_output_as(out, data, nx, ny, nc, depth, compression, IO_PNG_U8, IO_PNG_U16);
}
