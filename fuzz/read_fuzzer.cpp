// Fuzz target for one io_png reader, chosen at build time with TVSPLIT_FUZZ_READER (e.g. "read_u8_rgb").
// Any input must give null or a buffer that agrees with io_png_read_u8 on the same file, the general reader
// that the others are checked against (a colour reader through the header's bit depth and colour type and the
// file's palette); io_png_read_u8 itself must give sizes and a buffer that can be read in full. The chosen
// reader's format must give the same read by libpng alone as with the fast path allowed, and the reader itself
// what the latter gives (null for both, or the same planes), on the input, on the input with every chunk's CRC
// made right (so that mutated image data reaches the inflate and the filters), and on the latter with a smaller
// window declared for its image data.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "fuzz_file.h"
#include "io_png.h"
#include "io_png_readers.h"
#include "png_read.h"

namespace {

using io_png_readers::kReaders;
using io_png_readers::Layout;
using io_png_readers::Reader;

const Reader &Chosen() {
  for (const Reader &r : kReaders)
    if (std::strcmp(r.name, TVSPLIT_FUZZ_READER) == 0) return r;
  std::abort();
}

// Sample i of what the chosen reader must return, from the planes of io_png_read_u8 (nc of them, n samples
// each). Grey from colour uses the BT.709 weights: 15-bit fixed point truncated, or double rounded to float.
double ExpectedSample(const Reader &r, const unsigned char *planes, size_t n, size_t nc, size_t i) {
  if (r.layout == Layout::kGeneral) return planes[i];
  const bool colour = nc >= 3;
  if (r.layout == Layout::kRgb) return colour ? planes[i] : planes[i % n];
  if (!colour) return planes[i];
  const unsigned red = planes[i], green = planes[n + i], blue = planes[2 * n + i];
  if (!r.f32) return (6969u * red + 23434u * green + 2365u * blue) >> 15;
  return static_cast<float>((red * 0.212671 + green * 0.71516) + blue * 0.072169);
}

size_t PlanesOf(const Reader &r, size_t nc) {
  if (r.layout == Layout::kGeneral || r.layout == Layout::kColours) return nc;
  return r.layout == Layout::kRgb ? 3 : 1;
}

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The input with the CRC of every whole chunk after the signature recomputed.
std::vector<uint8_t> WithSoundCrcs(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t length = Be32(data + at);
    if (length > size - at - 12) break;
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data + at + 4, uInt(length) + 4));
    for (int i = 0; i < 4; i++) out[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
    at += 12 + size_t(length);
  }
  return out;
}

// The input with the window that its first IDAT's zlib header declares made smaller, by one to seven steps (as
// the input's last byte says) down to 256 bytes, the header check and that chunk's CRC made right: image data
// whose back-references reach beyond the declared window, which zlib refuses and libdeflate takes.
std::vector<uint8_t> WithSmallerWindow(std::vector<uint8_t> file) {
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = Be32(&file[at]);
    if (length > file.size() - at - 12) break;
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0 && length >= 2) {
      uint8_t *const z = &file[at + 8];
      const unsigned window = z[0] >> 4, steps = 1 + file.back() % 7;
      z[0] = uint8_t((window > steps ? window - steps : 0) << 4 | (z[0] & 15));
      z[1] = uint8_t(z[1] & 0xe0);
      z[1] = uint8_t(z[1] + (31 - (z[0] << 8 | z[1]) % 31) % 31);
      const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), &file[at + 4], uInt(length) + 4));
      for (int i = 0; i < 4; i++) file[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
      break;
    }
    at += 12 + size_t(length);
  }
  return file;
}

// The chosen reader's format read by libpng alone and with the fast path allowed: both null, or the same sizes and
// bytes; and the chosen reader itself gives what the fast path allowed gives.
void CheckSameAsLibpng(const Reader &r, const char *path) {
  size_t x[2] = {0, 0}, y[2] = {0, 0}, c[2] = {0, 0};
  void *got[2];
  const io_png_decoders decoders[2] = {IO_PNG_DECODE_LIBPNG, IO_PNG_DECODE_ANY};
  for (int i = 0; i < 2; i++) got[i] = io_png_read_using(path, r.format, decoders[i], nullptr, &x[i], &y[i], &c[i]);
  size_t rx = 0, ry = 0, rc = c[1];
  void *const own = r.read(path, &rx, &ry, &rc);
  FUZZ_CHECK((own == nullptr) == (got[1] == nullptr));
  if (own != nullptr) {
    FUZZ_CHECK(rx == x[1] && ry == y[1] && rc == c[1]);
    FUZZ_CHECK(std::memcmp(own, got[1], x[1] * y[1] * PlanesOf(r, c[1]) * (r.f32 ? 4 : r.u16 ? 2 : 1)) == 0);
  }
  std::free(own);
  FUZZ_CHECK((got[0] == nullptr) == (got[1] == nullptr));
  if (got[0] != nullptr) {
    FUZZ_CHECK(x[0] == x[1] && y[0] == y[1] && c[0] == c[1]);
    const size_t bytes = x[0] * y[0] * PlanesOf(r, c[0]) * (r.f32 ? 4 : r.u16 ? 2 : 1);
    FUZZ_CHECK(std::memcmp(got[0], got[1], bytes) == 0);
  }
  std::free(got[0]);
  std::free(got[1]);
}

