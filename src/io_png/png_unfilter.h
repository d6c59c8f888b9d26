/* Undoing the PNG row filters. Internal to io_png, not installed. */
#ifndef PNG_UNFILTER_H
#define PNG_UNFILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes past the end of a row (or of the row before it) that io_png_unfilter_row may read, never write. */
#define IO_PNG_UNFILTER_SLACK 16

/* 1 where the compiler targets SSE2 and the filters run on its registers, 0 where only the portable path is built
 * (or where the build asks for it with -DIO_PNG_UNFILTER_SSE2=0, to try that path on this machine). */
#ifndef IO_PNG_UNFILTER_SSE2
#if defined(__SSE2__)
#define IO_PNG_UNFILTER_SSE2 1
#else
#define IO_PNG_UNFILTER_SSE2 0
#endif
#endif

/* The same for NEON (64-bit ARM, and 32-bit ARM built for it), where SSE2 is not used: -DIO_PNG_UNFILTER_NEON=0
 * builds the portable path alone. */
#ifndef IO_PNG_UNFILTER_NEON
#if defined(__ARM_NEON) && !IO_PNG_UNFILTER_SSE2
#define IO_PNG_UNFILTER_NEON 1
#else
#define IO_PNG_UNFILTER_NEON 0
#endif
#endif

/* 1 where one of the vector paths above is built. */
#define IO_PNG_UNFILTER_VECTOR (IO_PNG_UNFILTER_SSE2 || IO_PNG_UNFILTER_NEON)

/* Undo filter type `filter` (0 none, 1 Sub, 2 Up, 3 Average, 4 Paeth) on the len bytes of row, given the
 * unfiltered previous row (all zeros for a first row), for pixels of bpp bytes, 1 to 8, len a multiple of it.
 * Both rows need IO_PNG_UNFILTER_SLACK readable bytes behind them. */
void io_png_unfilter_row(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len, size_t bpp);

/* The same for the bytes [from, len) of row alone, those before them already undone (from a multiple of bpp): the
 * bytes io_png_unfilter_row gives the whole row. Reads only the pixel before from and the bytes from it on, in
 * row and in prev (with the slack after len). */
void io_png_unfilter_span(unsigned filter, unsigned char *row, const unsigned char *prev, size_t from, size_t len,
                          size_t bpp);

/* Two rows of len bytes that both have filter type 4 (Paeth), row1 the one after row0 (not overlapping it):
 * the same bytes as io_png_unfilter_row on row0, then on row1, in about the time of one. */
void io_png_unfilter_paeth_rows(unsigned char *row0, unsigned char *row1, const unsigned char *prev, size_t len,
                                size_t bpp);

/* The paths behind the calls above, for the tests that hold one to the other: the portable one, always built,
 * and the vector one where an instruction set's is built (SSE2 or NEON). */
void io_png_unfilter_row_portable(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len,
                                  size_t bpp);
void io_png_unfilter_span_portable(unsigned filter, unsigned char *row, const unsigned char *prev, size_t from,
                                   size_t len, size_t bpp);
void io_png_unfilter_paeth_rows_portable(unsigned char *row0, unsigned char *row1, const unsigned char *prev,
                                         size_t len, size_t bpp);
#if IO_PNG_UNFILTER_VECTOR
void io_png_unfilter_row_vector(unsigned filter, unsigned char *row, const unsigned char *prev, size_t len, size_t bpp);
void io_png_unfilter_span_vector(unsigned filter, unsigned char *row, const unsigned char *prev, size_t from,
                                 size_t len, size_t bpp);
void io_png_unfilter_paeth_rows_vector(unsigned char *row0, unsigned char *row1, const unsigned char *prev, size_t len,
                                       size_t bpp);
#endif

#ifdef __cplusplus
}
#endif

#endif /* PNG_UNFILTER_H */
