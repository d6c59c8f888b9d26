/* zlib's verdict on a stream, read from the stream's structure alone: what libpng's inflate would say of it
 * without inflating it. Internal to io_png, not installed. */
#ifndef PNG_ZLIB_VERDICT_H
#define PNG_ZLIB_VERDICT_H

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

#ifdef __cplusplus
}
#endif

#endif /* PNG_ZLIB_VERDICT_H */
