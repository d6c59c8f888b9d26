// io_png_read_header on a table of file starts: sound headers, short ones, other files, other first chunks and
// headers with values PNG does not allow.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io_png_header.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The defaults make a valid header, 640 by 480 in 8-bit RGB, so a case changes only the fields it
// is about and any other status comes from those.
struct Ihdr {
  std::uint32_t width = 640, height = 480;
  unsigned char depth = 8, colourType = 2, compression = 0, filter = 0, interlace = 0;
};

// Shifts of 24, 16, 8 and 0 put the highest byte first, and the cast keeps the low 8 bits of each:
// 0x01020304 gives 01 02 03 04.
void AppendBigEndian(Bytes *bytes, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back(static_cast<unsigned char>(v >> shift));
}

// A chunk of the given type and data with its CRC, crcDelta added to the right one.
void AppendChunk(Bytes *bytes, const std::string &type, const Bytes &data, std::uint32_t crcDelta = 0) {
  // The length field counts the data alone, not the type or the CRC: 13 for a normal header.
  AppendBigEndian(bytes, static_cast<std::uint32_t>(data.size()));
  // An index, not a pointer, because the inserts below may reallocate the vector.
  const std::size_t typeAt = bytes->size();
  bytes->insert(bytes->end(), type.begin(), type.end());
  bytes->insert(bytes->end(), data.begin(), data.end());
  // PNG's CRC covers the type and the data but not the length, so it starts at typeAt.
  const uLong crc = crc32(0L, bytes->data() + typeAt, static_cast<uInt>(bytes->size() - typeAt));
  // The sum wraps modulo 2^32, so any delta but 0 gives a wrong CRC.
  AppendBigEndian(bytes, static_cast<std::uint32_t>(crc) + crcDelta);
}

// The order of these appends is the order of the fields in the file: 4 + 4 + 5 single bytes make
// 13.
Bytes IhdrData(const Ihdr &h) {
  Bytes data;
  AppendBigEndian(&data, h.width);
  AppendBigEndian(&data, h.height);
  data.insert(data.end(), {h.depth, h.colourType, h.compression, h.filter, h.interlace});
  return data;
}

const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The signature, then a chunk of that type holding the header's 13 bytes.
Bytes FileStart(const Ihdr &h, const std::string &type = "IHDR", std::uint32_t crcDelta = 0) {
  // The result has 8 + 4 + 4 + 13 + 4 = 33 bytes. The cuts in the table rest on this: 14 ends two
  // bytes into the type, 29 just before the CRC, 32 inside it.
  Bytes bytes = kSignature;
  AppendChunk(&bytes, type, IhdrData(h), crcDelta);
  return bytes;
}

// The copy taken by value is shortened, so kSignature can be passed in. A size above the current
// one would pad with zeros.
Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The bytes of a literal, NULs included, without its terminating one.
template <std::size_t n>
Bytes Text(const char (&text)[n]) {
  // n counts the terminating NUL, hence n - 1. Going by length and not by strlen keeps the zeros
  // inside the GIF and PNG texts.
  return Bytes(text, text + n - 1);
}

// Takes a plain function pointer, so the lambdas passed in can't capture anything.
Ihdr With(void (*change)(Ihdr *)) {
  Ihdr h;
  change(&h);
  return h;
}

struct Case {
  const char *name;
  Bytes bytes;
  io_png_header_status status;
};

