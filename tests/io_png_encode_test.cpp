// Tests of the PNG encoder: decoded pixels against libpng's default writer on every shape that stresses the
// interlace passes and the deflate pieces, the filter choice against a naive search, the same bytes at every
// thread count, acceptance by other decoders and checkers, and failing sinks.
#include <gtest/gtest.h>
#include <omp.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io_png.h"
#include "libpng_decode.h"
#include "libpng_write.h"
#include "png_encode.h"
#include "png_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using libpng_decode::Decoded;
using libpng_decode::DecodeWithLibpng;
using libpng_decode::ExpectWrittenHeader;
using libpng_decode::Interleave;
using libpng_decode::kColourTypeOf;
using png_fixtures::Be32;

// Adam7: first column and row of each pass, steps across and down.
constexpr int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

size_t PassExtent(size_t n, int start, int step) { return n > size_t(start) ? (n - start + step - 1) / step : 0; }

// Bytes of the filtered stream of an Adam7 image: a filter byte and nx * nc bytes per row of every non-empty pass
// (nc counts bytes per pixel: 2 per channel at 16 bits).
size_t FilteredSize(size_t nx, size_t ny, size_t nc) {
  size_t total = 0;
  for (const auto &p : kAdam7) {
    const size_t w = PassExtent(nx, p[0], p[2]), h = PassExtent(ny, p[1], p[3]);
    if (w > 0) total += h * (1 + w * nc);
  }
  return total;
}

enum class Content { kFlat, kNoise, kSmooth };

// Planar samples: one value, random bytes, or gentle ramps with a little noise (like a photograph).
Bytes Planes(size_t nx, size_t ny, size_t nc, Content content, uint32_t seed) {
  Bytes v(nx * ny * nc);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t c = 0; c < nc; c++)
    for (size_t y = 0; y < ny; y++)
      for (size_t x = 0; x < nx; x++) {
        state = state * 1664525u + 1013904223u;
        const unsigned noise = state >> 24;
        unsigned char s = 0;
        switch (content) {
          case Content::kFlat:
            s = static_cast<unsigned char>(77 + 40 * c);
            break;
          case Content::kNoise:
            s = static_cast<unsigned char>(noise);
            break;
          case Content::kSmooth:
            s = static_cast<unsigned char>((x * 3 + y * 2 + c * 50) / 4 + noise % 5);
            break;
        }
        v[c * nx * ny + y * nx + x] = s;
      }
  return v;
}

int Append(void *user, const unsigned char *bytes, size_t size) {
  auto *out = static_cast<Bytes *>(user);
  out->insert(out->end(), bytes, bytes + size);
  return 0;
}

Bytes Encode(const Bytes &planes, size_t nx, size_t ny, size_t nc, size_t piece = IO_PNG_PIECE_BYTES,
             io_png_compression compression = IO_PNG_COMPRESSION_DEFAULT) {
  Bytes out;
  EXPECT_EQ(io_png_encode_planes(planes.data(), IO_PNG_U8, nx, ny, nc, piece, compression, Append, &out), 0);
  return out;
}

// libpng's default writer, as the module used it before: Adam7, nothing else set.
Bytes LibpngDefault(const Bytes &planes, size_t nx, size_t ny, size_t nc) {
  Bytes out = libpng_write::LibpngDefault(Interleave(planes, nx, ny, nc), nx, ny, nc);
  EXPECT_FALSE(out.empty()) << "libpng could not write";
  return out;
}

// The concatenated IDAT data of a PNG, after checking every chunk's CRC and that IHDR comes first and IEND last.
Bytes IdatData(const Bytes &file) {
  Bytes idat;
  size_t at = 8;
  std::string order;
  while (at + 12 <= file.size()) {
    const uint32_t length = Be32(&file[at]);
    const std::string type(reinterpret_cast<const char *>(&file[at + 4]), 4);
    EXPECT_LE(at + 12 + length, file.size()) << type;
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    EXPECT_EQ(Be32(&file[at + 8 + length]), crc) << "CRC of " << type << " at " << at;
    if (type == "IDAT") idat.insert(idat.end(), &file[at + 8], &file[at + 8] + length);
    if (order.empty() || order.substr(order.size() - 4) != type) order += type;
    at += 12 + length;
  }
  EXPECT_EQ(at, file.size());
  EXPECT_EQ(order, "IHDRIDATIEND");
  return idat;
}

