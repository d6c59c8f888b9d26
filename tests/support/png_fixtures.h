// Pieces of PNG files for the io_png suites, written out plainly so that the fixtures do not depend on the
// code under test: the signature, chunks with their CRCs, headers, zlib data and big-endian numbers.
#ifndef TVSPLIT_TESTS_PNG_FIXTURES_H
#define TVSPLIT_TESTS_PNG_FIXTURES_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace png_fixtures {

inline const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// x as four bytes, most significant first.
inline std::string BigEndian32(uint32_t x) { return std::string{char(x >> 24), char(x >> 16), char(x >> 8), char(x)}; }

// The number in the four bytes at p, most significant first.
inline uint32_t Be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint32_t Be32(const std::string &bytes, std::size_t at) {
  return Be32(reinterpret_cast<const unsigned char *>(bytes.data()) + at);
}

// A PNG chunk with its length and CRC.
inline std::string Chunk(const char *type, const std::string &data) {
  const std::string body = std::string(type, 4) + data;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
  return BigEndian32(uint32_t(data.size())) + body + BigEndian32(uint32_t(crc));
}

// The 13 bytes of an IHDR chunk's data: sides as given, so they may be invalid; deflate, adaptive filtering.
inline std::string IhdrData(uint32_t w, uint32_t h, int bit_depth, int colour_type, bool interlaced) {
  return BigEndian32(w) + BigEndian32(h) + std::string{char(bit_depth), char(colour_type), 0, 0, char(interlaced)};
}

// An 8-bit grey IHDR chunk, not interlaced.
inline std::string GreyIhdr(uint32_t w, uint32_t h) { return Chunk("IHDR", IhdrData(w, h, 8, 0, false)); }

// raw as one zlib stream, at zlib's default level.
inline std::string Zlib(const std::string &raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()));
  out.resize(size);
  return out;
}

}  // namespace png_fixtures

#endif  // TVSPLIT_TESTS_PNG_FIXTURES_H
