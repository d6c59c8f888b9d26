/* Pieces of one deflate stream, each deflated on its own by libdeflate, for the encoder to deflate on many
 * threads. libdeflate ends every stream with a final block; a piece that others follow has that block's final flag
 * cleared and an empty stored block appended (as a sync flush would end it), so that it ends on a byte boundary and
 * the pieces simply follow one another. Internal to io_png, not installed. */
#ifndef PNG_DEFLATE_H
#define PNG_DEFLATE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libdeflate_compressor;

/* Bytes of room that io_png_deflate_piece needs for a piece of size bytes from any compressor. */
size_t io_png_deflate_piece_bound(size_t size);

/* Raw deflate of size bytes (not 0) of in into out, room bytes, with compressor c: a whole stream when last, else
 * blocks that end on a byte boundary, none of them final. Returns the bytes written, or 0 when room did not suffice
 * (or libdeflate's output did not parse as deflate, which would be a fault of this module). */
size_t io_png_deflate_piece(struct libdeflate_compressor *c, const unsigned char *in, size_t size, unsigned char *out,
                            size_t room, int last);

#ifdef __cplusplus
}
#endif

#endif /* PNG_DEFLATE_H */