int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Byte x predicted by filter f from left a, above b and upper left c.
int Predict(int f, int a, int b, int c) {
  switch (f) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4:
      return Paeth(a, b, c);
    default:
      return 0;
  }
}

// Inflates the image data, undoes the filters pass by pass and checks two things on the way: each row's filter
// is the one whose bytes, read as signed, have the least sum of magnitudes (the lowest type on a tie), and the
// rows put back in their places give the expected interleaved pixels.
void CheckFiltersAndPixels(const Bytes &file, const Bytes &interleaved, size_t nx, size_t ny, size_t nc) {
  const Bytes idat = IdatData(file);
  Bytes stream(FilteredSize(nx, ny, nc) + 1);
  uLongf size = stream.size();
  ASSERT_EQ(uncompress(stream.data(), &size, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(size, FilteredSize(nx, ny, nc)) << "inflated size";
  Bytes pixels(nx * ny * nc, 0);
  size_t at = 0;
  for (const auto &p : kAdam7) {
    const size_t w = PassExtent(nx, p[0], p[2]), h = PassExtent(ny, p[1], p[3]);
    if (w == 0) continue;
    const size_t n = w * nc;
    Bytes prior(n, 0), raw(n);
    for (size_t r = 0; r < h; r++) {
      const int f = stream[at];
      ASSERT_LE(f, 4) << "filter type";
      const unsigned char *in = &stream[at + 1];
      for (size_t i = 0; i < n; i++) {
        const int a = i >= nc ? raw[i - nc] : 0, c = i >= nc ? prior[i - nc] : 0;
        raw[i] = static_cast<unsigned char>(in[i] + Predict(f, a, prior[i], c));
      }
      long best_sum = -1;
      int best = -1;
      for (int g = 0; g < 5; g++) {
        long sum = 0;
        for (size_t i = 0; i < n; i++) {
          const int a = i >= nc ? raw[i - nc] : 0, c = i >= nc ? prior[i - nc] : 0;
          const auto v = static_cast<signed char>(raw[i] - Predict(g, a, prior[i], c));
          sum += std::abs(int(v));
        }
        if (best < 0 || sum < best_sum) best = g, best_sum = sum;
      }
      EXPECT_EQ(f, best) << "pass row " << r << " of a pass " << w << " wide";
      const size_t y = p[1] + r * p[3];
      for (size_t i = 0; i < w; i++)
        for (size_t k = 0; k < nc; k++) pixels[(y * nx + p[0] + i * p[2]) * nc + k] = raw[i * nc + k];
      prior = raw;
      at += 1 + n;
    }
  }
  EXPECT_EQ(pixels, interleaved) << "pixels after undoing the filters";
}

struct Shape {
  size_t nx, ny;
  const char *why;
};

const Shape kShapes[] = {
    {1, 1, "one pixel: passes 2 to 7 empty"},
    {1, 9, "one column: every pass but 1, 3, 5 and 7 empty"},
    {9, 1, "one row: passes 3, 5 and 7 empty"},
    {2, 2, "four pixels: passes 2 to 5 empty"},
    {4, 4, "pass 2 empty, pass 3 present"},
    {5, 5, "every pass one or two pixels wide"},
    {13, 7, "width not a multiple of 8, partial blocks both ways"},
    {16, 16, "whole 8 x 8 blocks"},
    {37, 29, "odd sides beyond a few blocks"},
    {301, 3, "long rows, few of them"},
};

// An image of nx by ny pixels of nc channels, encoded in pieces of piece bytes.
struct SizedCase {
  size_t nx, ny, nc, piece;
  const char *why;
};

TEST(PngEncode, DecodesToTheInputAndToLibpngsPixels) {
  for (size_t nc = 1; nc <= 4; nc++)
    for (const Shape &s : kShapes)
      for (Content content : {Content::kFlat, Content::kNoise, Content::kSmooth}) {
        SCOPED_TRACE(::testing::Message()
                     << s.nx << "x" << s.ny << " (" << s.why << "), nc " << nc << ", content " << int(content));
        const Bytes planes = Planes(s.nx, s.ny, nc, content, unsigned(s.nx * 31 + s.ny + nc));
        const Bytes ours = Encode(planes, s.nx, s.ny, nc);
        const Decoded d = DecodeWithLibpng(ours), reference = DecodeWithLibpng(LibpngDefault(planes, s.nx, s.ny, nc));
        ASSERT_TRUE(reference.ok);
        ExpectWrittenHeader(d, s.nx, s.ny, nc);
        EXPECT_EQ(d.pixels, Interleave(planes, s.nx, s.ny, nc));
        EXPECT_EQ(d.pixels, reference.pixels);
        CheckFiltersAndPixels(ours, Interleave(planes, s.nx, s.ny, nc), s.nx, s.ny, nc);
      }
}

// Images whose filtered stream ends exactly on, just before or just after a piece boundary, and pieces smaller
// than the 32 KiB window, so that a dictionary spans several earlier pieces.
TEST(PngEncode, PieceBoundariesAnywhereKeepTheStreamWhole) {
  const size_t grey = FilteredSize(40, 30, 1);  // 1230 bytes
  const SizedCase cases[] = {
      {602, 145, 3, IO_PNG_PIECE_BYTES, "exactly one full piece of the default size"},
      {70, 1860, 4, IO_PNG_PIECE_BYTES, "exactly two full pieces of the default size"},
      {40, 30, 1, grey / 2, "two pieces, the boundary at the end"},
      {40, 30, 1, grey - 1, "a last piece of one byte"},
      {40, 30, 1, grey + 1, "one piece, one byte short of full"},
      {40, 30, 1, 1, "a piece per byte"},
      {40, 30, 1, 7, "pieces that split rows anywhere"},
      {300, 300, 3, 4096, "many pieces, each primed with the eight before it"},
  };
  for (const SizedCase &c : cases) {
    SCOPED_TRACE(c.why);
    if (c.piece == IO_PNG_PIECE_BYTES) {
      EXPECT_EQ(FilteredSize(c.nx, c.ny, c.nc) % c.piece, 0u) << "not on a boundary";
    }
    for (Content content : {Content::kNoise, Content::kSmooth}) {
      const Bytes planes = Planes(c.nx, c.ny, c.nc, content, 5);
      const Bytes ours = Encode(planes, c.nx, c.ny, c.nc, c.piece);
      const Decoded d = DecodeWithLibpng(ours);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.pixels, Interleave(planes, c.nx, c.ny, c.nc));
      CheckFiltersAndPixels(ours, Interleave(planes, c.nx, c.ny, c.nc), c.nx, c.ny, c.nc);
    }
  }
}

TEST(PngEncode, SameBytesAtEveryThreadCount) {
  const SizedCase cases[] = {
      {700, 500, 3, IO_PNG_PIECE_BYTES, "four pieces of the default size"},
      {1200, 800, 3, IO_PNG_PIECE_BYTES, "large enough for the trials that choose the match search"},
      {123, 77, 2, 1000, "tens of small pieces, more than threads"},
      {3, 2, 4, IO_PNG_PIECE_BYTES, "fewer bands and pieces than threads"},
  };
  const int most = 2 * omp_get_num_procs() + 1;
  const int saved = omp_get_max_threads();
  for (const SizedCase &c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes planes = Planes(c.nx, c.ny, c.nc, Content::kSmooth, 9);
    omp_set_num_threads(1);
    const Bytes one = Encode(planes, c.nx, c.ny, c.nc, c.piece);
    ASSERT_TRUE(DecodeWithLibpng(one).ok);
    for (int threads : {2, 3, most}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(Encode(planes, c.nx, c.ny, c.nc, c.piece), one) << threads << " threads";
    }
  }
  omp_set_num_threads(saved);
}

// ---------------------------------------------------------------------------------------------------------------
// 16-bit files: two bytes a sample, most significant first, filtered by the same rule over pixels of 2*nc bytes.

using Samples16 = std::vector<uint16_t>;

// Planes of 16-bit samples: a smooth ramp over the whole range with noise in the low byte, so that both bytes of a
// sample matter to the filters.
Samples16 Planes16(size_t nx, size_t ny, size_t nc, uint32_t seed) {
  Samples16 v(nx * ny * nc);
  for (size_t i = 0; i < v.size(); i++) {
    seed = seed * 1664525u + 1013904223u;
    const size_t x = i % nx, y = i / nx % ny, c = i / (nx * ny);
    v[i] = uint16_t((x * 977 + y * 613 + c * 20000) % 65536 ^ (seed >> 27));
  }
  return v;
}

// Planes to interleaved big-endian rows, written out naively.
Bytes Interleave16(const Samples16 &planes, size_t nx, size_t ny, size_t nc) {
  Bytes bytes(nx * ny * nc * 2);
  for (size_t c = 0; c < nc; c++)
    for (size_t i = 0; i < nx * ny; i++) {
      bytes[(i * nc + c) * 2] = static_cast<unsigned char>(planes[c * nx * ny + i] >> 8);
      bytes[(i * nc + c) * 2 + 1] = static_cast<unsigned char>(planes[c * nx * ny + i] & 0xff);
    }
  return bytes;
}

Bytes Encode16(const Samples16 &planes, size_t nx, size_t ny, size_t nc) {
  Bytes out;
  EXPECT_EQ(io_png_encode(planes.data(), IO_PNG_U16, uint32_t(nx), uint32_t(ny), uint8_t(nc),
                          IO_PNG_COMPRESSION_DEFAULT, Append, &out),
            0);
  return out;
}

TEST(PngEncode, SixteenBitFilesHoldBigEndianSamplesFilteredByTheSameRule) {
  for (size_t nc = 1; nc <= 4; nc++)
    for (const Shape &s : kShapes) {
      SCOPED_TRACE(::testing::Message() << s.nx << "x" << s.ny << " (" << s.why << "), nc " << nc);
      const Samples16 planes = Planes16(s.nx, s.ny, nc, unsigned(s.nx * 7 + s.ny + nc));
      const Bytes ours = Encode16(planes, s.nx, s.ny, nc);
      const Decoded d = DecodeWithLibpng(ours);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bit_depth, 16);
      EXPECT_EQ(d.colour_type, kColourTypeOf[nc]);
      EXPECT_EQ(d.interlace, PNG_INTERLACE_ADAM7);
      const Bytes interleaved = Interleave16(planes, s.nx, s.ny, nc);
      EXPECT_EQ(d.pixels, interleaved);
      // A pixel of 2*nc bytes filters as an 8-bit pixel of that many channels would.
      CheckFiltersAndPixels(ours, interleaved, s.nx, s.ny, 2 * nc);
    }
}

