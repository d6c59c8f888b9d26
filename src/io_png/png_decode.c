/* libpng's decode: the header and its transforms, then the rows decoded and turned into planes on all threads,
 * unless the fast path takes the file. */
#include "png_decode.h"

#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "huge_pages.h"
#include "png_fast_read.h"
#include "png_planes.h"
#include "worker_threads.h"

/* Larger compressed text or profiles are dropped with a warning (png_stream.c says why). */
#define IO_PNG_CHUNK_MALLOC_MAX 8000000u

/* The decode runs in steps, each under a setjmp of its own, so that none of a step's locals changes between its
 * setjmp and a jump back to it. */

/* 1 when every entry of the image's palette is grey (red = green = blue); libpng gives indices beyond the
 * palette black, which is grey too. */
static int palette_is_grey(png_structp png, png_infop info) {
  png_colorp palette = NULL;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) == 0) return 1;
  for (int i = 0; i < entries; i++)
    if (palette[i].red != palette[i].green || palette[i].red != palette[i].blue) return 0;
  return 1;
}

/* The stored samples: 16-bit samples lose their low byte, 1-, 2- and 4-bit samples are unpacked keeping their
 * values. The colours: a palette becomes its entries' colours (and a tRNS chunk the alpha that is then
 * stripped), low-bit grey is stretched to 8 bits, 16-bit samples stay whole at full depth. Alpha is stripped
 * when asked. */
void io_png_plan_decode(png_structp png, png_infop info, decode_plan *plan) {
  plan->passes = 0;
  if (setjmp(png_jmpbuf(png))) return;
  png_read_info(png, info);
  const png_byte colour_type = png_get_color_type(png, info), bits = png_get_bit_depth(png, info);
  int strip_alpha = (plan->transforms & IO_PNG_READ_STRIP_ALPHA) != 0;
  if (plan->transforms & IO_PNG_READ_COLOURS) {
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
      plan->grey_planes = palette_is_grey(png, info);
    } else if (colour_type == PNG_COLOR_TYPE_GRAY && bits < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    /* Only a file's own alpha channel is kept: the one a palette's tRNS chunk brings is not. */
    strip_alpha = strip_alpha || (colour_type & PNG_COLOR_MASK_ALPHA) == 0;
  }
  if (!(plan->transforms & IO_PNG_READ_FULL_DEPTH)) png_set_strip_16(png);
  if (strip_alpha) png_set_strip_alpha(png);
  png_set_packing(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  plan->passes = passes;
}

/* An interlaced image: all passes into the rows, then the rows to the planes on all threads. */
static int read_interlaced(png_structp png, png_bytepp rows, const planes_out *p, int threads) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_image(png, rows);
  const long long height = (long long)p->h;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long y = 0; y < height; y++) io_png_rows_to_planes(p, rows, (size_t)y, (size_t)y + 1);
  return 1;
}

/* A non-interlaced image: one thread decodes the rows in order and hands every band of them to the others, which
 * convert it while the decode goes on; so the conversion hides behind libpng's own work. */
static int read_progressively(png_structp png, png_bytepp rows, size_t band, const planes_out *p, int threads) {
  volatile int ok = 1;
#pragma omp parallel num_threads(threads) if (threads > 1)
#pragma omp single
  {
    /* libpng jumps back within this thread and this block; bands handed out before convert rows that are
     * complete, into planes the caller then discards. */
    if (setjmp(png_jmpbuf(png)) == 0) {
      for (size_t y0 = 0; y0 < p->h; y0 += band) {
        const size_t y1 = p->h - y0 < band ? p->h : y0 + band;
        for (size_t y = y0; y < y1; y++) png_read_row(png, rows[y], NULL);
#pragma omp task firstprivate(y0, y1)
        io_png_rows_to_planes(p, rows, y0, y1);
      }
    } else {
      ok = 0;
    }
  }
  return ok;
}

/* The chunks after the image data, which libpng still checks. */
static int read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_end(png, info);
  return 1;
}

planes_out io_png_planes_of(png_structp png, png_infop info, const decode_plan *plan, io_png_held held) {
  const size_t channels = png_get_channels(png, info);
  return (planes_out){NULL,
                      png_get_image_width(png, info),
                      png_get_image_height(png, info),
                      plan->grey_planes ? 1 : channels,
                      0,
                      channels,
                      png_get_bit_depth(png, info) == 16 ? 2 : 1,
                      held,
                      1,
                      NULL,
                      8};
}

