/* The readers' entry points: a format checked and turned into the decode's transforms, the file held in memory
 * (png_stream.c), decoded (png_decode.c) and laid out (png_layout.c); and the module's version tag. */
#include "png_read.h"

#include <errno.h>
#include <stdlib.h>

#include "png_layout.h"
#include "png_stream.h"

static const char io_png_tag[] = "using io_png 0.20110608";

const char *io_png_info(void) { return io_png_tag; }

/* Needs a non-null kind, whose bits are read before the layout is looked at. A result of 0 can be
   valid (IO_PNG_STORED at 8 bits without flags), so callers have to test *known, not the result. */
unsigned io_png_transforms_of(io_png_format format, const io_png_sample_kind *kind, int *known) {
  *known = (format.flags & ~IO_PNG_DROP_ALPHA) == 0;
  const unsigned drop_alpha = format.flags & IO_PNG_DROP_ALPHA ? IO_PNG_READ_STRIP_ALPHA : 0;
  const unsigned full_depth = kind->bits == 16 ? IO_PNG_READ_FULL_DEPTH : 0;
  switch (format.layout) {
    case IO_PNG_STORED:
      return drop_alpha | full_depth;
    case IO_PNG_COLOURS:
      return IO_PNG_READ_COLOURS | drop_alpha | full_depth;
    case IO_PNG_RGB:
    case IO_PNG_GRAY:
      /* Alpha goes whether or not the flag asks for it: the steps in png_layout.c take 1 or 3
         planes only. */
      return IO_PNG_READ_STRIP_ALPHA | full_depth;
  }
  *known = 0;
  return 0;
}

void *io_png_read_using(const char *path, io_png_format format, io_png_decoders decoders, int *fast, size_t *nx,
                        size_t *ny, size_t *nc) {
  /* Cleared ahead of the argument checks, so that it also reads 0 after EINVAL. */
  if (fast != NULL) *fast = 0;
  const io_png_sample_kind *const kind = io_png_kind(format.sample);
  int known = 0;
  /* An unknown sample kind leaves known at 0 and so fails the check below. */
  const unsigned transforms = kind != NULL ? io_png_transforms_of(format, kind, &known) : 0;
  if (!known || path == NULL || nx == NULL || ny == NULL || nc == NULL) {
    errno = EINVAL;
    return NULL;
  }
  png_stream s = {NULL, 0, 0, 0, 0};
  size_t planes = 0;
  void *buf =
      io_png_hold_file(path, &s) ? io_png_decode(&s, transforms, kind->held, decoders, fast, nx, ny, &planes) : NULL;
  /* Due on failure too: io_png_hold_file leaves the caller to free what had arrived before an
     error. */
  free(s.data);
  if (buf == NULL) return NULL;
  switch (format.layout) {
    case IO_PNG_RGB:
      /* On failure the old buffer is already freed and null comes back, so overwriting buf leaks
         nothing. */
      buf = io_png_widen_to_rgb(buf, *nx, *ny, planes, kind->held);
      planes = 3;
      break;
    case IO_PNG_GRAY:
      buf = io_png_reduce_to_grey(buf, *nx, *ny, planes, kind->held);
      planes = 1;
      break;
    default:
      break;
  }
  /* *nc is written only on success, with the count after the layout step: a grey file read as
     IO_PNG_RGB gives 3. */
  if (buf != NULL) *nc = planes;
  return buf;
}

void *io_png_read(const char *path, io_png_format format, size_t *nx, size_t *ny, size_t *nc) {
  return io_png_read_using(path, format, IO_PNG_DECODE_ANY, NULL, nx, ny, nc);
}

unsigned char *io_png_read_u8(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  return io_png_read(path, (io_png_format){IO_PNG_U8, IO_PNG_STORED, 0}, nx, ny, nc);
}

float *io_png_read_f32(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  /* IO_PNG_F32 is an 8-bit kind, so full depth is not requested; IO_PNG_F32_16 does that. */
  return io_png_read(path, (io_png_format){IO_PNG_F32, IO_PNG_STORED, 0}, nx, ny, nc);
}

/* A reader of a fixed layout, which leaves the caller without nc. */
static void *read_layout(const char *path, io_png_sample sample, io_png_layout layout, size_t *nx, size_t *ny) {
  /* A null nc would be refused with EINVAL; the count is dropped because the layout fixes it. */
  size_t nc;
  return io_png_read(path, (io_png_format){sample, layout, 0}, nx, ny, &nc);
}

unsigned char *io_png_read_u8_rgb(const char *path, size_t *nx, size_t *ny) {
  return read_layout(path, IO_PNG_U8, IO_PNG_RGB, nx, ny);
}

float *io_png_read_f32_rgb(const char *path, size_t *nx, size_t *ny) {
  return read_layout(path, IO_PNG_F32, IO_PNG_RGB, nx, ny);
}

unsigned char *io_png_read_u8_gray(const char *path, size_t *nx, size_t *ny) {
  return read_layout(path, IO_PNG_U8, IO_PNG_GRAY, nx, ny);
}

/* The weighted sum keeps its fraction here, where io_png_read_u8_gray truncates it. */
float *io_png_read_f32_gray(const char *path, size_t *nx, size_t *ny) {
  return read_layout(path, IO_PNG_F32, IO_PNG_GRAY, nx, ny);
}