TEST(PngEncode, SixteenBitFilesHaveTheSameBytesAtEveryThreadCount) {
  const SizedCase cases[] = {
      {700, 500, 3, IO_PNG_PIECE_BYTES, "several pieces, large enough for the trials"},
      {123, 77, 2, 1000, "tens of small pieces, more than threads"},
      {3, 2, 4, IO_PNG_PIECE_BYTES, "fewer bands and pieces than threads"},
  };
  const int most = 2 * omp_get_num_procs() + 1;
  const int saved = omp_get_max_threads();
  for (const SizedCase &c : cases) {
    SCOPED_TRACE(c.why);
    const Samples16 planes = Planes16(c.nx, c.ny, c.nc, 5);
    // Floats on 0..255 that the 16-bit float writer stores as the samples themselves: v / 257 comes back as v.
    std::vector<float> floats(planes.size());
    for (size_t i = 0; i < planes.size(); i++) floats[i] = float(planes[i]) / 257.0f;
    auto encode = [&](io_png_sample type, const void *data) {
      Bytes out;
      EXPECT_EQ(io_png_encode_planes(data, type, c.nx, c.ny, c.nc, c.piece, IO_PNG_COMPRESSION_DEFAULT, Append, &out),
                0);
      return out;
    };
    omp_set_num_threads(1);
    const Bytes one = encode(IO_PNG_U16, planes.data());
    ASSERT_TRUE(DecodeWithLibpng(one).ok);
    EXPECT_EQ(encode(IO_PNG_F32_16, floats.data()), one) << "floats v / 257";
    for (int threads : {2, 3, most}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(encode(IO_PNG_U16, planes.data()), one) << threads << " threads";
      EXPECT_EQ(encode(IO_PNG_F32_16, floats.data()), one) << threads << " threads, floats";
    }
  }
  omp_set_num_threads(saved);
}