// A wrong byte counts before missing ones: five right signature bytes are SHORT, but the single
// byte 0x88 is already NOT_PNG. Likewise 14 bytes ending in "ID" are NO_IHDR, while 14 ending in
// "IH" are SHORT.
TEST(IoPngHeader, TellsEachKindOfFileStart) {
  Bytes withData = FileStart(Ihdr());
  AppendChunk(&withData, "IDAT", {1, 2, 3});
  // Right type and right CRC but a length of 14: this is expected to count as no IHDR at all, not
  // as an invalid one.
  Bytes longIhdr = kSignature;
  AppendChunk(&longIhdr, "IHDR", Bytes(14, 1));
  const std::vector<Case> cases = {
      {"sound header", FileStart(Ihdr()), IO_PNG_HEADER_OK},
      {"sound header and more chunks", withData, IO_PNG_HEADER_OK},
      {"largest sides", FileStart(With([](Ihdr *h) { h->width = h->height = 0x7fffffff; })), IO_PNG_HEADER_OK},
      {"empty", {}, IO_PNG_HEADER_SHORT},
      {"part of the signature", Cut(kSignature, 5), IO_PNG_HEADER_SHORT},
      {"the signature alone", kSignature, IO_PNG_HEADER_SHORT},
      {"up to the chunk type", Cut(FileStart(Ihdr()), 14), IO_PNG_HEADER_SHORT},
      {"the header without its CRC", Cut(FileStart(Ihdr()), 29), IO_PNG_HEADER_SHORT},
      {"one byte short", Cut(FileStart(Ihdr()), 32), IO_PNG_HEADER_SHORT},
      {"a GIF", Text("GIF89a\x01\x00\x01\x00\x80\x00\x00"), IO_PNG_HEADER_NOT_PNG},
      {"one byte that is not the signature's", {0x88}, IO_PNG_HEADER_NOT_PNG},
      {"signature with a newline lost", Text("\x89PNG\r\n\x1a\x00"), IO_PNG_HEADER_NOT_PNG},
      {"signature with CR LF translated", Text("\x89PNG\n\x1a\n\x00\x00\x00\x0dIHDR"), IO_PNG_HEADER_NOT_PNG},
      {"image data first", FileStart(Ihdr(), "IDAT"), IO_PNG_HEADER_NO_IHDR},
      {"type in lower case", FileStart(Ihdr(), "ihdr"), IO_PNG_HEADER_NO_IHDR},
      {"a 14-byte IHDR", longIhdr, IO_PNG_HEADER_NO_IHDR},
      {"a short start of another chunk", Cut(FileStart(Ihdr(), "IDAT"), 14), IO_PNG_HEADER_NO_IHDR},
      {"width 0", FileStart(With([](Ihdr *h) { h->width = 0; })), IO_PNG_HEADER_INVALID},
      {"height 0", FileStart(With([](Ihdr *h) { h->height = 0; })), IO_PNG_HEADER_INVALID},
      {"width 2^31", FileStart(With([](Ihdr *h) { h->width = 0x80000000u; })), IO_PNG_HEADER_INVALID},
      {"height 2^32 - 1", FileStart(With([](Ihdr *h) { h->height = 0xffffffffu; })), IO_PNG_HEADER_INVALID},
      {"RGB of 4 bits", FileStart(With([](Ihdr *h) { h->depth = 4; })), IO_PNG_HEADER_INVALID},
      {"palette of 16 bits", FileStart(With([](Ihdr *h) { h->colourType = 3, h->depth = 16; })), IO_PNG_HEADER_INVALID},
      {"grey of 3 bits", FileStart(With([](Ihdr *h) { h->colourType = 0, h->depth = 3; })), IO_PNG_HEADER_INVALID},
      {"colour type 5", FileStart(With([](Ihdr *h) { h->colourType = 5; })), IO_PNG_HEADER_INVALID},
      {"compression method 1", FileStart(With([](Ihdr *h) { h->compression = 1; })), IO_PNG_HEADER_INVALID},
      {"filter method 1", FileStart(With([](Ihdr *h) { h->filter = 1; })), IO_PNG_HEADER_INVALID},
      {"interlace method 2", FileStart(With([](Ihdr *h) { h->interlace = 2; })), IO_PNG_HEADER_INVALID},
      {"wrong CRC", FileStart(Ihdr(), "IHDR", 1), IO_PNG_HEADER_INVALID},
  };
  for (const Case &c : cases) {
    // Left uninitialised, so the zeros expected below must be written by the call itself.
    io_png_header header;
    EXPECT_EQ(io_png_read_header(c.bytes.data(), c.bytes.size(), &header), c.status) << c.name;
    // Only a sound or an invalid header has fields to give; for the other statuses they must all
    // be 0. The OR of several fields is 0 only if each one is.
    if (c.status != IO_PNG_HEADER_OK && c.status != IO_PNG_HEADER_INVALID) {
      EXPECT_EQ(header.width | header.height, 0u) << c.name;
      EXPECT_EQ(header.bit_depth | header.colour_type | header.interlace, 0) << c.name;
    }
  }
}

TEST(IoPngHeader, GivesTheFieldsOfSoundAndInvalidHeaders) {
  // The values show up mix-ups: 70000 does not fit in 16 bits, and 0x01020304 and 0x0a0b0c0d have
  // eight different bytes, so a swapped order or side can't pass.
  const Ihdr shapes[] = {
      With([](Ihdr *h) { h->width = 1, h->height = 0x7fffffff, h->colourType = 0, h->depth = 1, h->interlace = 1; }),
      With([](Ihdr *h) { h->width = 70000, h->height = 3, h->colourType = 6, h->depth = 16; }),
      With([](Ihdr *h) { h->width = 0x01020304, h->height = 0x0a0b0c0d, h->colourType = 3, h->depth = 4; }),
      With([](Ihdr *h) { h->width = 0, h->colourType = 4, h->depth = 8, h->interlace = 1; }),  // invalid
  };
  for (const Ihdr &h : shapes) {
    const Bytes bytes = FileStart(h);
    io_png_header header;
    // The status is not looked at, since the last shape is invalid (width 0) and must still give
    // its fields.
    io_png_read_header(bytes.data(), bytes.size(), &header);
    EXPECT_EQ(header.width, h.width);
    EXPECT_EQ(header.height, h.height);
    EXPECT_EQ(header.bit_depth, h.depth);
    EXPECT_EQ(header.colour_type, h.colourType);
    EXPECT_EQ(header.interlace, h.interlace);
  }
}

// Tries 5 colour types with 33 depths each; 15 of the 165 pairs are in the table and must be
// accepted, the rest must be INVALID.
TEST(IoPngHeader, TakesEveryDepthEachColourTypeAllows) {
  const struct {
    unsigned char colourType;
    std::vector<unsigned char> depths;
  } allowed[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto &type : allowed) {
    // Runs past 16, the largest allowed depth, and takes in 0 and values between the powers of
    // two.
    for (unsigned char depth = 0; depth <= 32; ++depth) {
      Ihdr h;
      h.colourType = type.colourType;
      h.depth = depth;
      const Bytes bytes = FileStart(h);
      io_png_header header;
      const bool valid = std::find(type.depths.begin(), type.depths.end(), depth) != type.depths.end();
      EXPECT_EQ(io_png_read_header(bytes.data(), bytes.size(), &header),
                valid ? IO_PNG_HEADER_OK : IO_PNG_HEADER_INVALID)
          << "colour type " << int{type.colourType} << ", depth " << int{depth};
    }
  }
}

}  // namespace
