/* Pieces of one deflate stream from libdeflate (png_deflate.h). libdeflate writes no block that is not final and
 * says nothing of where its blocks begin, so the final block of a piece is found by walking the piece's blocks
 * (png_deflate_walk.c). */
#include "png_deflate.h"

#include <libdeflate.h>
#include <string.h>

#include "png_deflate_walk.h"

size_t io_png_deflate_piece_bound(size_t size) {
  /* The empty stored block: up to one byte for its header and the padding, and its four bytes of lengths. */
  return libdeflate_deflate_compress_bound(NULL, size) + 5;
}

size_t io_png_deflate_piece(struct libdeflate_compressor *c, const unsigned char *in, size_t size, unsigned char *out,
                            size_t room, int last) {
  if (room < io_png_deflate_piece_bound(size)) return 0;
  const size_t deflated = libdeflate_deflate_compress(c, in, size, out, room);
  if (deflated == 0 || last) return deflated;
  size_t header, end;
  if (!io_png_find_final_block(out, deflated, &header, &end) || (end + 7) / 8 != deflated) return 0;
  out[header / 8] &= (unsigned char)~(1u << (header % 8));
  /* The empty stored block: three zero bits (not final, stored) from the end, zeros up to the byte boundary, then
   * a length of 0 and its complement. */
  const size_t aligned = (end + 3 + 7) / 8;
  if (end % 8 != 0) out[end / 8] &= (unsigned char)((1u << (end % 8)) - 1);
  memset(out + (end + 7) / 8, 0, aligned - (end + 7) / 8);
  static const unsigned char empty_lengths[4] = {0, 0, 0xff, 0xff};
  memcpy(out + aligned, empty_lengths, 4);
  return aligned + 4;
}