// Filtered streams of a kind, made from a seed: the trials must give the brief match search the ones it deflates as
// small and keep the thorough one for the others.
Bytes TextureLike(size_t size, uint32_t seed) {
  // Residuals of fine detail: small, random, without long repeats.
  Bytes v(size);
  for (unsigned char &b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(int(seed >> 29) - 4);
  }
  return v;
}

Bytes LongRepeatsBehindDecoys(size_t size, uint32_t seed, size_t kinds = 64) {
  // Runs of 200 random bytes drawn from `kinds` of them, each just after a decoy that opens like it for 20 bytes and
  // then differs: the brief search settles for the decoy's 20 bytes, the thorough one goes on to the run's last whole
  // repeat, a few kilobytes back.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<unsigned char>(seed >> 24);
  };
  std::vector<Bytes> runs(kinds, Bytes(200));
  for (Bytes &r : runs)
    for (unsigned char &b : r) b = next();
  Bytes v;
  while (v.size() < size) {
    const Bytes &r = runs[next() % runs.size()];
    v.insert(v.end(), r.begin(), r.begin() + 20);
    for (int i = 0; i < 30; i++) v.push_back(next());
    v.insert(v.end(), r.begin(), r.end());
  }
  v.resize(size);
  return v;
}

// One value exactly where the trials sample, the (2i + 1)/16ths of the stream, 16 KiB each; long repeats that only
// the thorough search reaches everywhere else, of 16 kinds, so that each recurs within a few kilobytes. Trials
// taken even a quarter of their length away see the repeats, which outweigh the value's few bytes.
Bytes OneValueOnlyWhereSampled(size_t size) {
  Bytes v = LongRepeatsBehindDecoys(size, 4, 16);
  const size_t window = size_t(1) << 14;
  for (size_t i = 0; i < 8; i++) {
    const size_t start = size / 16 * (2 * i + 1) - window / 2;
    std::fill(v.begin() + start, v.begin() + start + window, 0);
  }
  return v;
}

