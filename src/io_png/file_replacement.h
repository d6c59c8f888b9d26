/* Output files of io_png, not installed. A write never destroys a file: a regular file (or a name that does not
 * exist yet) is written to a new temporary file in its directory, flushed to disk and only then renamed over the
 * target, so the target holds either its old bytes or the complete new file. Standard output ("-"), devices,
 * FIFOs and sockets cannot be replaced and are written directly, as the bytes arrive.
 *
 * Used by io_png's own writers and by tvsplit, which opens both of its outputs before the long part of its run
 * and removes the temporary files from its signal handlers. */
#ifndef IO_PNG_FILE_REPLACEMENT_H
#define IO_PNG_FILE_REPLACEMENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct io_png_output io_png_output;

/* Prepares a write to path. A symbolic link is followed: the file it names is replaced and the link stays. A new
 * file gets the mode an ordinary create gives (0666 less the umask); a replaced file keeps its mode. A direct
 * output is only checked here and opened at the first byte, so a FIFO's reader is not needed before then.
 * Returns 0 and sets *out, or returns an errno value and creates nothing: ENOENT or ENOTDIR for a missing
 * directory, EACCES for a file or directory the caller may not write, EISDIR for a directory, ELOOP, ... */
int io_png_output_open(const char *path, io_png_output **out);

/* The path of the temporary file while it may exist, for a signal handler to unlink; null for a direct output.
 * The text stays valid and unchanged until io_png_output_commit or io_png_output_discard releases out. */
const char *io_png_output_temporary(const io_png_output *out);

/* An io_png_sink: writes the next size bytes. Always returns 0: a failure is kept for the commit to report, and
 * later bytes are dropped. */
int io_png_output_append(void *out, const unsigned char *bytes, size_t size);

/* Ends the write and releases out. A replacement is flushed to disk and renamed over its target; a direct
 * output is flushed (and closed unless it is standard output). Returns 0, or an errno value after any failure,
 * in which case the temporary file is removed and the target keeps its old bytes. */
int io_png_output_commit(io_png_output *out);

/* Abandons the write and releases out: the temporary file is removed, the target is untouched. Bytes that
 * already went to a direct output stay there. */
void io_png_output_discard(io_png_output *out);

/* Encodes nc planes of 8-bit samples (as io_png_write_u8 takes them) into out and commits it; on any failure
 * discards it instead. Always releases out. Returns 0, or an errno value: EINVAL for a call io_png_write_u8
 * refuses, ENOMEM when the encoder ran out of memory, or the failure of a write, flush or rename. */
int io_png_output_write_u8(io_png_output *out, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc);

/* As io_png_output_write_u8, for float samples rounded and clamped as io_png_write_f32 does. */
int io_png_output_write_f32(io_png_output *out, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

/* The first half of io_png_output_write_f32: encodes into out, which stays open for io_png_output_commit (or
 * io_png_output_discard), so that the commit can wait for the disk beside other work. Returns 0, or an errno
 * value as there after discarding out; a failed write of the bytes is reported by the commit. */
int io_png_output_encode_f32(io_png_output *out, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

#ifdef __cplusplus
}
#endif

#endif /* IO_PNG_FILE_REPLACEMENT_H */
