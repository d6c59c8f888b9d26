/* PNG images a few rows at a time, for images too large to hold whole: a reader that hands out the rows of a file
 * as io_png_read decodes them, and writers that pull the rows of an image from a caller's source as the encoder
 * needs them, producing exactly the bytes of io_png_write and io_png_encode. Sample kinds, layouts, compressions,
 * sinks and the safe replacement of files are those of io_png.h and io_png_output.h.
 *
 * Rows here are interleaved, unlike the planes of the whole-image calls: sample (x, y, c) of a block of rows of nx
 * pixels of nc channels lies at index (y*nx + x)*nc + c, y counted from the block's first row.
 *
 * Memory: a non-interlaced file is decoded row by row by libpng, holding one row of the file at a time; an
 * interlaced one is decoded whole by io_png_read when the reader opens, and its rows handed out from there. The
 * writers hold a few pieces of the filtered stream per thread and a few rows of each Adam7 pass, never the whole
 * image or its filtered stream. They fetch the rows of each pass once (a row lies in up to four passes), in order;
 * DEFAULT first makes its sample pieces (io_png.h) from their own rows, with the row above each, and fetches those
 * again in their turn.
 */
#ifndef IO_PNG_ROWS_H
#define IO_PNG_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include "io_png.h"
#include "io_png_output.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A PNG file being read row by row. */
typedef struct io_png_row_reader io_png_row_reader;

/* Opens the PNG at path, a regular file (not "-", nor a FIFO or device: EINVAL), for reading in the given format,
 * which has the layout IO_PNG_STORED or IO_PNG_COLOURS (the other layouts give EINVAL). The file's chunks are
 * checked first as io_png_read checks them, without reading their data: a file that is no PNG, ends before its
 * IEND chunk or claims more rows than its image data can hold fails here, and so does one whose header or chunks
 * before the image data libpng refuses. On success nx, ny and nc receive the sizes that io_png_read gives for the
 * same format and file, and the reader is returned; on failure null, with errno EINVAL for a refused call, ENOMEM
 * when memory ran out, the system's errno for a file that cannot be opened. */
io_png_row_reader *io_png_row_reader_open(const char *path, io_png_format format, size_t *nx, size_t *ny, size_t *nc);

/* Reads the next rows (at most `rows`) into samples, room for rows*nx*nc samples of the format's kind, interleaved,
 * with the values io_png_read gives those rows; *read receives how many (fewer at the end, 0 when all were read).
 * The read that takes the last rows also checks the chunks after the image data. Returns 0, or -1 when the file
 * turned out broken (truncated, a bad CRC, a broken zlib stream: the files io_png_read refuses) or memory ran out
 * (errno ENOMEM); every read after a failure fails too. rows of 0 reads nothing and succeeds. */
int io_png_row_reader_read(io_png_row_reader *reader, size_t rows, void *samples, size_t *read);

/* Closes the file and releases the reader (null is allowed). */
void io_png_row_reader_close(io_png_row_reader *reader);

/* Supplies rows first_row, first_row + step, ... (each < end_row) of an image being encoded, into samples: for
 * each of those rows in turn, nx*nc samples of the encoding's kind, interleaved (floats are rounded as io_png_write
 * rounds them). The encoder asks for rows in the order of the Adam7 passes, a row several times when it lies in
 * several passes (and DEFAULT's first look at its sample pieces asks for some twice more): a source gives the same
 * samples for a row every time. Returns 0, or non-zero to abandon the encoding. */
typedef int (*io_png_row_source)(void *user, uint32_t first_row, uint32_t end_row, uint32_t step, void *samples);

/* The bytes io_png_encode produces for the image whose rows source supplies (nx by ny pixels of nc channels of the
 * kind `sample`, compressed as compression says), handed to sink in order. Returns 0 when the whole image went to
 * the sink; -1 for a call that io_png_encode refuses or a null source (nothing reaches the sink then), when memory
 * ran out, the source failed or the sink asked to stop, in which case part of the PNG may have reached the sink. */
int io_png_encode_rows(io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc, io_png_compression compression,
                       io_png_row_source source, void *source_user, io_png_sink sink, void *sink_user);

/* io_png_write of the image whose rows source supplies: the same file, replaced whole or not at all in the same
 * way. Returns 0, or -1 with errno saying why: EINVAL for a refused call (no file created), ECANCELED when the
 * source failed (the temporary file is removed, the target keeps its old bytes), or those of io_png_write. */
int io_png_write_rows(const char *path, io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc,
                      io_png_compression compression, io_png_row_source source, void *user);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_ROWS_H */