TEST(PngEncode, TheBriefSearchTakesOnlyStreamsItDeflatesAsSmall) {
  struct Case {
    Bytes stream;
    int brief;
    const char *why;
  };
  const size_t large = size_t(3) << 20;
  const Case cases[] = {
      {TextureLike(large, 1), 1, "fine detail: the brief search loses nothing"},
      {Bytes(large, 0), 1, "one value: either search finds the longest matches at once"},
      {LongRepeatsBehindDecoys(large, 2), 0, "long repeats that only the long search reaches"},
      {OneValueOnlyWhereSampled(large), 1, "the trials look at their own places, and only there"},
      {TextureLike(size_t(1) << 20, 3), 0, "below the size worth the trials: always thorough"},
  };
  const int saved = omp_get_max_threads();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    for (int threads : {1, saved}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(io_png_brief_search_for(c.stream.data(), c.stream.size()), c.brief) << threads << " threads";
    }
  }
  omp_set_num_threads(saved);
}

// The writers go through the same encoder: io_png_write_u8 and io_png_write_f32 store the encoder's bytes.
// The three compressions store the same pixels, in files that differ; the default is one of the two others: the
// brief search where the trials find it costs nothing (smooth ramps with a little noise, above the trials' 2 MiB),
// the thorough one for a stream too small for the trials.
TEST(PngEncode, EveryCompressionStoresTheSamePixels) {
  const struct {
    size_t nx, ny;
    io_png_compression defaultIs;
    const char *why;
  } cases[] = {{1100, 700, IO_PNG_COMPRESSION_FAST, "large enough for the trials, which take the brief search"},
               {400, 300, IO_PNG_COMPRESSION_SMALL, "too small for the trials: the thorough search"}};
  const size_t nc = 3;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes planes = Planes(c.nx, c.ny, nc, Content::kSmooth, 41u);
    Bytes files[3];
    for (const io_png_compression compression :
         {IO_PNG_COMPRESSION_DEFAULT, IO_PNG_COMPRESSION_FAST, IO_PNG_COMPRESSION_SMALL}) {
      files[compression] = Encode(planes, c.nx, c.ny, nc, IO_PNG_PIECE_BYTES, compression);
      const Decoded d = DecodeWithLibpng(files[compression]);
      ExpectWrittenHeader(d, c.nx, c.ny, nc);
      EXPECT_EQ(d.pixels, Interleave(planes, c.nx, c.ny, nc)) << "compression " << int(compression);
    }
    EXPECT_NE(files[IO_PNG_COMPRESSION_FAST], files[IO_PNG_COMPRESSION_SMALL]);
    EXPECT_EQ(files[IO_PNG_COMPRESSION_DEFAULT], files[c.defaultIs]);
  }
}

