/* The PNG signature and header chunk, read from bytes in memory. */
#include "io_png_header.h"

#include <string.h>
#include <zlib.h>

/* The start of a PNG is judged from whatever prefix the caller has: io_png_read_header matches the
   signature, then the start of IHDR, then decodes the fields and has header_is_valid check them.
   Bytes at hand are compared before a prefix is called short, so a wrong one is refused early. No
   state is kept between calls. */
static const unsigned char signature_bytes[IO_PNG_SIGNATURE_BYTES] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
/* The data follows 8 signature, 4 length and 4 type bytes, hence 16; the CRC sits at 16 + 13 = 29. */
enum { IHDR_LENGTH = 13, IHDR_DATA = 16, IHDR_CRC = IHDR_DATA + IHDR_LENGTH };

static uint32_t be32(const unsigned char *p) {
  /* Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow int. */
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Whether PNG allows samples of this depth for this colour type. */
static int depth_fits_colour_type(int depth, int colour_type) {
  switch (colour_type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return 0;
  }
}

static int header_is_valid(const unsigned char *bytes, const io_png_header *header) {
  const uint32_t max_side = 0x7fffffffu;
  const unsigned char *data = bytes + IHDR_DATA;
  /* A chunk's CRC covers its type and data but not its length, so it starts at byte 12 and spans
     17 bytes. */
  const uLong crc = crc32(0L, bytes + 12, 4 + IHDR_LENGTH);
  return header->width >= 1 && header->width <= max_side && header->height >= 1 && header->height <= max_side &&
         depth_fits_colour_type(header->bit_depth, header->colour_type) && data[10] == 0 && data[11] == 0 &&
         header->interlace <= 1 && crc == be32(bytes + IHDR_CRC);
}

io_png_header_status io_png_read_header(const unsigned char *bytes, size_t size, io_png_header *header) {
  static const io_png_header none = {0, 0, 0, 0, 0};
  *header = none;
  if (size == 0) return IO_PNG_HEADER_SHORT;
  const size_t signature = size < sizeof signature_bytes ? size : sizeof signature_bytes;
  if (memcmp(bytes, signature_bytes, signature) != 0) return IO_PNG_HEADER_NOT_PNG;
  if (size < sizeof signature_bytes) return IO_PNG_HEADER_SHORT;
  /* The chunk's length and type, as far as they are there: a prefix of a 13-byte IHDR is still short. */
  static const unsigned char ihdr_start[8] = {0, 0, 0, IHDR_LENGTH, 'I', 'H', 'D', 'R'};
  /* With 12 bytes, min(4, 8) = 4: only the length field is compared. */
  const size_t start =
      size - sizeof signature_bytes < sizeof ihdr_start ? size - sizeof signature_bytes : sizeof ihdr_start;
  if (memcmp(bytes + sizeof signature_bytes, ihdr_start, start) != 0) return IO_PNG_HEADER_NO_IHDR;
  if (size < IO_PNG_HEADER_BYTES) return IO_PNG_HEADER_SHORT;
  const unsigned char *data = bytes + IHDR_DATA;
  const io_png_header read = {be32(data), be32(data + 4), data[8], data[9], data[12]};
  *header = read;
  /* An invalid header keeps its decoded fields; the earlier returns leave them zero. */
  return header_is_valid(bytes, header) ? IO_PNG_HEADER_OK : IO_PNG_HEADER_INVALID;
}
