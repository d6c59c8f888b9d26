/* The steps of io_png's writers, for a program that needs more than a file written in one call: an output
 * file opened before its image exists and replaced once the image is complete, a PNG's bytes handed to any
 * destination, and the samples that the writers store for floats. Buffers, channel counts and the bytes of
 * a file are those of io_png.h; so are the refused calls.
 *
 * Threads: as in io_png.h, the encoding and the rounding run on as many threads as OpenMP is set to use, and
 * give the same bytes at every thread count.
 */
#ifndef IO_PNG_OUTPUT_H
#define IO_PNG_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include "io_png.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The samples io_png_write stores for count float samples (IO_PNG_F32 or IO_PNG_F32_16) as samples of kind
 * `sample`: IO_PNG_U8 receives the bytes of IO_PNG_F32 (each rounded to the nearest whole number, halves up, in
 * double precision, and clamped to 0..255), IO_PNG_U16 the 16-bit samples of IO_PNG_F32_16 (each v taken times 257,
 * exactly in double, rounded to the nearest whole number, halves up, and clamped to 0..65535); NaN gives 0. out
 * receives count samples and must not overlap samples. Returns 0, or -1 with errno EINVAL for another kind, or
 * for a null buffer when count is not 0 (out is then untouched). */
int io_png_quantise(const float *samples, size_t count, io_png_sample sample, void *out);

/* Receives the next size bytes of an encoded PNG; returns 0, or non-zero to abandon the encoding. */
typedef int (*io_png_sink)(void *user, const unsigned char *bytes, size_t size);

/* Encodes nc planes of samples of the given kind into exactly the bytes io_png_write writes with the same
 * arguments, handing them to sink in order instead of writing a file. Returns 0 when the whole image went to the
 * sink, -1 for a call that io_png_write refuses or a null sink (nothing reaches the sink then), when memory ran out
 * or when the sink failed. */
int io_png_encode(const void *data, io_png_sample sample, uint32_t nx, uint32_t ny, uint8_t nc,
                  io_png_compression compression, io_png_sink sink, void *user);

/* An output file from its opening to its commit or discard. A regular file (or a name that does not exist
 * yet) is written to a new temporary file in its directory, ".<name>.<pid>-<n>.tmp", flushed to disk and only
 * then renamed over the target, so the target holds either its old bytes or the complete new file. Standard
 * output ("-"), devices, FIFOs and sockets cannot be replaced and are written directly, as the bytes arrive. */
typedef struct io_png_output io_png_output;

/* Prepares a write to path. A symbolic link is followed: the file it names is replaced and the link stays (in a
 * sticky, world-writable directory such as /tmp, only a link of the caller or of the directory's owner; another
 * is refused with EACCES). A new
 * file gets the mode an ordinary create gives (0666 less the umask); a replaced file keeps its mode (and its
 * owner where the caller may set it). A direct output is only checked here and opened at the first byte, so a
 * FIFO's reader is not needed before then. Returns 0 and sets *out, or returns an errno value and creates
 * nothing: EINVAL for a null argument, ENOENT or ENOTDIR for a missing directory, EACCES for a file or directory
 * the caller may not write, EISDIR for a directory, ELOOP, ... */
int io_png_output_open(const char *path, io_png_output **out);

/* The path of the temporary file while it may exist, for a signal handler to unlink; null for a direct output.
 * The text stays valid and unchanged until io_png_output_commit or io_png_output_discard releases out. */
const char *io_png_output_temporary(const io_png_output *out);

/* Encodes nc planes of samples of the given kind, as io_png_write does with the same arguments, into out, which
 * stays open for io_png_output_commit (or io_png_output_discard): the commit, mostly a wait for the disk, can then
 * run beside other work. Returns 0, or an errno value after discarding out: EINVAL for a call io_png_write
 * refuses, ENOMEM when the encoder ran out of memory. A failed write of the bytes is reported by the commit. */
int io_png_output_encode(io_png_output *out, const void *data, io_png_sample sample, uint32_t nx, uint32_t ny,
                         uint8_t nc, io_png_compression compression);

/* Ends the write and releases out. A replacement is flushed to disk and renamed over its target; a direct
 * output is flushed (and closed unless it is standard output). Returns 0, or an errno value after any failure,
 * in which case the temporary file is removed and the target keeps its old bytes. */
int io_png_output_commit(io_png_output *out);

/* Abandons the write and releases out: the temporary file is removed, the target is untouched. Bytes that
 * already went to a direct output stay there. */
void io_png_output_discard(io_png_output *out);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_OUTPUT_H */