TEST(PngEncode, WritersStoreTheEncodersBytes) {
  const fs::path dir = fs::temp_directory_path() / ("io_png_encode_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const size_t nx = 640, ny = 480, nc = 3;
  const Bytes planes = Planes(nx, ny, nc, Content::kSmooth, 3);
  std::vector<float> floats(planes.begin(), planes.end());
  for (size_t i = 0; i < floats.size(); i += 7) floats[i] += 0.49f;  // still rounds to the same byte
  const std::string u8 = (dir / "u8.png").string(), f32 = (dir / "f32.png").string();
  ASSERT_EQ(io_png_write_u8(u8.c_str(), planes.data(), nx, ny, nc), 0);
  ASSERT_EQ(io_png_write_f32(f32.c_str(), floats.data(), nx, ny, nc), 0);
  const Bytes expected = Encode(planes, nx, ny, nc);
  for (const std::string &path : {u8, f32}) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), expected) << path;
  }
  fs::remove_all(dir);
}

// Other decoders and checkers accept the files: pngcheck, python3's zlib (the stream and its Adler-32) and PIL.
TEST(PngEncode, AcceptedByPngcheckZlibAndPil) {
  const fs::path dir = fs::temp_directory_path() / ("io_png_accept_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const SizedCase cases[] = {
      {1, 1, 1, IO_PNG_PIECE_BYTES, "one pixel"},
      {13, 7, 2, IO_PNG_PIECE_BYTES, "grey and alpha, partial blocks"},
      {70, 1860, 4, IO_PNG_PIECE_BYTES, "two full pieces"},
      {300, 200, 3, 3000, "many IDAT chunks, one per piece"},
  };
  for (const SizedCase &c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes planes = Planes(c.nx, c.ny, c.nc, Content::kNoise, 4);
    const Bytes file = Encode(planes, c.nx, c.ny, c.nc, c.piece);
    const std::string png = (dir / "image.png").string(), raw = (dir / "image.raw").string();
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
    const Bytes pixels = Interleave(planes, c.nx, c.ny, c.nc);
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(pixels.data()), pixels.size());
    EXPECT_EQ(std::system(("pngcheck -q " + png + " > /dev/null").c_str()), 0) << "pngcheck";
    const std::string check = std::string(TVSPLIT_REFERENCE_PYTHON) + " " + TVSPLIT_ACCEPT_SCRIPT + " " + png + " " +
                              raw + " " + std::to_string(FilteredSize(c.nx, c.ny, c.nc));
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }
  // 16-bit files of every channel count, in pieces of two sizes.
  for (const SizedCase &c : {SizedCase{1, 1, 1, IO_PNG_PIECE_BYTES, "16-bit grey, one pixel"},
                             SizedCase{13, 7, 2, IO_PNG_PIECE_BYTES, "16-bit grey and alpha"},
                             SizedCase{300, 200, 3, IO_PNG_PIECE_BYTES, "16-bit RGB, two pieces"},
                             SizedCase{70, 93, 4, 3000, "16-bit RGBA, many IDAT chunks"}}) {
    SCOPED_TRACE(c.why);
    const Samples16 planes = Planes16(c.nx, c.ny, c.nc, 8);
    const Bytes file = Encode16(planes, c.nx, c.ny, c.nc);
    const std::string png = (dir / "image16.png").string(), raw = (dir / "image16.raw").string();
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
    const Bytes pixels = Interleave16(planes, c.nx, c.ny, c.nc);
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(pixels.data()), pixels.size());
    EXPECT_EQ(std::system(("pngcheck -q " + png + " > /dev/null").c_str()), 0) << "pngcheck";
    const std::string check = std::string(TVSPLIT_REFERENCE_PYTHON) + " " + TVSPLIT_ACCEPT_SCRIPT + " " + png + " " +
                              raw + " " + std::to_string(FilteredSize(c.nx, c.ny, 2 * c.nc)) + " 16";
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }
  fs::remove_all(dir);
}

