// Tests of the PNG encoder: decoded pixels against libpng's default writer on every shape that stresses the
// interlace passes and the deflate pieces, the filter choice against a naive search, the pieces of one deflate
// stream and the blocks found in them, the sizes each compression promises, the same bytes at every thread count,
// acceptance by other decoders and checkers, and failing sinks.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <omp.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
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
#include "png_deflate.h"
#include "png_deflate_walk.h"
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

// Images whose filtered stream ends exactly on, just before or just after a piece boundary, and pieces of a byte
// or a few, each ended so that the next piece's blocks follow it.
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
      {300, 300, 3, 4096, "many pieces, more than DEFAULT samples"},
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

constexpr io_png_compression kCompressions[] = {IO_PNG_COMPRESSION_DEFAULT, IO_PNG_COMPRESSION_FAST,
                                                IO_PNG_COMPRESSION_SMALL};

// A sink for io_png_encode_planes_early, which any of the encoder's threads may call: it keeps the bytes and
// counts the calls that began while another was still running.
struct SharedSink {
  Bytes bytes;
  std::atomic<int> inside{0}, overlaps{0};
  static int Append(void *user, const unsigned char *data, size_t size) {
    auto *s = static_cast<SharedSink *>(user);
    if (s->inside.fetch_add(1) != 0) s->overlaps++;
    s->bytes.insert(s->bytes.end(), data, data + size);
    s->inside.fetch_sub(1);
    return 0;
  }
};

Bytes EncodeEarly(const Bytes &planes, size_t nx, size_t ny, size_t nc, size_t piece, io_png_compression compression) {
  SharedSink sink;
  EXPECT_EQ(
      io_png_encode_planes_early(planes.data(), IO_PNG_U8, nx, ny, nc, piece, compression, SharedSink::Append, &sink),
      0);
  EXPECT_EQ(sink.overlaps.load(), 0) << "two threads in the sink at once";
  return sink.bytes;
}