// What a colour reader is checked against: the header's bit depth and colour type, and the palette as libpng
// keeps it (at most 2^depth entries; an index beyond them is black).
struct Header {
  unsigned bits = 0, colourType = 0, entries = 0;
  const uint8_t *palette = nullptr;
  bool grey = true;  // every entry kept is grey
};

// A file that io_png_read_u8 decoded starts with the signature and IHDR; its first PLTE is the palette.
Header ReadHeader(const uint8_t *data, size_t size) {
  Header h;
  h.bits = data[24];
  h.colourType = data[25];
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t length = Be32(data + at);
    if (length > size - at - 12) break;
    if (std::memcmp(data + at + 4, "PLTE", 4) == 0) {
      h.palette = data + at + 8;
      h.entries = std::min<unsigned>(length / 3, 1u << h.bits);
      break;
    }
    at += 12 + size_t(length);
  }
  for (unsigned i = 0; i < h.entries; i++)
    h.grey = h.grey && h.palette[3 * i] == h.palette[3 * i + 1] && h.palette[3 * i] == h.palette[3 * i + 2];
  return h;
}

// Checks a colour reader's planes (nc of them, n samples each) against io_png_read_u8's (u8_nc of them).
void CheckColours(const Reader &r, const Header &h, const void *got, size_t nc, const unsigned char *planes, size_t n,
                  size_t u8_nc) {
  const bool palette = h.colourType == 3;
  const bool hasAlpha = u8_nc == 2 || u8_nc == 4;
  if (palette) {
    FUZZ_CHECK(nc == (h.grey ? 1u : 3u));
  } else {
    FUZZ_CHECK(nc == (hasAlpha && (r.flags() & IO_PNG_DROP_ALPHA) ? u8_nc - 1 : u8_nc));
  }
  // Low-bit grey is stretched: 1 bit x 255, 2 bits x 85, 4 bits x 17.
  const unsigned stretch = !palette && h.bits < 8 ? 255u / ((1u << h.bits) - 1u) : 1u;
  for (size_t c = 0; c < nc; c++)
    for (size_t i = 0; i < n; i++) {
      // The 8-bit colour, or the high byte of a 16-bit one; a palette image has one plane, of indices.
      unsigned high = 0;
      if (palette) {
        const unsigned index = planes[i];
        high = index < h.entries ? h.palette[3 * index + c] : 0u;
      } else {
        high = planes[c * n + i] * stretch;
      }
      const size_t k = c * n + i;
      if (r.u16) {
        const unsigned v = static_cast<const uint16_t *>(got)[k];
        FUZZ_CHECK(h.bits == 16 ? v >> 8 == high : v == high * 257u);
      } else if (!r.f32) {
        FUZZ_CHECK(static_cast<const unsigned char *>(got)[k] == high);
      } else if (h.bits == 16 && r.fullDepth()) {
        // v / 257 rounded once: 257 times it rounds back to a whole v whose high byte is the 8-bit sample.
        const float f = static_cast<const float *>(got)[k];
        const double v = std::floor(double(f) * 257.0 + 0.5);
        FUZZ_CHECK(v >= 0 && v <= 65535 && unsigned(v) >> 8 == high && float(v) / 257.0f == f);
      } else {
        FUZZ_CHECK(static_cast<const float *>(got)[k] == float(high));
      }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const FuzzFile file;
  static const Reader &reader = Chosen();
  const std::vector<uint8_t> sound = WithSoundCrcs(data, size);
  file.Fill(sound.data(), sound.size());
  CheckSameAsLibpng(reader, file.path());
  const std::vector<uint8_t> smaller_window = WithSmallerWindow(sound);
  file.Fill(smaller_window.data(), smaller_window.size());
  CheckSameAsLibpng(reader, file.path());
  file.Fill(data, size);
  CheckSameAsLibpng(reader, file.path());

  size_t nx = 0, ny = 0, nc = 0;
  unsigned char *const planes = io_png_read_u8(file.path(), &nx, &ny, &nc);
  if (planes != nullptr) {
    FUZZ_CHECK(nx >= 1 && ny >= 1 && nc >= 1 && nc <= 4);
    // Every sample must be there to be read: the sanitizers watch the bounds of this pass.
    size_t sum = 0;
    for (size_t i = 0; i < nx * ny * nc; i++) sum += planes[i];
    FUZZ_CHECK(sum <= size_t(255) * nx * ny * nc);
  }
  if (reader.layout != Layout::kGeneral || reader.f32) {
    size_t rx = 0, ry = 0, rc = nc;
    void *const got = reader.read(file.path(), &rx, &ry, &rc);
    FUZZ_CHECK((got == nullptr) == (planes == nullptr));
    if (got != nullptr) {
      FUZZ_CHECK(rx == nx && ry == ny);
      if (reader.layout == Layout::kGeneral) FUZZ_CHECK(rc == nc);
      const size_t n = nx * ny;
      if (reader.layout == Layout::kColours) {
        CheckColours(reader, ReadHeader(data, size), got, rc, planes, n, nc);
        std::free(got);
        std::free(planes);
        return 0;
      }
      const size_t count = n * PlanesOf(reader, nc);
      for (size_t i = 0; i < count; i++) {
        const double want = ExpectedSample(reader, planes, n, nc, i);
        if (reader.f32) {
          FUZZ_CHECK(static_cast<const float *>(got)[i] == static_cast<float>(want));
        } else {
          FUZZ_CHECK(static_cast<const unsigned char *>(got)[i] == want);
        }
      }
    }
    std::free(got);
  }
  std::free(planes);
  return 0;
}
