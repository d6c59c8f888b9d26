/* A walk over the blocks of a deflate stream, reading its structure alone (block headers, codes, symbols,
 * distances, the bytes they inflate to) without inflating it: zlib's verdict on the read's stream, and the final
 * block of a stream of libdeflate's for the encoder. Internal to io_png, not installed. */
#ifndef PNG_DEFLATE_WALK_H
#define PNG_DEFLATE_WALK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when zlib, run as libpng runs it (with the window that the stream's header declares), takes the zlib stream
 * in[0, size): every block and code well formed as zlib wants them, exactly out_size bytes inflated, the stream
 * ending at its last byte after a check value. 0 when zlib refuses it, and also where its verdict would hang on
 * how the output is handed to it (a back-reference further than the declared window) or on the check value,
 * which is not computed here: a caller that takes the stream must have inflated it and checked that value. */
int io_png_zlib_takes(const unsigned char *in, size_t size, size_t out_size);

/* Finds the final block of the raw deflate stream in the size bytes at in: *header receives the bit offset of its
 * header, *end the bit offset just after it (bits count from the least significant bit of in[0]). Returns 1, or 0
 * when the bytes hold no complete deflate stream that zlib would take (a block ending past them, an invalid
 * header or code, a back-reference before the first byte or beyond 32 KiB); the offsets are then untouched. */
int io_png_find_final_block(const unsigned char *in, size_t size, size_t *header, size_t *end);

#ifdef __cplusplus
}
#endif

#endif /* PNG_DEFLATE_WALK_H */