TEST(PngEncode, AFailingSinkStopsTheEncoding) {
  const size_t nx = 200, ny = 100, nc = 3;
  const Bytes planes = Planes(nx, ny, nc, Content::kNoise, 6);
  struct Counter {
    int fail_at, calls = 0;
  };
  auto sink = [](void *user, const unsigned char *, size_t) {
    auto *c = static_cast<Counter *>(user);
    return c->calls++ == c->fail_at ? -1 : 0;
  };
  Counter all{-1};
  ASSERT_EQ(io_png_encode_planes(planes.data(), IO_PNG_U8, nx, ny, nc, 2000, IO_PNG_COMPRESSION_DEFAULT, sink, &all),
            0);
  ASSERT_GT(all.calls, 3);
  for (int k = 0; k < all.calls; k++) {
    Counter c{k};
    EXPECT_EQ(io_png_encode_planes(planes.data(), IO_PNG_U8, nx, ny, nc, 2000, IO_PNG_COMPRESSION_DEFAULT, sink, &c),
              -1)
        << "call " << k;
    EXPECT_EQ(c.calls, k + 1) << "the sink was called again after it failed";
  }
}

// A process forked after the encoder's threads started inherits a thread pool without its threads; the child
// must still encode, with the same bytes.
TEST(PngEncode, AForkedChildStillEncodes) {
  const size_t nx = 400, ny = 300, nc = 3;
  const Bytes planes = Planes(nx, ny, nc, Content::kSmooth, 8);
  const Bytes parent = Encode(planes, nx, ny, nc, 5000);
  std::fflush(nullptr);
  EXPECT_EXIT(
      {
        Bytes out;
        const int status =
            io_png_encode_planes(planes.data(), IO_PNG_U8, nx, ny, nc, 5000, IO_PNG_COMPRESSION_DEFAULT, Append, &out);
        _exit(status == 0 && out == parent ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
