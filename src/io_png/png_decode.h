/* libpng's decode of a held PNG into planes, the fast path (png_fast_read.c) taking the files it can. Internal
 * to io_png, not installed. */
#ifndef PNG_DECODE_H
#define PNG_DECODE_H

#include <stddef.h>

#include <png.h>

#include "png_planes.h"
#include "png_samples.h"
#include "png_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a reader makes of the stored samples. */
#define IO_PNG_READ_STRIP_ALPHA 1u /* no alpha plane */
#define IO_PNG_READ_COLOURS 2u     /* the colours of IO_PNG_COLOURS instead of the stored samples */
#define IO_PNG_READ_FULL_DEPTH 4u  /* 16-bit samples kept whole */

/* Which decoders a read may use: the fast path where it takes the file (libpng elsewhere), or libpng alone. */
typedef enum { IO_PNG_DECODE_ANY, IO_PNG_DECODE_LIBPNG } io_png_decoders;

/* What a reader asks of the decode (IO_PNG_READ_* above), and what the header then says. */
typedef struct {
  unsigned transforms;
  int passes;      /* interlace passes, 0 after an error */
  int grey_planes; /* a grey palette: the red plane alone stands for all three */
} decode_plan;

/* Decodes the PNG held in s into planes of one sample per channel, held as `held`, transformed as the
 * IO_PNG_READ_ flags say: without IO_PNG_READ_FULL_DEPTH, 16-bit samples lose their low byte; without
 * IO_PNG_READ_COLOURS, 1-, 2- and 4-bit samples keep their values and a palette image gives its indices. 16-bit
 * buffers take 8-bit samples times 257, float ones 16-bit samples as v / 257. Returns a malloc buffer and sets nx,
 * ny and nc, or returns null (errno ENOMEM when memory ran out). *fast, when fast is not null, receives 1 when the
 * fast path decoded the file and 0 otherwise. */
void *io_png_decode(png_stream *s, unsigned transforms, io_png_held held, io_png_decoders decoders, int *fast,
                    size_t *nx, size_t *ny, size_t *nc);

/* The steps of io_png_decode, for the row reader (png_read_rows.c), which decodes from a file. */

/* A libpng read structure and its info that keep libpng's messages to themselves and jump back to the setjmp of
 * the step that failed, with io_png's chunk allocation limit; 0 (errno ENOMEM) when memory ran out. */
int io_png_new_read_struct(png_structp *png, png_infop *info);

/* Reads the header and the chunks up to the image data and sets the transforms plan->transforms asks for; sets
 * plan->passes (and plan->grey_planes), 0 after an error. */
void io_png_plan_decode(png_structp png, png_infop info, decode_plan *plan);

/* The planes (no buffer yet: buf and plane are the caller's) that the rows of a planned decode convert to. */
planes_out io_png_planes_of(png_structp png, png_infop info, const decode_plan *plan, io_png_held held);

/* For tests: the last message libpng gave this thread (an error or a warning), which io_png keeps to itself, and
 * forgets it; "" when libpng has said nothing since the last call. */
const char *io_png_take_libpng_message(void);

#ifdef __cplusplus
}
#endif

#endif /* PNG_DECODE_H */
