/* The row reader: libpng decodes a plain file row by row from the file itself, each row converted by the
 * readers' own row conversion (png_planes.c) into interleaved samples; an interlaced file, whose first rows need
 * its last pass, is read whole by io_png_read and handed out from its planes. */
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "io_png_rows.h"
#include "png_decode.h"
#include "png_planes.h"
#include "png_read.h"
#include "png_stream.h"

struct io_png_row_reader {
  FILE *fp;
  png_structp png;
  png_infop info;
  planes_out p; /* one row's conversion; buf is set for each read */
  png_bytep row;
  void *whole; /* an interlaced image's planes, or null */
  size_t nx, ny, nc, next, sample_size;
  int failed;
};

void io_png_row_reader_close(io_png_row_reader *r) {
  if (r == NULL) return;
  if (r->png != NULL) png_destroy_read_struct(&r->png, &r->info, NULL);
  if (r->fp != NULL) fclose(r->fp);
  free(r->row);
  free(r->whole);
  free(r);
}

/* The whole image of an interlaced file, as io_png_read decodes it. */
static int read_whole(io_png_row_reader *r, const char *path, io_png_format format) {
  png_destroy_read_struct(&r->png, &r->info, NULL);
  fclose(r->fp);
  r->fp = NULL;
  r->whole = io_png_read(path, format, &r->nx, &r->ny, &r->nc);
  return r->whole != NULL;
}

/* The chunks of the file checked as io_png_read checks them, before libpng sees any: so a claimed length beyond
 * the file's end costs nothing. Then back to the file's start. */
static int check_chunks(FILE *fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return 0;
  }
  png_stream s = {NULL, 0, 0, 0, 0};
  const int sound = io_png_check_file(fp, (uint64_t)st.st_size, &s);
  free(s.data);
  return sound && fseeko(fp, 0, SEEK_SET) == 0;
}

/* The header of the file, planned as io_png_decode plans it; 0 after an error. */
static int plan(io_png_row_reader *r, decode_plan *plan) {
  if (!check_chunks(r->fp) || !io_png_new_read_struct(&r->png, &r->info)) return 0;
  png_init_io(r->png, r->fp);
  io_png_plan_decode(r->png, r->info, plan);
  return plan->passes > 0;
}

/* The row buffer and its conversion for a plain file. */
static int prepare_rows(io_png_row_reader *r, const decode_plan *plan, io_png_held held) {
  r->p = io_png_planes_of(r->png, r->info, plan, held);
  r->p.plane = 1; /* channel k of a pixel is the sample after channel k - 1: interleaved */
  r->nx = r->p.w;
  r->ny = r->p.h;
  r->nc = r->p.c;
  r->row = malloc(png_get_rowbytes(r->png, r->info));
  if (r->row == NULL) errno = ENOMEM;
  return r->row != NULL;
}

io_png_row_reader *io_png_row_reader_open(const char *path, io_png_format format, size_t *nx, size_t *ny, size_t *nc) {
  const io_png_sample_kind *const kind = io_png_kind(format.sample);
  int known = 0;
  const unsigned transforms = kind != NULL ? io_png_transforms_of(format, kind, &known) : 0;
  if (!known || (format.layout != IO_PNG_STORED && format.layout != IO_PNG_COLOURS) || path == NULL ||
      strcmp(path, "-") == 0 || nx == NULL || ny == NULL || nc == NULL) {
    errno = EINVAL;
    return NULL;
  }
  io_png_row_reader *const r = calloc(1, sizeof *r);
  if (r == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  r->sample_size = kind->size;
  r->fp = fopen(path, "rb");
  decode_plan planned = {transforms, 0, 0};
  int ok = r->fp != NULL && plan(r, &planned);
  if (ok) ok = planned.passes > 1 ? read_whole(r, path, format) : prepare_rows(r, &planned, kind->held);
  if (!ok) {
    const int error = errno;
    io_png_row_reader_close(r);
    errno = error;
    return NULL;
  }
  *nx = r->nx;
  *ny = r->ny;
  *nc = r->nc;
  return r;
}

/* Rows of an interlaced image's planes, interleaved. */
static void copy_rows(const io_png_row_reader *r, size_t n, unsigned char *out) {
  const size_t size = r->sample_size, plane = r->nx * r->ny * size;
  const unsigned char *const in = (const unsigned char *)r->whole + r->next * r->nx * size;
  for (size_t i = 0; i < n * r->nx; i++)
    for (size_t k = 0; k < r->nc; k++) memcpy(out + (i * r->nc + k) * size, in + k * plane + i * size, size);
}

/* n rows decoded and converted into out; 0 when libpng met an error. */
static int decode_rows(io_png_row_reader *r, size_t n, void *out) {
  if (setjmp(png_jmpbuf(r->png))) return 0;
  planes_out p = r->p;
  p.buf = out;
  for (size_t i = 0; i < n; i++) {
    png_read_row(r->png, r->row, NULL);
    io_png_row_to_planes(&p, r->row, r->nx, i * r->nx * r->nc, r->nc);
  }
  return 1;
}

/* The chunks after the image data, which libpng still checks. */
static int read_end(io_png_row_reader *r) {
  if (setjmp(png_jmpbuf(r->png))) return 0;
  png_read_end(r->png, r->info);
  return 1;
}

int io_png_row_reader_read(io_png_row_reader *r, size_t rows, void *samples, size_t *read) {
  if (r == NULL || read == NULL || (rows > 0 && samples == NULL)) {
    errno = EINVAL;
    return -1;
  }
  *read = 0;
  if (r->failed) return -1;
  const size_t n = rows < r->ny - r->next ? rows : r->ny - r->next;
  if (n == 0) return 0;
  if (r->whole != NULL) {
    copy_rows(r, n, samples);
  } else if (!decode_rows(r, n, samples) || (r->next + n == r->ny && !read_end(r))) {
    r->failed = 1;
    return -1;
  }
  r->next += n;
  *read = n;
  return 0;
}
