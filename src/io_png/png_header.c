/* The PNG signature and header chunk, read from bytes in memory. */
#include "io_png_header.h"

#include <string.h>
#include <zlib.h>

static const unsigned char kSignature[IO_PNG_SIGNATURE_BYTES] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
enum { kIhdrLength = 13, kIhdrData = 16, kCrcAt = kIhdrData + kIhdrLength };

static uint32_t BigEndian32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Whether PNG allows samples of this depth for this colour type. */
static int DepthFitsColourType(int depth, int colour_type) {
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

static int IsValid(const unsigned char *bytes, const io_png_header *header) {
  const uint32_t kMaxSide = 0x7fffffffu;
  const unsigned char *data = bytes + kIhdrData;
  const uLong crc = crc32(0L, bytes + 12, 4 + kIhdrLength);
  return header->width >= 1 && header->width <= kMaxSide && header->height >= 1 && header->height <= kMaxSide &&
         DepthFitsColourType(header->bit_depth, header->colour_type) && data[10] == 0 && data[11] == 0 &&
         header->interlace <= 1 && crc == BigEndian32(bytes + kCrcAt);
}

io_png_header_status io_png_read_header(const unsigned char *bytes, size_t size, io_png_header *header) {
  static const io_png_header kNone = {0, 0, 0, 0, 0};
  *header = kNone;
  if (size == 0) return IO_PNG_HEADER_SHORT;
  const size_t signature = size < sizeof kSignature ? size : sizeof kSignature;
  if (memcmp(bytes, kSignature, signature) != 0) return IO_PNG_HEADER_NOT_PNG;
  if (size < sizeof kSignature) return IO_PNG_HEADER_SHORT;
  /* The chunk's length and type, as far as they are there: a prefix of a 13-byte IHDR is still short. */
  static const unsigned char kIhdrStart[8] = {0, 0, 0, kIhdrLength, 'I', 'H', 'D', 'R'};
  const size_t start = size - sizeof kSignature < sizeof kIhdrStart ? size - sizeof kSignature : sizeof kIhdrStart;
  if (memcmp(bytes + sizeof kSignature, kIhdrStart, start) != 0) return IO_PNG_HEADER_NO_IHDR;
  if (size < IO_PNG_HEADER_BYTES) return IO_PNG_HEADER_SHORT;
  const unsigned char *data = bytes + kIhdrData;
  const io_png_header read = {BigEndian32(data), BigEndian32(data + 4), data[8], data[9], data[12]};
  *header = read;
  return IsValid(bytes, header) ? IO_PNG_HEADER_OK : IO_PNG_HEADER_INVALID;
}