/* The image of a header read: its rows decoded into one block, then to planes. */
static void *read_image(png_structp png, png_infop info, const decode_plan *plan, io_png_held held,
                        io_png_decoders decoders, int *fast, size_t *nx, size_t *ny, size_t *nc) {
  planes_out p = io_png_planes_of(png, info, plan, held);
  const size_t row_bytes = png_get_rowbytes(png, info);
  size_t count, bytes, image_bytes, pointer_bytes;
  if (!io_png_mul_size(p.w, p.h, &p.plane) || !io_png_mul_size(p.plane, p.c, &count) ||
      !io_png_mul_size(count, io_png_held_size(held), &bytes) || !io_png_mul_size(row_bytes, p.h, &image_bytes) ||
      !io_png_mul_size(sizeof(png_bytep), p.h, &pointer_bytes))
    return NULL;
  p.buf = malloc(bytes);
  if (p.buf == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  tvsplit_advise_huge_pages(p.buf, bytes);
  png_stream *const s = png_get_io_ptr(png);
  const int took_fast = decoders == IO_PNG_DECODE_ANY && io_png_fast_read(s, png, info, plan, &p);
  if (fast != NULL) *fast = took_fast;
  if (took_fast) {
    *nx = p.w;
    *ny = p.h;
    *nc = p.c;
    return p.buf;
  }
  png_bytep const image = malloc(image_bytes);
  png_bytepp const rows = malloc(pointer_bytes);
  int ok = image != NULL && rows != NULL;
  if (ok) {
    tvsplit_advise_huge_pages(image, image_bytes);
    for (size_t y = 0; y < p.h; y++) rows[y] = image + y * row_bytes;
    /* A thread per 64 KiB of samples at most: waking one costs more than converting a few rows. */
    const size_t tasks = bytes / 65536 + 1, band = io_png_band_rows(row_bytes), bands = (p.h + band - 1) / band;
    if (plan->passes > 1) {
      ok = read_interlaced(png, rows, &p, tvsplit_threads_for(tasks < p.h ? tasks : p.h));
    } else {
      ok = read_progressively(png, rows, band, &p, tvsplit_threads_for(tasks < bands ? tasks : bands));
    }
    ok = ok && read_end(png, info);
  } else {
    errno = ENOMEM;
  }
  /* When libpng's own allocation failed, the ENOMEM that malloc set must survive the clean-up. */
  const int error = errno;
  free(rows);
  free(image);
  if (!ok) {
    free(p.buf);
    errno = error;
    return NULL;
  }
  *nx = p.w;
  *ny = p.h;
  *nc = p.c;
  return p.buf;
}

/* libpng's messages are not the caller's: io_png reports a failure through its result alone. The last one is
 * kept for the tests. An error still ends the step that met it, through the setjmp of that step. */
static _Thread_local char libpng_message[128];

static void keep_message(png_const_charp message) {
  snprintf(libpng_message, sizeof libpng_message, "%s", message != NULL ? message : "");
}

static void quiet_error(png_structp png, png_const_charp message) {
  keep_message(message);
  png_longjmp(png, 1);
}

static void quiet_warning(png_structp png, png_const_charp message) {
  (void)png;
  keep_message(message);
}

const char *io_png_take_libpng_message(void) {
  static _Thread_local char taken[sizeof libpng_message];
  memcpy(taken, libpng_message, sizeof taken);
  libpng_message[0] = '\0';
  return taken;
}

int io_png_new_read_struct(png_structp *png, png_infop *info) {
  /* This header's libpng is the one linked, so these fail only for want of memory. */
  *png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, quiet_error, quiet_warning);
  *info = *png != NULL ? png_create_info_struct(*png) : NULL;
  if (*info == NULL) {
    png_destroy_read_struct(png, NULL, NULL);
    errno = ENOMEM;
    return 0;
  }
  png_set_chunk_malloc_max(*png, IO_PNG_CHUNK_MALLOC_MAX);
  return 1;
}

void *io_png_decode(png_stream *s, unsigned transforms, io_png_held held, io_png_decoders decoders, int *fast,
                    size_t *nx, size_t *ny, size_t *nc) {
  if (fast != NULL) *fast = 0;
  png_structp png;
  png_infop info;
  if (!io_png_new_read_struct(&png, &info)) return NULL;
  s->next = 8;
  png_set_read_fn(png, s, io_png_read_held);
  png_set_sig_bytes(png, 8);
  decode_plan plan = {transforms, 0, 0};
  io_png_plan_decode(png, info, &plan);
  void *const buf = plan.passes > 0 ? read_image(png, info, &plan, held, decoders, fast, nx, ny, nc) : NULL;
  const int error = errno;
  png_destroy_read_struct(&png, &info, NULL);
  errno = error;
  return buf;
}