TEST(PngEncode, SameBytesAtEveryThreadCount) {
  const SizedCase cases[] = {
      {700, 500, 3, IO_PNG_PIECE_BYTES, "four pieces of the default size"},
      {1200, 800, 3, IO_PNG_PIECE_BYTES, "more pieces than DEFAULT samples"},
      {123, 77, 2, 1000, "tens of small pieces, more than threads"},
      {3, 2, 4, IO_PNG_PIECE_BYTES, "fewer bands and pieces than threads"},
  };
  const int most = 2 * omp_get_num_procs() + 1;
  const int saved = omp_get_max_threads();
  for (const SizedCase &c : cases)
    for (const io_png_compression compression : kCompressions) {
      SCOPED_TRACE(::testing::Message() << c.why << ", compression " << int(compression));
      const Bytes planes = Planes(c.nx, c.ny, c.nc, Content::kSmooth, 9);
      omp_set_num_threads(1);
      const Bytes one = Encode(planes, c.nx, c.ny, c.nc, c.piece, compression);
      ASSERT_TRUE(DecodeWithLibpng(one).ok);
      for (int threads : {1, 2, 3, most}) {
        omp_set_num_threads(threads);
        if (threads > 1) {
          EXPECT_EQ(Encode(planes, c.nx, c.ny, c.nc, c.piece, compression), one) << threads << " threads";
        }
        EXPECT_EQ(EncodeEarly(planes, c.nx, c.ny, c.nc, c.piece, compression), one)
            << threads << " threads, pieces emitted as they are done";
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

// 8-bit planes stored at 16 bits as the tool stores them, v * 257.
Samples16 Widen16(const Bytes &planes) {
  Samples16 v(planes.size());
  for (size_t i = 0; i < v.size(); i++) v[i] = uint16_t(planes[i] * 257);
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
      {700, 500, 3, IO_PNG_PIECE_BYTES, "several pieces"},
      {123, 77, 2, 1000, "tens of small pieces, more than threads"},
      {3, 2, 4, IO_PNG_PIECE_BYTES, "fewer bands and pieces than threads"},
  };
  const int most = 2 * omp_get_num_procs() + 1;
  const int saved = omp_get_max_threads();
  for (const SizedCase &c : cases)
    for (const io_png_compression compression : kCompressions) {
      SCOPED_TRACE(::testing::Message() << c.why << ", compression " << int(compression));
      const Samples16 planes = Planes16(c.nx, c.ny, c.nc, 5);
      // Floats on 0..255 that the 16-bit float writer stores as the samples themselves: v / 257 comes back as v.
      std::vector<float> floats(planes.size());
      for (size_t i = 0; i < planes.size(); i++) floats[i] = float(planes[i]) / 257.0f;
      auto encode = [&](io_png_sample type, const void *data) {
        Bytes out;
        EXPECT_EQ(io_png_encode_planes(data, type, c.nx, c.ny, c.nc, c.piece, compression, Append, &out), 0);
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

// ---------------------------------------------------------------------------------------------------------------
// The pieces of one deflate stream, and the final block found in a deflate stream.

// Raw deflate data inflated by zlib; true only when the stream ends exactly at the data's end.
bool InflateWhole(const Bytes &deflated, size_t expected, Bytes *out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(expected + 1, 0);
  z.next_in = const_cast<Bytef *>(deflated.data());
  z.avail_in = uInt(deflated.size());
  z.next_out = out->data();
  z.avail_out = uInt(out->size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  out->resize(out->size() - z.avail_out);
  inflateEnd(&z);
  return whole;
}

// Words of a small vocabulary in random order: matches of every length and distance, dynamic codes in every block.
Bytes Words(size_t size, uint32_t seed) {
  static const char *const kWords[] = {"cartoon ", "texture ", "lambda ", "piece ", "block ", "stream ", "the ", "of "};
  Bytes v;
  while (v.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    const char *w = kWords[seed >> 29];
    v.insert(v.end(), w, w + std::strlen(w));
    if ((seed >> 20 & 15) == 0) v.push_back(static_cast<unsigned char>(seed >> 8));
  }
  v.resize(size);
  return v;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  Bytes v(size);
  for (unsigned char &b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  return v;
}

// Data of every kind cut into pieces of several sizes: each piece deflated on its own at a level of libdeflate's
// range, the pieces joined by simple concatenation inflate to the data, and each piece but the last ends with an
// empty stored block, so that it ends on a byte boundary with no final block.
TEST(PngDeflate, PiecesJoinIntoOneStream) {
  const struct {
    Bytes data;
    const char *why;
  } inputs[] = {
      {Bytes{42}, "one byte"},
      {Bytes(300000, 0), "one value: long matches, blocks of few symbols"},
      {RandomBytes(200000, 1), "random bytes: stored blocks"},
      {Words(600000, 2), "words: several blocks of dynamic codes"},
  };
  for (const auto &in : inputs)
    for (int level : {0, 1, 6, 9, 12})
      for (size_t piece : {size_t(1), size_t(1000), size_t(65536), in.data.size()}) {
        if (piece == 1 && in.data.size() > 1000) continue;
        SCOPED_TRACE(::testing::Message() << in.why << ", level " << level << ", pieces of " << piece);
        libdeflate_compressor *const c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        Bytes joined, out(io_png_deflate_piece_bound(piece));
        for (size_t start = 0; start < in.data.size(); start += piece) {
          const size_t size = std::min(piece, in.data.size() - start);
          const bool last = start + size == in.data.size();
          const size_t made = io_png_deflate_piece(c, in.data.data() + start, size, out.data(), out.size(), last);
          ASSERT_GT(made, 0u) << "at " << start;
          if (!last) {
            ASSERT_GE(made, 5u);
            EXPECT_EQ(Bytes(out.begin() + made - 4, out.begin() + made), (Bytes{0, 0, 0xff, 0xff})) << "at " << start;
          }
          joined.insert(joined.end(), out.begin(), out.begin() + made);
        }
        libdeflate_free_compressor(c);
        Bytes inflated;
        EXPECT_TRUE(InflateWhole(joined, in.data.size(), &inflated));
        EXPECT_TRUE(inflated == in.data);
      }
}

TEST(PngDeflate, APieceNeedsItsBoundOfRoom) {
  const Bytes data = RandomBytes(5000, 3);
  libdeflate_compressor *const c = libdeflate_alloc_compressor(6);
  ASSERT_NE(c, nullptr);
  const size_t bound = io_png_deflate_piece_bound(data.size());
  Bytes out(bound);
  EXPECT_EQ(io_png_deflate_piece(c, data.data(), data.size(), out.data(), bound - 1, 0), 0u);
  EXPECT_GT(io_png_deflate_piece(c, data.data(), data.size(), out.data(), bound, 0), 0u);
  libdeflate_free_compressor(c);
}

// A stream made by zlib: `before` ended by a full flush (on a byte boundary), then `last` in one final block,
// whose header is then at 8 times the bytes before it.
struct MadeStream {
  Bytes bytes;
  size_t final_header;
};

MadeStream ZlibStream(const Bytes &before, const Bytes &last, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  MadeStream made;
  made.bytes.assign(deflateBound(&z, before.size() + last.size()) + 64, 0);
  z.next_in = const_cast<Bytef *>(before.data());
  z.avail_in = uInt(before.size());
  z.next_out = made.bytes.data();
  z.avail_out = uInt(made.bytes.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  made.final_header = 8 * (made.bytes.size() - z.avail_out);
  z.next_in = const_cast<Bytef *>(last.data());
  z.avail_in = uInt(last.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  made.bytes.resize(made.bytes.size() - z.avail_out);
  deflateEnd(&z);
  return made;
}

// The final block is found behind blocks of every type (stored, fixed and dynamic codes, Huffman codes alone),
// and is itself of each type; every proper prefix of a stream, a block of the reserved type, a stream that has no
// final block and a back-reference before the first byte are refused, leaving the offsets as they were.
TEST(PngDeflate, FindsTheFinalBlockBehindBlocksOfEveryType) {
  const struct {
    int level, strategy;
    const char *why;
  } kinds[] = {{0, Z_DEFAULT_STRATEGY, "stored blocks"},
               {6, Z_FIXED, "fixed codes"},
               {6, Z_DEFAULT_STRATEGY, "dynamic codes"},
               {9, Z_HUFFMAN_ONLY, "literals only"}};
  const Bytes befores[] = {Bytes{}, Words(70000, 4), RandomBytes(3000, 5)};
  const Bytes lasts[] = {Words(700, 6), RandomBytes(300, 7), Bytes{9}};
  for (const auto &kind : kinds)
    for (const Bytes &before : befores)
      for (const Bytes &last : lasts) {
        SCOPED_TRACE(::testing::Message()
                     << kind.why << ", " << before.size() << " bytes before, " << last.size() << " in the final block");
        const MadeStream made = ZlibStream(before, last, kind.level, kind.strategy);
        size_t header = 1, end = 1;
        ASSERT_EQ(io_png_find_final_block(made.bytes.data(), made.bytes.size(), &header, &end), 1);
        EXPECT_EQ(header, made.final_header);
        EXPECT_EQ((end + 7) / 8, made.bytes.size()) << "the stream ends in the final block's last byte";
      }
  const MadeStream made = ZlibStream(Words(3000, 8), Words(500, 9), 6, Z_DEFAULT_STRATEGY);
  for (size_t size = 0; size < made.bytes.size(); size++) {
    size_t header = 1, end = 1;
    EXPECT_EQ(io_png_find_final_block(made.bytes.data(), size, &header, &end), 0) << size << " bytes";
    EXPECT_EQ(header, 1u);
    EXPECT_EQ(end, 1u);
  }
  size_t header = 1, end = 1;
  const Bytes reserved = {0x07, 0, 0, 0};  // final, type 3
  EXPECT_EQ(io_png_find_final_block(reserved.data(), reserved.size(), &header, &end), 0);
  const size_t synced = made.final_header / 8;  // up to the end of the full flush
  EXPECT_EQ(io_png_find_final_block(made.bytes.data(), synced, &header, &end), 0) << "no final block";
  EXPECT_EQ(header, 1u);
  // Fixed codes: a literal and a copy of it (length 3, distance 1) are one final block of 30 bits; the copy
  // alone reaches before the first byte, which zlib refuses.
  const Bytes copy_after_literal = {0x4b, 0x04, 0x02, 0x00}, copy_alone = {0x03, 0x02, 0x00};
  EXPECT_EQ(io_png_find_final_block(copy_alone.data(), copy_alone.size(), &header, &end), 0);
  EXPECT_EQ(header, 1u);
  ASSERT_EQ(io_png_find_final_block(copy_after_literal.data(), copy_after_literal.size(), &header, &end), 1);
  EXPECT_EQ(header, 0u);
  EXPECT_EQ(end, 30u);
  // Random bytes, and a made stream with random bits flipped: a verdict, within the bytes, every time.
  for (uint32_t seed = 1; seed <= 3000; seed++) {
    Bytes bytes = seed % 2 == 0 ? RandomBytes(seed % 300, seed) : made.bytes;
    if (seed % 2 == 1) bytes[seed * 7919 % bytes.size()] ^= static_cast<unsigned char>(1u << seed % 8);
    size_t at = 0, after = 0;
    if (io_png_find_final_block(bytes.data(), bytes.size(), &at, &after) == 1) {
      EXPECT_LT(at, after) << "seed " << seed;
      EXPECT_LE(after, 8 * bytes.size()) << "seed " << seed;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The compressions.

Bytes EncodeAs(const void *planes, io_png_sample sample, size_t nx, size_t ny, size_t nc, size_t piece,
               io_png_compression compression) {
  Bytes out;
  EXPECT_EQ(io_png_encode_planes(planes, sample, nx, ny, nc, piece, compression, Append, &out), 0);
  return out;
}

// An image as 8- or 16-bit planes, and the interleaved bytes a decoder gives for it.
struct TestImage {
  io_png_sample sample;
  size_t nx, ny, nc;
  Bytes planes8;
  Samples16 planes16;
  const void *data() const { return sample == IO_PNG_U8 ? static_cast<const void *>(planes8.data()) : planes16.data(); }
  Bytes Pixels() const {
    return sample == IO_PNG_U8 ? Interleave(planes8, nx, ny, nc) : Interleave16(planes16, nx, ny, nc);
  }
};

TestImage Image8(size_t nx, size_t ny, size_t nc, Content content) {
  return {IO_PNG_U8, nx, ny, nc, Planes(nx, ny, nc, content, unsigned(nx + ny)), {}};
}

TestImage Image16(size_t nx, size_t ny, size_t nc) { return {IO_PNG_U16, nx, ny, nc, {}, Planes16(nx, ny, nc, 11)}; }

// Every compression stores the same pixels; SMALL tries every level on every piece, so its file is never larger
// than DEFAULT's or FAST's, whatever the image and the pieces.
TEST(PngEncode, SmallIsNeverLargerThanDefaultOrFast) {
  const struct {
    TestImage image;
    size_t piece;
    const char *why;
  } cases[] = {
      {Image8(1100, 700, 3, Content::kSmooth), IO_PNG_PIECE_BYTES, "more pieces than DEFAULT samples"},
      {Image8(400, 300, 3, Content::kSmooth), IO_PNG_PIECE_BYTES, "fewer pieces than samples"},
      {Image8(300, 200, 3, Content::kNoise), 4096, "noise, in small pieces"},
      {Image8(37, 29, 2, Content::kFlat), IO_PNG_PIECE_BYTES, "one value, one piece"},
      {Image16(700, 500, 3), IO_PNG_PIECE_BYTES, "16-bit samples with noise in their low bytes"},
      {Image16(123, 77, 4), 1000, "16-bit samples in small pieces"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const TestImage &im = c.image;
    Bytes files[3];
    for (const io_png_compression compression : kCompressions) {
      files[compression] = EncodeAs(im.data(), im.sample, im.nx, im.ny, im.nc, c.piece, compression);
      const Decoded d = DecodeWithLibpng(files[compression]);
      ASSERT_TRUE(d.ok) << "compression " << int(compression);
      EXPECT_EQ(d.pixels, im.Pixels()) << "compression " << int(compression);
    }
    EXPECT_LE(files[IO_PNG_COMPRESSION_SMALL].size(), files[IO_PNG_COMPRESSION_DEFAULT].size());
    EXPECT_LE(files[IO_PNG_COMPRESSION_SMALL].size(), files[IO_PNG_COMPRESSION_FAST].size());
  }
}

// DEFAULT deflates its samples at both its levels and the other pieces at the level they favour: on an 8-bit
// photograph-like image the lazy level, well below FAST's size; on 16-bit samples with noise in their low bytes
// the fast level, as FAST does (no larger than FAST: its samples keep the smaller of the two). FAST and SMALL
// differ, SMALL being the smaller, so that the two cannot be swapped unseen.
TEST(PngEncode, DefaultTakesTheLevelItsSamplesFavour) {
  const struct {
    TestImage image;
    double most_of_fast;  // DEFAULT's size at most this fraction of FAST's
    const char *why;
  } cases[] = {
      {Image8(2000, 1500, 3, Content::kSmooth), 0.95, "8-bit ramps with a little noise: the lazy level"},
      {Image16(900, 600, 3), 1.0, "16-bit samples: the fast level"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const TestImage &im = c.image;
    ASSERT_GT(FilteredSize(im.nx, im.ny, im.nc * (im.sample == IO_PNG_U8 ? 1 : 2)), 9 * IO_PNG_PIECE_BYTES)
        << "more pieces than samples";
    size_t size[3];
    for (const io_png_compression compression : kCompressions)
      size[compression] = EncodeAs(im.data(), im.sample, im.nx, im.ny, im.nc, IO_PNG_PIECE_BYTES, compression).size();
    EXPECT_LE(double(size[IO_PNG_COMPRESSION_DEFAULT]), c.most_of_fast * double(size[IO_PNG_COMPRESSION_FAST]))
        << "default " << size[IO_PNG_COMPRESSION_DEFAULT] << ", fast " << size[IO_PNG_COMPRESSION_FAST];
    EXPECT_LT(size[IO_PNG_COMPRESSION_SMALL], size[IO_PNG_COMPRESSION_FAST]);
  }
}

// The zlib stream that zlib makes of a filtered stream deflated piece by piece, each on its own and ended as the
// encoder ends them, at level 6 with the given strategy: its brief search (Z_FILTERED, lazy matching to 16 bytes,
// chains of 4) or its run-length one (Z_RLE).
size_t ZlibStreamSize(const Bytes &filtered, size_t piece, int strategy) {
  size_t total = 2 + 4;  // header and check value
  for (size_t at = 0; at < filtered.size(); at += piece) {
    const size_t n = std::min(piece, filtered.size() - at);
    const bool last = at + n == filtered.size();
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, strategy), Z_OK);
    if (strategy == Z_FILTERED) {
      EXPECT_EQ(deflateTune(&z, 8, 16, 16, 4), Z_OK);
    }
    Bytes out(compressBound(uLong(n)) + 16);
    z.next_in = const_cast<Bytef *>(&filtered[at]);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
    total += out.size() - z.avail_out;
    deflateEnd(&z);
  }
  return total;
}

// Mid-grey with a grain of a few levels and flat patches, as a texture output looks.
Bytes Grain(size_t nx, size_t ny, size_t nc) {
  Bytes v = Planes(nx, ny, nc, Content::kNoise, 5);
  for (size_t i = 0; i < v.size(); i++) {
    const size_t x = i % nx, y = i / nx % ny;
    v[i] = static_cast<unsigned char>((x / 16 + y / 16) % 3 == 0 ? 128 : 126 + v[i] % 5);
  }
  return v;
}

// On an image of at most IO_PNG_SAMPLE_PIECES pieces, DEFAULT tries each of its levels on every piece and keeps
// the level smallest in all, zlib's brief and run-length searches among them: its stream is never larger than
// either's. On 16-bit samples of a smooth image (the README scene's cartoon at 16 bits, say) the brief search beats
// libdeflate's levels, and on a texture's grain the run-length one beats every other.
TEST(PngEncode, DefaultIsNeverLargerThanZlibsSearches) {
  const struct {
    TestImage image;
    const char *why;
  } cases[] = {
      {Image8(400, 300, 3, Content::kSmooth), "8-bit ramps with a little noise"},
      {Image8(300, 200, 1, Content::kNoise), "8-bit noise"},
      {{IO_PNG_U8, 400, 300, 3, Grain(400, 300, 3), {}}, "a texture's grain"},
      {Image16(256, 192, 3), "16-bit samples, two pieces"},
      {{IO_PNG_U16, 256, 192, 3, {}, Widen16(Planes(256, 192, 3, Content::kSmooth, 7))}, "16-bit smooth samples"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const TestImage &im = c.image;
    const size_t filtered = FilteredSize(im.nx, im.ny, im.nc * (im.sample == IO_PNG_U8 ? 1 : 2));
    ASSERT_LE(filtered, 8 * IO_PNG_PIECE_BYTES) << "every piece a sample";
    const Bytes idat =
        IdatData(EncodeAs(im.data(), im.sample, im.nx, im.ny, im.nc, IO_PNG_PIECE_BYTES, IO_PNG_COMPRESSION_DEFAULT));
    Bytes stream(filtered + 1);
    uLongf size = stream.size();
    ASSERT_EQ(uncompress(stream.data(), &size, idat.data(), idat.size()), Z_OK);
    ASSERT_EQ(size, filtered);
    stream.resize(size);
    EXPECT_LE(idat.size(), ZlibStreamSize(stream, IO_PNG_PIECE_BYTES, Z_FILTERED));
    EXPECT_LE(idat.size(), ZlibStreamSize(stream, IO_PNG_PIECE_BYTES, Z_RLE));
  }
}

// The writers go through the same encoder: io_png_write_u8 and io_png_write_f32 store the encoder's bytes.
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

// Either encoder, whether it emits at the end or as pieces are done, stops at the sink's first failure.
TEST(PngEncode, AFailingSinkStopsTheEncoding) {
  const size_t nx = 200, ny = 100, nc = 3;
  const Bytes planes = Planes(nx, ny, nc, Content::kNoise, 6);
  struct Counter {
    int fail_at;
    std::atomic<int> calls{0};
  };
  auto sink = [](void *user, const unsigned char *, size_t) {
    auto *c = static_cast<Counter *>(user);
    return c->calls++ == c->fail_at ? -1 : 0;
  };
  for (const auto encode : {io_png_encode_planes, io_png_encode_planes_early}) {
    SCOPED_TRACE(encode == io_png_encode_planes ? "emitted at the end" : "emitted as pieces are done");
    Counter all{-1};
    ASSERT_EQ(encode(planes.data(), IO_PNG_U8, nx, ny, nc, 2000, IO_PNG_COMPRESSION_DEFAULT, sink, &all), 0);
    ASSERT_GT(all.calls, 3);
    for (int k = 0; k < all.calls; k++) {
      Counter c{k};
      EXPECT_EQ(encode(planes.data(), IO_PNG_U8, nx, ny, nc, 2000, IO_PNG_COMPRESSION_DEFAULT, sink, &c), -1)
          << "call " << k;
      EXPECT_EQ(c.calls, k + 1) << "the sink was called again after it failed";
    }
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
