// Tests of the PNG module: fixtures written and decoded with plain libpng calls, round trips, quantisation,
// bad files, refused writes, the standard streams and the fixed-layout readers.
#include "io_png.h"
#include "io_png_output.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "io_png_readers.h"
#include "io_png_unknown_values.h"
#include "libpng_decode.h"
#include "malloc_owned.h"
#include "png_fixtures.h"
#include "png_read.h"
#include "quantise_cases.h"
#include "test_files.h"

namespace {

using libpng_decode::Decoded;
using libpng_decode::DecodeFileWithLibpng;
using libpng_decode::ExpectWrittenHeader;
using libpng_decode::Interleave;
using malloc_owned::Owned;
using png_fixtures::Be32;
using png_fixtures::Chunk;
using png_fixtures::GreyIhdr;
using png_fixtures::IhdrData;
using png_fixtures::kSignature;
using png_fixtures::Zlib;
using test_files::LowestFreeFd;
using test_files::ReadFile;
using test_files::WriteFile;

namespace fs = std::filesystem;

using io_png_readers::kReaders;
using io_png_readers::Layout;
using io_png_readers::Reader;

// The general readers promise to leave the sizes untouched on failure; the others have no channel count.
// The readers that report nc, and leave all three sizes untouched when they fail: all but the layout readers.
bool ReportsChannels(const Reader &r) { return r.layout == Layout::kGeneral || r.layout == Layout::kColours; }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

int ChannelsOf(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // grey, palette
  }
}

// ---------------------------------------------------------------------------------------------------------------
// An independent writer and decoder built from plain libpng calls.

// A PNG fixture: its header, and for palette images the palette size; samples are generated from it.
struct PngKind {
  const char *why;
  uint32_t w, h;
  int colour_type;
  int bit_depth;
  int interlace;
  bool trns;
  int palette_size;  // palette images only
};

// Interleaved samples at the file's bit depth, covering 0 and the largest value.
std::vector<uint16_t> SamplesFor(const PngKind &k) {
  const uint32_t top =
      k.colour_type == PNG_COLOR_TYPE_PALETTE ? uint32_t(k.palette_size - 1) : (uint32_t(1) << k.bit_depth) - 1;
  std::vector<uint16_t> v(size_t(k.w) * k.h * ChannelsOf(k.colour_type));
  uint32_t state = 2463534242u ^ (k.w * 131u + k.h * 17u + uint32_t(k.colour_type) * 7u + uint32_t(k.bit_depth));
  for (auto &s : v) {
    state = state * 1664525u + 1013904223u;
    s = uint16_t((state >> 8) % (top + 1));
  }
  v[0] = uint16_t(top);
  if (v.size() > 1) v[1] = 0;
  return v;
}

// The planes io_png_read_u8 must return: one per channel, 16-bit samples reduced to their high byte.
std::vector<unsigned char> ExpectedPlanes(const PngKind &k, const std::vector<uint16_t> &v) {
  const size_t nc = ChannelsOf(k.colour_type), n = size_t(k.w) * k.h;
  std::vector<unsigned char> planes(n * nc);
  for (size_t c = 0; c < nc; c++)
    for (size_t i = 0; i < n; i++)
      planes[c * n + i] = static_cast<unsigned char>(k.bit_depth == 16 ? v[i * nc + c] >> 8 : v[i * nc + c]);
  return planes;
}

// libpng calls only; the rows, palette and transparency are all prepared by the caller so nothing with a
// destructor is created after setjmp.
bool EncodeRows(FILE *fp, const PngKind &k, png_bytepp rows, const png_color *palette, const png_byte *alphas,
                const png_color_16 *trans) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, k.w, k.h, k.bit_depth, k.colour_type, k.interlace, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  if (k.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, k.palette_size);
  if (k.trns) png_set_tRNS(png, info, alphas, k.palette_size, trans);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Packs the samples as the file's bit depth says (low depths most significant bits first, 16 bits big-endian).
// A palette image gets the caller's palette and tRNS alphas, or by default colours and alphas of its own.
bool WritePng(const std::string &path, const PngKind &k, const std::vector<uint16_t> &v,
              const png_color *own_palette = nullptr, const png_byte *own_alphas = nullptr) {
  const size_t nc = ChannelsOf(k.colour_type), bd = k.bit_depth;
  const size_t rowbytes = (k.w * nc * bd + 7) / 8;
  std::vector<png_byte> block(rowbytes * k.h, 0);
  std::vector<png_bytep> rows(k.h);
  for (size_t y = 0; y < k.h; y++) {
    png_byte *row = rows[y] = block.data() + y * rowbytes;
    for (size_t s = 0; s < k.w * nc; s++) {
      const uint16_t val = v[y * k.w * nc + s];
      if (bd == 16) {
        row[2 * s] = png_byte(val >> 8);
        row[2 * s + 1] = png_byte(val & 0xff);
      } else if (bd == 8) {
        row[s] = png_byte(val);
      } else {
        const size_t bit = s * bd;
        row[bit / 8] = png_byte(row[bit / 8] | (val << (8 - bd - bit % 8)));
      }
    }
  }
  // Palette colours differ from their indices, so a reader that expanded the palette would be caught.
  png_color palette[256];
  png_byte alphas[256];
  for (int i = 0; i < 256; i++) {
    palette[i] = png_color{png_byte(255 - i), png_byte(i * 7 + 3), png_byte(i * 13 + 100)};
    alphas[i] = png_byte(i * 5 + 1);
  }
  // The transparent colour is the first pixel's, so an expansion to alpha would change the image.
  png_color_16 trans{};
  trans.gray = trans.red = v[0];
  trans.green = nc >= 3 ? v[1] : 0;
  trans.blue = nc >= 3 ? v[2] : 0;

  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  const bool ok = EncodeRows(fp, k, rows.data(), own_palette != nullptr ? own_palette : palette,
                             own_alphas != nullptr ? own_alphas : alphas, &trans);
  return fclose(fp) == 0 && ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Each test gets its own directory, removed afterwards.
class IoPng : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::FreshTestDirectory("io_png_test"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string &name) const { return dir_ + name; }

  std::string dir_;
};

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  uint32_t state = seed * 2654435761u + 1;
  for (auto &s : v) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<unsigned char>(state >> 24);
  }
  return v;
}

// Both general readers must give these sizes and planes for the file, as bytes and as floats.
void ExpectGeneralReadersGive(const std::string &path, size_t w, size_t h, size_t nc,
                              const std::vector<unsigned char> &planes) {
  size_t nx = 0, ny = 0, rc = 0;
  Owned<unsigned char> u8(io_png_read_u8(path.c_str(), &nx, &ny, &rc));
  ASSERT_NE(u8, nullptr);
  EXPECT_EQ(nx, w);
  EXPECT_EQ(ny, h);
  ASSERT_EQ(rc, nc);
  ASSERT_EQ(nx * ny * rc, planes.size());
  EXPECT_EQ(std::vector<unsigned char>(u8.get(), u8.get() + planes.size()), planes);

  nx = ny = rc = 0;
  Owned<float> f32(io_png_read_f32(path.c_str(), &nx, &ny, &rc));
  ASSERT_NE(f32, nullptr);
  ASSERT_EQ(nx * ny * rc, planes.size());
  for (size_t i = 0; i < planes.size(); i++) ASSERT_EQ(f32[i], float(planes[i])) << "sample " << i;
}

TEST_F(IoPng, WriteThenReadGivesTheSameBuffer) {
  struct Size {
    uint32_t nx, ny;
    const char *why;
  };
  const Size sizes[] = {{1, 1, "single pixel: only the first interlace pass"},
                        {7, 5, "odd sizes: partial interlace blocks"},
                        {1, 9, "one column"},
                        {9, 1, "one row"},
                        {16, 8, "whole 8x8 interlace blocks"}};
  for (uint8_t nc = 1; nc <= 4; nc++) {
    for (const Size &s : sizes) {
      SCOPED_TRACE(::testing::Message() << "nc " << int(nc) << ", " << s.nx << "x" << s.ny << " (" << s.why << ")");
      const size_t count = size_t(s.nx) * s.ny * nc;
      const std::vector<unsigned char> data = Pattern(count, s.nx * 10 + s.ny + nc * 1000);
      const std::string u8_path = Path("u8.png"), f32_path = Path("f32.png");
      ASSERT_EQ(io_png_write_u8(u8_path.c_str(), data.data(), s.nx, s.ny, nc), 0);

      const Decoded d = DecodeFileWithLibpng(u8_path);
      ExpectWrittenHeader(d, s.nx, s.ny, nc);
      EXPECT_EQ(d.pixels, Interleave(data, s.nx, s.ny, nc)) << "planes interleaved wrongly";

      ExpectGeneralReadersGive(u8_path, s.nx, s.ny, nc, data);

      // Whole-number floats must give the very same file as their bytes.
      const std::vector<float> as_float(data.begin(), data.end());
      ASSERT_EQ(io_png_write_f32(f32_path.c_str(), as_float.data(), s.nx, s.ny, nc), 0);
      EXPECT_EQ(ReadFile(f32_path), ReadFile(u8_path));
    }
  }
}

TEST_F(IoPng, FloatWriterRoundsHalvesUpAndClamps) {
  ASSERT_EQ(std::nextafter(0.5f, 0.0f), 0.5f - std::ldexp(1.0f, -25));
  ASSERT_EQ(std::nextafter(254.5f, 0.0f), 0x1.fcfffep+7f);
  const auto &cases = quantise_cases::kCases;
  const uint32_t n = sizeof cases / sizeof cases[0];
  std::vector<float> in;
  for (const auto &c : cases) in.push_back(c.in);
  const std::string path = Path("q.png");
  ASSERT_EQ(io_png_write_f32(path.c_str(), in.data(), n, 1, 1), 0);
  size_t nx = 0, ny = 0, nc = 0;
  Owned<unsigned char> out(io_png_read_u8(path.c_str(), &nx, &ny, &nc));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(nx * ny * nc, n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(int(out[i]), int(cases[i].out)) << cases[i].in << ": " << cases[i].why;
}

// The array form of the same rounding, on all threads: a count large enough for several threads, counts that are
// no multiple of anything, and 0, which writes nothing.
TEST(IoPngQuantise, ArraysGiveTheFloatWritersBytes) {
  const auto &cases = quantise_cases::kCases;
  const size_t n = sizeof cases / sizeof cases[0];
  for (const size_t count : {size_t{0}, size_t{1}, n, n * 20000 + 3}) {
    SCOPED_TRACE(::testing::Message() << count << " samples");
    std::vector<float> in(count);
    for (size_t i = 0; i < count; i++) in[i] = cases[i % n].in;
    std::vector<unsigned char> out(count + 1, 77);
    ASSERT_EQ(io_png_quantise(in.data(), count, IO_PNG_U8, out.data()), 0);
    for (size_t i = 0; i < count; i++)
      ASSERT_EQ(int(out[i]), int(cases[i % n].out)) << cases[i % n].in << ": " << cases[i % n].why << " at " << i;
    EXPECT_EQ(out[count], 77) << "a byte beyond the count was written";
  }
}

// io_png_quantise stores into the integer kinds only: a float kind or a value outside the enumeration, and a null
// buffer for a count above 0, give -1 with errno EINVAL and leave out as it was; a count of 0 takes null buffers.
TEST(IoPngQuantise, OnlyIntegerKindsAreTargets) {
  const float in[3] = {1.5f, 2.0f, 300.0f};
  for (const int refused : {int{IO_PNG_F32}, int{IO_PNG_F32_16}, 4, -1}) {
    SCOPED_TRACE(::testing::Message() << "kind " << refused);
    float out[3] = {7, 7, 7};
    errno = 0;
    EXPECT_EQ(io_png_test_quantise(in, 3, refused, out), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(out[0] == 7 && out[1] == 7 && out[2] == 7);
  }
  unsigned char bytes[3] = {7, 7, 7};
  EXPECT_EQ(io_png_quantise(nullptr, 3, IO_PNG_U8, bytes), -1);
  EXPECT_EQ(io_png_quantise(in, 3, IO_PNG_U16, nullptr), -1);
  EXPECT_EQ(io_png_quantise(nullptr, 0, IO_PNG_U16, nullptr), 0);
  EXPECT_EQ(io_png_quantise(in, 3, IO_PNG_U8, bytes), 0);
  EXPECT_TRUE(bytes[0] == 2 && bytes[1] == 2 && bytes[2] == 255);
}

TEST_F(IoPng, SixteenBitFloatWriterRoundsTimes257HalvesUpAndClamps) {
  const auto &cases = quantise_cases::kCases16;
  const uint32_t n = sizeof cases / sizeof cases[0];
  std::vector<float> in;
  for (const auto &c : cases) in.push_back(c.in);
  const std::string path = Path("q16.png");
  ASSERT_EQ(io_png_write(path.c_str(), in.data(), IO_PNG_F32_16, n, 1, 1, IO_PNG_COMPRESSION_DEFAULT), 0);
  const Decoded d = DecodeFileWithLibpng(path);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.bit_depth, 16);
  ASSERT_EQ(d.pixels.size(), 2 * n);
  std::vector<uint16_t> array(n);
  ASSERT_EQ(io_png_quantise(in.data(), n, IO_PNG_U16, array.data()), 0);
  for (uint32_t i = 0; i < n; i++) {
    EXPECT_EQ(unsigned(d.pixels[2 * i] << 8 | d.pixels[2 * i + 1]), cases[i].out)
        << cases[i].in << ": " << cases[i].why;
    EXPECT_EQ(unsigned(array[i]), cases[i].out) << "io_png_quantise to IO_PNG_U16: " << cases[i].why;
  }
}

// Every 16-bit sample read at full depth (v / 257 in float) is stored again as itself: a 16-bit image keeps its
// samples through a read and a write.
TEST(IoPngQuantise, EverySixteenBitSampleOverTwoHundredFiftySevenComesBack) {
  std::vector<float> in(65536);
  for (size_t v = 0; v < in.size(); v++) in[v] = float(v) / 257.0f;
  std::vector<uint16_t> out(in.size());
  ASSERT_EQ(io_png_quantise(in.data(), in.size(), IO_PNG_U16, out.data()), 0);
  for (size_t v = 0; v < in.size(); v++) ASSERT_EQ(out[v], v) << "from " << in[v];
}

TEST_F(IoPng, SixteenBitWriteThenReadGivesTheSameSamples) {
  for (uint8_t nc = 1; nc <= 4; nc++) {
    SCOPED_TRACE(::testing::Message() << "nc " << int(nc));
    const uint32_t nx = 7, ny = 5;
    const std::vector<unsigned char> bytes = Pattern(size_t(nx) * ny * nc * 2, 40u + nc);
    std::vector<uint16_t> data(size_t(nx) * ny * nc);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    data[0] = 65535;
    data[1] = 0;
    const std::string path = Path("u16.png");
    ASSERT_EQ(io_png_write(path.c_str(), data.data(), IO_PNG_U16, nx, ny, nc, IO_PNG_COMPRESSION_DEFAULT), 0);
    const Decoded d = DecodeFileWithLibpng(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bit_depth, 16);
    EXPECT_EQ(d.colour_type, libpng_decode::kColourTypeOf[nc]);
    EXPECT_EQ(d.interlace, PNG_INTERLACE_ADAM7);
    size_t rx = 0, ry = 0, rc = 0;
    Owned<uint16_t> back(
        static_cast<uint16_t *>(io_png_read(path.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, 0}, &rx, &ry, &rc)));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(rx == nx && ry == ny && rc == nc);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.get())) << "samples changed";
    // The stored samples' readers take the high byte, as they do of any 16-bit file.
    std::vector<unsigned char> high(data.size());
    std::transform(data.begin(), data.end(), high.begin(),
                   [](uint16_t v) { return static_cast<unsigned char>(v >> 8); });
    ExpectGeneralReadersGive(path, nx, ny, nc, high);
  }
}

// Hand-made files of each kind, read as colours in every sample kind: what each gives, worked out from the file's
// samples and palette.
TEST_F(IoPng, ColourReadersGiveTheColoursOfEveryKindOfFile) {
  constexpr unsigned kFullDepth = 1u << 8;  // in a case's flags: the float column is read as IO_PNG_F32_16
  const png_color kGreys[3] = {{10, 10, 10}, {200, 200, 200}, {77, 77, 77}};
  const png_color kColours[2] = {{1, 2, 3}, {9, 9, 9}};
  const png_byte kAlphas[3] = {0, 128, 255};
  struct Case {
    const char *why;
    PngKind kind;
    std::vector<uint16_t> samples;  // interleaved, at the file's depth
    const png_color *palette;
    unsigned flags;
    size_t nc;
    std::vector<unsigned> u8, u16;  // planar
    std::vector<float> f32;         // planar, IO_PNG_F32 (IO_PNG_F32_16 with kFullDepth)
  };
  const Case cases[] = {
      {"1-bit grey: x 255",
       {"", 3, 1, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, false, 0},
       {1, 0, 1},
       nullptr,
       0,
       1,
       {255, 0, 255},
       {65535, 0, 65535},
       {255, 0, 255}},
      {"2-bit grey: x 85",
       {"", 3, 1, PNG_COLOR_TYPE_GRAY, 2, PNG_INTERLACE_NONE, false, 0},
       {3, 1, 2},
       nullptr,
       0,
       1,
       {255, 85, 170},
       {65535, 85 * 257, 170 * 257},
       {255, 85, 170}},
      {"4-bit grey, interlaced, with tRNS: x 17, no alpha",
       {"", 3, 1, PNG_COLOR_TYPE_GRAY, 4, PNG_INTERLACE_ADAM7, true, 0},
       {15, 1, 7},
       nullptr,
       0,
       1,
       {255, 17, 119},
       {65535, 17 * 257, 119 * 257},
       {255, 17, 119}},
      {"palette of greys with tRNS: one grey plane, no alpha",
       {"", 2, 1, PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE, true, 3},
       {1, 2},
       kGreys,
       0,
       1,
       {200, 77},
       {200 * 257, 77 * 257},
       {200, 77}},
      {"palette of colours: the entries' red, green and blue planes",
       {"", 2, 1, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, false, 2},
       {0, 1},
       kColours,
       0,
       3,
       {1, 9, 2, 9, 3, 9},
       {257, 9 * 257, 514, 9 * 257, 771, 9 * 257},
       {1, 9, 2, 9, 3, 9}},
      {"16-bit grey: the high byte, or at full depth v / 257",
       {"", 2, 1, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE, false, 0},
       {1000, 65534},
       nullptr,
       kFullDepth,
       1,
       {3, 255},
       {1000, 65534},
       {0x1.f20df2p+1f, 0x1.fdfe02p+7f}},
      {"8-bit grey at full depth: 257 v / 257 = v",
       {"", 2, 1, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, false, 0},
       {0, 255},
       nullptr,
       kFullDepth,
       1,
       {0, 255},
       {0, 65535},
       {0, 255}},
      {"grey and alpha: alpha kept",
       {"", 1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, false, 0},
       {5, 9},
       nullptr,
       0,
       2,
       {5, 9},
       {5 * 257, 9 * 257},
       {5, 9}},
      {"grey and alpha: alpha dropped",
       {"", 1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, false, 0},
       {5, 9},
       nullptr,
       IO_PNG_DROP_ALPHA,
       1,
       {5},
       {5 * 257},
       {5}},
      {"16-bit RGBA at full depth, alpha dropped",
       {"", 1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE, false, 0},
       {1000, 257, 65535, 7},
       nullptr,
       IO_PNG_DROP_ALPHA | kFullDepth,
       3,
       {3, 1, 255},
       {1000, 257, 65535},
       {0x1.f20df2p+1f, 1, 255}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = Path("colours.png");
    ASSERT_TRUE(WritePng(path, c.kind, c.samples, c.palette, kAlphas)) << path;
    const size_t n = size_t(c.kind.w) * c.kind.h;
    size_t nx = 0, ny = 0, nc = 0;
    const unsigned flags = c.flags & ~kFullDepth;
    Owned<unsigned char> u8(
        static_cast<unsigned char *>(io_png_read(path.c_str(), {IO_PNG_U8, IO_PNG_COLOURS, flags}, &nx, &ny, &nc)));
    ASSERT_NE(u8, nullptr);
    ASSERT_TRUE(nx == c.kind.w && ny == c.kind.h && nc == c.nc) << nc;
    EXPECT_EQ(std::vector<unsigned>(u8.get(), u8.get() + n * nc), c.u8);
    Owned<uint16_t> u16(
        static_cast<uint16_t *>(io_png_read(path.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, flags}, &nx, &ny, &nc)));
    ASSERT_NE(u16, nullptr);
    ASSERT_EQ(nc, c.nc);
    EXPECT_EQ(std::vector<unsigned>(u16.get(), u16.get() + n * nc), c.u16);
    const io_png_sample floats = c.flags & kFullDepth ? IO_PNG_F32_16 : IO_PNG_F32;
    Owned<float> f32(static_cast<float *>(io_png_read(path.c_str(), {floats, IO_PNG_COLOURS, flags}, &nx, &ny, &nc)));
    ASSERT_NE(f32, nullptr);
    ASSERT_EQ(nc, c.nc);
    EXPECT_EQ(std::vector<float>(f32.get(), f32.get() + n * nc), c.f32);
  }
}

// The stored samples, three planes and one grey plane in the 16-bit kinds, worked from the file's samples: a
// 16-bit file kept whole (floats v / 257), an 8-bit one times 257 (floats exact), a 1-bit one unstretched.
TEST_F(IoPng, SixteenBitKindsReadEveryLayout) {
  struct Case {
    const char *why;
    PngKind kind;
    std::vector<uint16_t> samples;  // interleaved, at the file's depth
    io_png_layout layout;
    unsigned flags;
    size_t nc;
    std::vector<unsigned> u16;  // planar
    std::vector<float> f32_16;  // planar
  };
  const float v1000 = 1000.0f / 257.0f, v65534 = 65534.0f / 257.0f, v7 = 7.0f / 257.0f;
  // BT.709 in 15-bit fixed point, truncated, and in double rounded once.
  const unsigned grey16 = (6969u * 1000u + 23434u * 257u + 2365u * 65535u) >> 15;
  const float grey_f = float((double(v1000) * 0.212671 + 1.0 * 0.71516) + 255.0 * 0.072169);
  const Case cases[] = {
      {"16-bit grey and alpha, stored, alpha kept",
       {"", 2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, PNG_INTERLACE_NONE, false, 0},
       {1000, 7, 65534, 65535},
       IO_PNG_STORED,
       0,
       2,
       {1000, 65534, 7, 65535},
       {v1000, v65534, v7, 255}},
      {"16-bit grey and alpha, stored, alpha dropped",
       {"", 2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, PNG_INTERLACE_NONE, false, 0},
       {1000, 7, 65534, 65535},
       IO_PNG_STORED,
       IO_PNG_DROP_ALPHA,
       1,
       {1000, 65534},
       {v1000, v65534}},
      {"1-bit grey, stored: values kept, times 257",
       {"", 3, 1, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, false, 0},
       {1, 0, 1},
       IO_PNG_STORED,
       0,
       1,
       {257, 0, 257},
       {1, 0, 1}},
      {"8-bit grey as three planes",
       {"", 2, 1, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_ADAM7, false, 0},
       {3, 250},
       IO_PNG_RGB,
       0,
       3,
       {771, 250 * 257, 771, 250 * 257, 771, 250 * 257},
       {3, 250, 3, 250, 3, 250}},
      {"16-bit RGBA as one grey plane",
       {"", 1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE, false, 0},
       {1000, 257, 65535, 9},
       IO_PNG_GRAY,
       0,
       1,
       {grey16},
       {grey_f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = Path("wide.png");
    ASSERT_TRUE(WritePng(path, c.kind, c.samples, nullptr, nullptr)) << path;
    const size_t n = size_t(c.kind.w) * c.kind.h;
    size_t nx = 0, ny = 0, nc = 0;
    Owned<uint16_t> u16(
        static_cast<uint16_t *>(io_png_read(path.c_str(), {IO_PNG_U16, c.layout, c.flags}, &nx, &ny, &nc)));
    ASSERT_NE(u16, nullptr);
    ASSERT_TRUE(nx == c.kind.w && ny == c.kind.h && nc == c.nc) << nc;
    EXPECT_EQ(std::vector<unsigned>(u16.get(), u16.get() + n * nc), c.u16);
    Owned<float> f32(
        static_cast<float *>(io_png_read(path.c_str(), {IO_PNG_F32_16, c.layout, c.flags}, &nx, &ny, &nc)));
    ASSERT_NE(f32, nullptr);
    ASSERT_EQ(nc, c.nc);
    EXPECT_EQ(std::vector<float>(f32.get(), f32.get() + n * nc), c.f32_16);
  }
}

// A format outside the enumerations, unknown flags or a missing size pointer: null with errno EINVAL, the sizes
// untouched, though the file is sound.
TEST_F(IoPng, ReadRefusesFormatsItDoesNotKnow) {
  const std::string path = Path("grey.png");
  const unsigned char grey[4] = {1, 2, 3, 4};
  ASSERT_EQ(io_png_write_u8(path.c_str(), grey, 2, 2, 1), 0);
  const struct {
    int sample, layout;
    unsigned flags;
  } refused[] = {
      {IO_PNG_F32, IO_PNG_COLOURS, 4u},
      {IO_PNG_U8, IO_PNG_COLOURS, ~0u},
      {IO_PNG_U16, IO_PNG_COLOURS, 8u},
      {IO_PNG_U8, IO_PNG_STORED, 2u},
      {IO_PNG_U16, IO_PNG_GRAY, 2u},
      {4, IO_PNG_STORED, 0},
      {-1, IO_PNG_COLOURS, 0},
      {IO_PNG_U8, 4, 0},
      {IO_PNG_F32, -1, 0},
  };
  const size_t untouched = 777;
  for (const auto &f : refused) {
    SCOPED_TRACE(::testing::Message() << "sample " << f.sample << ", layout " << f.layout << ", flags " << f.flags);
    size_t nx = untouched, ny = untouched, nc = untouched;
    errno = 0;
    EXPECT_EQ(io_png_test_read(path.c_str(), f.sample, f.layout, f.flags, &nx, &ny, &nc), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(nx == untouched && ny == untouched && nc == untouched);
  }
  size_t nx = untouched, ny = untouched;
  errno = 0;
  EXPECT_EQ(io_png_read(path.c_str(), {IO_PNG_U8, IO_PNG_STORED, 0}, &nx, &ny, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(nx == untouched && ny == untouched);
}

// ---------------------------------------------------------------------------------------------------------------
// Files of every kind that libpng writes, read back by the general and the fixed-layout readers.

const PngKind kKinds[] = {
    {"grey 8", 7, 5, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, false, 0},
    {"grey 8 interlaced", 7, 5, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_ADAM7, false, 0},
    {"grey 8 single pixel", 1, 1, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, false, 0},
    {"grey 16: high bytes", 6, 3, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE, false, 0},
    {"grey 1-bit: 0..1, width not a multiple of 8", 13, 3, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, false, 0},
    {"grey 2-bit: 0..3", 7, 5, PNG_COLOR_TYPE_GRAY, 2, PNG_INTERLACE_NONE, false, 0},
    {"grey 4-bit: 0..15, interlaced", 7, 5, PNG_COLOR_TYPE_GRAY, 4, PNG_INTERLACE_ADAM7, false, 0},
    {"grey 8 with tRNS: no alpha channel", 5, 4, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, true, 0},
    {"grey+alpha 8: alpha is plane 1", 7, 5, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, false, 0},
    {"grey+alpha 16 interlaced", 5, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 16, PNG_INTERLACE_ADAM7, false, 0},
    {"RGB 8", 7, 5, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, false, 0},
    {"RGB 8 interlaced, one row", 9, 1, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, false, 0},
    {"RGB 16: high bytes", 4, 6, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE, false, 0},
    {"RGB 8 with tRNS: no alpha channel", 6, 2, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, true, 0},
    {"RGBA 8", 7, 5, PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, false, 0},
    {"RGBA 16 interlaced", 3, 5, PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_ADAM7, false, 0},
    {"palette 8-bit: indices", 7, 5, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, false, 200},
    {"palette 4-bit with tRNS, interlaced: indices", 7, 5, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7, true, 11},
    {"palette 1-bit, one column", 1, 9, PNG_COLOR_TYPE_PALETTE, 1, PNG_INTERLACE_NONE, false, 2},
};

// Writes the file of a kind and returns the planes io_png_read_u8 must give for it.
std::vector<unsigned char> WriteKind(const std::string &path, const PngKind &k) {
  const std::vector<uint16_t> samples = SamplesFor(k);
  EXPECT_TRUE(WritePng(path, k, samples)) << path;
  return ExpectedPlanes(k, samples);
}

TEST_F(IoPng, ReadersDecodeEveryKindOfFile) {
  for (const PngKind &k : kKinds) {
    SCOPED_TRACE(k.why);
    const std::string path = Path("kind.png");
    const std::vector<unsigned char> expected = WriteKind(path, k);
    ExpectGeneralReadersGive(path, k.w, k.h, size_t(ChannelsOf(k.colour_type)), expected);
  }
}

// The BT.709 weights as the fixed-layout readers apply them.
unsigned char GreyU8(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((6969u * r + 23434u * g + 2365u * b) / 32768u);
}
float GreyF32(float r, float g, float b) {
  const double sum_rg = double(r) * 0.212671 + double(g) * 0.71516;
  return float(sum_rg + double(b) * 0.072169);
}

TEST_F(IoPng, LayoutReadersGiveThreePlanesOrOneGreyPlane) {
  for (const PngKind &k : kKinds) {
    SCOPED_TRACE(k.why);
    const std::string path = Path("kind.png");
    const std::vector<unsigned char> planes = WriteKind(path, k);
    const size_t n = size_t(k.w) * k.h;
    const bool colour = ChannelsOf(k.colour_type) >= 3;
    // Alpha (the last plane of 2 or 4) is dropped; grey and palette indices are copied to all three planes.
    auto plane = [&](size_t c) { return planes.begin() + std::ptrdiff_t((colour ? c : 0) * n); };
    std::vector<float> rgb;
    for (size_t c = 0; c < 3; c++) rgb.insert(rgb.end(), plane(c), plane(c) + std::ptrdiff_t(n));
    std::vector<float> grey_u8(plane(0), plane(0) + std::ptrdiff_t(n)), grey_f32 = grey_u8;
    if (colour) {
      for (size_t i = 0; i < n; i++) {
        grey_u8[i] = GreyU8(unsigned(rgb[i]), unsigned(rgb[n + i]), unsigned(rgb[2 * n + i]));
        grey_f32[i] = GreyF32(rgb[i], rgb[n + i], rgb[2 * n + i]);
      }
    }

    for (const Reader &r : kReaders) {
      if (r.layout != Layout::kRgb && r.layout != Layout::kGrey) continue;
      SCOPED_TRACE(r.name);
      const std::vector<float> &want = r.layout == Layout::kRgb ? rgb : r.f32 ? grey_f32 : grey_u8;
      size_t nx = 0, ny = 0, nc = 0;
      Owned<unsigned char> got(static_cast<unsigned char *>(r.read(path.c_str(), &nx, &ny, &nc)));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(nx, k.w);
      EXPECT_EQ(ny, k.h);
      // Every sample as a float: the 8-bit readers' bytes are whole numbers, compared exactly.
      std::vector<float> samples(want.size());
      for (size_t i = 0; i < want.size(); i++)
        samples[i] = r.f32 ? reinterpret_cast<const float *>(got.get())[i] : float(got[i]);
      EXPECT_EQ(samples, want);
    }
  }
}

// Reads one grey value per pixel of a row of RGB(A) pixels, through both grey readers.
class GreyConversion : public IoPng {
 protected:
  void ReadGrey(const std::vector<unsigned char> &planes, uint32_t nx, uint8_t nc, std::vector<unsigned char> *u8,
                std::vector<float> *f32) {
    const std::string path = Path("grey.png");
    ASSERT_EQ(io_png_write_u8(path.c_str(), planes.data(), nx, 1, nc), 0);
    size_t w = 0, h = 0;
    Owned<unsigned char> a(io_png_read_u8_gray(path.c_str(), &w, &h));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(w * h, nx);
    Owned<float> b(io_png_read_f32_gray(path.c_str(), &w, &h));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(w * h, nx);
    u8->assign(a.get(), a.get() + nx);
    f32->assign(b.get(), b.get() + nx);
  }
};

TEST_F(GreyConversion, Bt709WeightsTruncatedInFixedPointAndRoundedInFloat) {
  struct Case {
    unsigned char r, g, b;
    unsigned char u8;
    double f32;  // the float nearest to this
    const char *why;
  };
  const Case cases[] = {
      {255, 0, 0, 54, 54.231105, "red weight"},
      {0, 255, 0, 182, 182.3658, "green weight"},
      {0, 0, 255, 18, 18.403095, "blue weight"},
      {10, 20, 30, 18, 18.59498, "fixed point truncates 18.59 to 18"},
      {255, 255, 255, 255, 255.0, "the weights sum to one: no overflow at white"},
      {0, 0, 0, 0, 0.0, "black"},
  };
  const uint32_t n = sizeof cases / sizeof cases[0];
  // RGBA: the alpha plane must play no part.
  std::vector<unsigned char> planes(4 * n);
  for (uint32_t i = 0; i < n; i++) {
    planes[i] = cases[i].r;
    planes[n + i] = cases[i].g;
    planes[2 * n + i] = cases[i].b;
    planes[3 * n + i] = static_cast<unsigned char>(i * 40 + 7);
  }
  for (uint8_t nc : {3, 4}) {
    SCOPED_TRACE(::testing::Message() << "nc " << int(nc));
    std::vector<unsigned char> u8;
    std::vector<float> f32;
    ASSERT_NO_FATAL_FAILURE(ReadGrey(planes, n, nc, &u8, &f32));
    for (uint32_t i = 0; i < n; i++) {
      SCOPED_TRACE(cases[i].why);
      EXPECT_EQ(int(u8[i]), int(cases[i].u8));
      EXPECT_EQ(f32[i], static_cast<float>(cases[i].f32));
    }
  }
}

TEST_F(GreyConversion, EqualChannelsKeepTheirValue) {
  std::vector<unsigned char> planes(3 * 256);
  for (int c = 0; c < 3; c++)
    for (int v = 0; v < 256; v++) planes[c * 256 + v] = static_cast<unsigned char>(v);
  std::vector<unsigned char> u8;
  std::vector<float> f32;
  ASSERT_NO_FATAL_FAILURE(ReadGrey(planes, 256, 3, &u8, &f32));
  for (int v = 0; v < 256; v++) {
    EXPECT_EQ(int(u8[v]), v);
    EXPECT_EQ(f32[v], float(v));
  }
}

TEST(IoPngInfo, ReturnsTheTagThroughOnePointer) {
  const char *first = io_png_info();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "using io_png 0.20110608");
  EXPECT_EQ(io_png_info(), first);
}

// ---------------------------------------------------------------------------------------------------------------
// Reader failures: null from every reader, sizes untouched by the general ones, every stream closed again.

constexpr size_t kUntouched = 777;

// Holds a valid 7x5 RGB file (non-interlaced, so IDAT holds the rows in order) to cut and corrupt, and checks
// that no test leaves a stream open.
class BadFiles : public IoPng {
 protected:
  void SetUp() override {
    IoPng::SetUp();
    const PngKind k{"rgb", 7, 5, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, false, 0};
    ASSERT_TRUE(WritePng(Path("good.png"), k, SamplesFor(k)));
    good_ = ReadFile(Path("good.png"));
    ASSERT_EQ(good_.substr(0, 8), kSignature);
    ASSERT_EQ(good_.substr(8 + 25 + 4, 4), "IDAT");
    ASSERT_GT(good_.size(), 8u + 25u + 12u + 20u + 12u);
    fd_ = LowestFreeFd();
  }
  void TearDown() override {
    EXPECT_EQ(LowestFreeFd(), fd_) << "a stream was left open";
    IoPng::TearDown();
  }
  static void ExpectEveryReaderFails(const char *path) {
    for (const Reader &r : kReaders) {
      SCOPED_TRACE(r.name);
      size_t nx = kUntouched, ny = kUntouched, nc = kUntouched;
      void *p = r.read(path, &nx, &ny, &nc);
      EXPECT_EQ(p, nullptr);
      free(p);
      if (ReportsChannels(r)) {
        EXPECT_EQ(nx, kUntouched);
        EXPECT_EQ(ny, kUntouched);
        EXPECT_EQ(nc, kUntouched);
      }
    }
  }

  std::string good_;
  int fd_ = -1;
};

TEST_F(BadFiles, EveryReaderReturnsNullAndClosesTheFile) {
  const size_t ihdr_end = 8 + 25;
  std::string bad_crc = good_;
  bad_crc[ihdr_end + 8 + 2] ^= 0x40;   // a byte of the first IDAT's compressed data
  const std::string row(1 + 4, '\0');  // filter byte and 4 grey samples
  struct Case {
    const char *why;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"3 bytes of the signature", kSignature.substr(0, 3)},
      {"first 4 bytes wrong", std::string("GIF89a\x01\x00\x01\x00", 10)},
      {"first byte wrong, the rest right", "\x88" + kSignature.substr(1) + good_.substr(8)},
      {"4 signature bytes right, the other 4 wrong", kSignature.substr(0, 4) + std::string(4, '\0') + good_.substr(8)},
      {"signature followed by garbage", kSignature + "this is not a chunk at all, only text"},
      {"signature only", kSignature},
      {"cut inside IHDR", good_.substr(0, 20)},
      {"cut after IHDR", good_.substr(0, ihdr_end)},
      {"cut inside IDAT", good_.substr(0, ihdr_end + 20)},
      {"IEND missing", good_.substr(0, good_.size() - 12)},
      {"corrupt IDAT data (CRC mismatch)", bad_crc},
      {"width 0 with a valid CRC", kSignature + GreyIhdr(0, 1) + Chunk("IDAT", Zlib(row)) + Chunk("IEND", "")},
      {"too little image data", kSignature + GreyIhdr(4, 3) + Chunk("IDAT", Zlib(row)) + Chunk("IEND", "")},
      {"bad row filter type",
       kSignature + GreyIhdr(4, 1) + Chunk("IDAT", Zlib("\x07" + row.substr(1))) + Chunk("IEND", "")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = Path("bad.png");
    ASSERT_TRUE(WriteFile(path, c.bytes));
    ExpectEveryReaderFails(path.c_str());
  }
  {
    SCOPED_TRACE("missing file");
    ExpectEveryReaderFails(Path("missing.png").c_str());
  }
  {
    SCOPED_TRACE("a directory: opens, but reading fails");
    ExpectEveryReaderFails(dir_.c_str());
  }
}

// A grey image large enough to be decoded on one thread and converted on the others: rows of a pattern
// that differs from row to row, up to rows_present of them in the image data, and row bad_row (if any)
// with a filter type that does not exist.
std::string LargeGreyFile(uint32_t w, uint32_t h, uint32_t rows_present, uint32_t bad_row) {
  std::string raw;
  for (uint32_t y = 0; y < rows_present; y++) {
    raw += char(y == bad_row ? 7 : 0);
    for (uint32_t x = 0; x < w; x++) raw += char((x * 7 + y * 13) % 251);
  }
  return kSignature + GreyIhdr(w, h) + Chunk("IDAT", Zlib(raw)) + Chunk("IEND", "");
}

TEST_F(BadFiles, ErrorsHalfwayThroughALargeImageFailEveryReader) {
  const uint32_t w = 2000, h = 1000, none = h;
  const std::string path = Path("large.png");
  {
    SCOPED_TRACE("the intact file, for comparison: every sample in its place");
    ASSERT_TRUE(WriteFile(path, LargeGreyFile(w, h, h, none)));
    size_t nx = 0, ny = 0, nc = 0;
    Owned<unsigned char> u8(io_png_read_u8(path.c_str(), &nx, &ny, &nc));
    ASSERT_NE(u8, nullptr);
    ASSERT_EQ(nx * ny * nc, size_t(w) * h);
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) wrong += u8.get()[y * w + x] != (x * 7 + y * 13) % 251;
    EXPECT_EQ(wrong, 0u);
  }
  struct Case {
    const char *why;
    uint32_t rows_present, bad_row;
  };
  const Case cases[] = {
      {"image data ending after 600 of 1000 rows", 600, none},
      {"an unknown filter type at row 700", h, 700},
      {"an unknown filter type in the last row", h, h - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(WriteFile(path, LargeGreyFile(w, h, c.rows_present, c.bad_row)));
    ExpectEveryReaderFails(path.c_str());
  }
}

TEST_F(BadFiles, NullArgumentsReturnNullAndChangeNothing) {
  ExpectEveryReaderFails(nullptr);
  const std::string path = Path("good.png");
  for (const Reader &r : kReaders) {
    for (int null_one = 0; null_one < (ReportsChannels(r) ? 3 : 2); null_one++) {
      SCOPED_TRACE(::testing::Message() << r.name << ", size pointer " << null_one << " null");
      size_t sizes[3] = {kUntouched, kUntouched, kUntouched};
      size_t *ptrs[3] = {&sizes[0], &sizes[1], &sizes[2]};
      ptrs[null_one] = nullptr;
      void *p = r.read(path.c_str(), ptrs[0], ptrs[1], ptrs[2]);
      EXPECT_EQ(p, nullptr);
      free(p);
      for (size_t s : sizes) EXPECT_EQ(s, kUntouched);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Hostile files: a header claiming more rows than the image data can inflate to is refused before anything is
// allocated for it, while valid images at the highest compression deflate allows still read.

std::vector<fs::path> HostileHeaders() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(fs::path(TVSPLIT_TEST_DATA) / "hostile"))
    if (entry.path().filename().string().rfind("header_", 0) == 0) files.push_back(entry.path());
  return files;
}

TEST_F(BadFiles, HeadersClaimingMoreThanTheDataHoldsAreRefused) {
  const std::vector<fs::path> files = HostileHeaders();
  ASSERT_FALSE(files.empty());
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    ExpectEveryReaderFails(file.c_str());
  }
}

// Pairs of files at the bound (made by make_hostile.py): an all-zero image deflated as far as zlib goes, which
// must read, and the same image data under a header claiming one row more than the bound allows, which must be
// refused before libpng sees it, so silently. Each row pins how the bound counts a kind of row or chunk.
TEST_F(BadFiles, TheBoundCountsEveryColourTypeAndBitDepth) {
  struct Case {
    const char *kind;
    const char *why;
  };
  const Case cases[] = {
      {"grey1", "1-bit samples, eight to a byte: the rows are not empty"},
      {"grey2", "2-bit samples, four to a byte"},
      {"grey4", "4-bit samples, two to a byte"},
      {"grey8", "one byte a sample"},
      {"grey16", "two bytes a sample, although the reader keeps one"},
      {"grey_alpha8", "grey with alpha is two channels"},
      {"grey_alpha16", "two channels of two bytes"},
      {"rgb8", "three channels"},
      {"rgb16", "three channels of two bytes"},
      {"palette1", "a palette index is one sample, here of one bit"},
      {"palette2", "a 2-bit index"},
      {"palette4", "a 4-bit index"},
      {"palette8", "a palette index is one sample, not the three of its colour"},
      {"rgba8", "four channels"},
      {"rgba16", "four channels of two bytes"},
      {"grey8_ancillary", "large ancillary chunks around the image data are no image data"},
      {"grey8_split", "image data in many IDAT chunks counts whole"},
  };
  const fs::path dir = fs::path(TVSPLIT_TEST_DATA) / "hostile";
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << ": " << c.why);
    const std::string valid = (dir / ("bound_valid_" + std::string(c.kind) + ".png")).string();
    const std::string bytes = ReadFile(valid);
    ASSERT_GT(bytes.size(), 8u + 8 + 13) << valid;
    const uint32_t width = Be32(bytes, 16), height = Be32(bytes, 20);
    const size_t channels = ChannelsOf(uint8_t(bytes[25]));
    for (const Reader &r : kReaders) {
      SCOPED_TRACE(r.name);
      size_t nx = 0, ny = 0, nc = channels;
      void *const p = r.read(valid.c_str(), &nx, &ny, &nc);
      EXPECT_NE(p, nullptr) << "a valid image was refused";
      EXPECT_EQ(nx, width);
      EXPECT_EQ(ny, height);
      // The colour readers' channels follow the colours, as the conformance test checks.
      if (r.layout != Layout::kColours) {
        EXPECT_EQ(nc, channels);
      }
      free(p);
    }
    size_t nx = 0, ny = 0, nc = 0;
    Owned<unsigned char> u8(io_png_read_u8(valid.c_str(), &nx, &ny, &nc));
    ASSERT_NE(u8, nullptr);
    const size_t count = nx * ny * nc;
    EXPECT_TRUE(std::all_of(u8.get(), u8.get() + count, [](unsigned char v) { return v == 0; }));

    const std::string over = (dir / ("bound_over_" + std::string(c.kind) + ".png")).string();
    io_png_take_libpng_message();
    ExpectEveryReaderFails(over.c_str());
    EXPECT_STREQ(io_png_take_libpng_message(), "") << "a header beyond the bound reached libpng";
  }
  // The silence means something: one row more than the data holds, but within the bound, goes to libpng, which
  // finds the image data missing and says so.
  const std::string valid = ReadFile((dir / "bound_valid_grey8.png").string());
  std::string ihdr = valid.substr(16, 13);
  ihdr[7] = char(uint8_t(ihdr[7]) + 1);  // height 100 becomes 101
  const std::string path = Path("one_row_missing.png");
  ASSERT_TRUE(WriteFile(path, valid.substr(0, 8) + Chunk("IHDR", ihdr) + valid.substr(8 + 25)));
  io_png_take_libpng_message();
  ExpectEveryReaderFails(path.c_str());
  EXPECT_STRNE(io_png_take_libpng_message(), "");
}

// The raw (filtered) rows of an all-zero image: one filter byte and the packed zero samples per row, pass by pass
// when interlaced, as zlib's best compression deflates them, streamed so the raw rows are never held at once.
std::string DeflatedZeroRows(uint32_t w, uint32_t h, unsigned bits_per_pixel, bool interlaced) {
  struct Pass {
    uint32_t x0, y0, dx, dy;
  };
  const Pass whole[] = {{0, 0, 1, 1}};
  const Pass adam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string out;
  std::vector<unsigned char> row, buffer(1 << 16);
  auto feed = [&](int flush) {
    z.next_in = row.data();
    z.avail_in = uInt(row.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = uInt(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char *>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (const Pass &p : interlaced ? std::vector<Pass>(std::begin(adam7), std::end(adam7))
                                  : std::vector<Pass>(std::begin(whole), std::end(whole))) {
    const uint32_t pw = w > p.x0 ? (w - p.x0 + p.dx - 1) / p.dx : 0;
    const uint32_t ph = h > p.y0 ? (h - p.y0 + p.dy - 1) / p.dy : 0;
    if (pw == 0) continue;
    row.assign(1 + (size_t(pw) * bits_per_pixel + 7) / 8, 0);
    for (uint32_t y = 0; y < ph; y++) feed(Z_NO_FLUSH);
  }
  row.clear();
  feed(Z_FINISH);
  deflateEnd(&z);
  return out;
}

TEST_F(IoPng, LargeImagesAtFullCompressionStillRead) {
  struct Case {
    const char *why;
    uint32_t w, h;
    int bit_depth, colour_type, channels;
    bool interlaced;
  };
  const Case cases[] = {
      {"20000 x 20000 grey: 400 MB of rows in about 400 KB", 20000, 20000, 8, PNG_COLOR_TYPE_GRAY, 1, false},
      {"interlaced: more filter bytes than plain rows", 3000, 3000, 16, PNG_COLOR_TYPE_RGB_ALPHA, 4, true},
      {"1-bit: rows unpack to 8 times the data", 8000, 8000, 1, PNG_COLOR_TYPE_GRAY, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string ihdr = IhdrData(c.w, c.h, c.bit_depth, c.colour_type, c.interlaced);
    const std::string idat = DeflatedZeroRows(c.w, c.h, unsigned(c.bit_depth * c.channels), c.interlaced);
    const std::string path = Path("large.png");
    ASSERT_TRUE(WriteFile(path, kSignature + Chunk("IHDR", ihdr) + Chunk("IDAT", idat) + Chunk("IEND", "")));

    size_t nx = 0, ny = 0, nc = 0;
    Owned<unsigned char> u8(io_png_read_u8(path.c_str(), &nx, &ny, &nc));
    ASSERT_NE(u8, nullptr) << "a valid file of " << idat.size() << " bytes of image data was refused";
    ASSERT_EQ(nx, c.w);
    ASSERT_EQ(ny, c.h);
    ASSERT_EQ(nc, size_t(c.channels));
    const size_t count = nx * ny * nc;
    EXPECT_TRUE(std::all_of(u8.get(), u8.get() + count, [](unsigned char v) { return v == 0; }));
  }
}

TEST_F(IoPng, TextInflatingBeyondTheChunkLimitIsDroppedAndTheImageRead) {
  // 20 KB of zTXt inflating to 20 MB, in front of an 8x1 grey ramp 0, 32, ..., 224.
  const std::string path = (fs::path(TVSPLIT_TEST_DATA) / "hostile" / "text_ztxt_20MB_grey8_8x1.png").string();
  size_t nx = 0, ny = 0, nc = 0;
  Owned<unsigned char> u8(io_png_read_u8(path.c_str(), &nx, &ny, &nc));
  ASSERT_NE(u8, nullptr);
  ASSERT_EQ(nx * ny * nc, 8u);
  for (int x = 0; x < 8; x++) EXPECT_EQ(int(u8[x]), 32 * x);
}

// ---------------------------------------------------------------------------------------------------------------
// Writer failures: -1, and a refused call leaves the file system as it was.

using Writer = int (*)(const char *path, const std::vector<float> &data, uint32_t nx, uint32_t ny, uint8_t nc,
                       bool null_data);

int WriteU8(const char *path, const std::vector<float> &data, uint32_t nx, uint32_t ny, uint8_t nc, bool null_data) {
  const std::vector<unsigned char> bytes(data.begin(), data.end());
  return io_png_write_u8(path, null_data ? nullptr : bytes.data(), nx, ny, nc);
}
int WriteF32(const char *path, const std::vector<float> &data, uint32_t nx, uint32_t ny, uint8_t nc, bool null_data) {
  return io_png_write_f32(path, null_data ? nullptr : data.data(), nx, ny, nc);
}
int WriteU16(const char *path, const std::vector<float> &data, uint32_t nx, uint32_t ny, uint8_t nc, bool null_data) {
  const std::vector<uint16_t> words(data.begin(), data.end());
  return io_png_write(path, null_data ? nullptr : words.data(), IO_PNG_U16, nx, ny, nc, IO_PNG_COMPRESSION_DEFAULT);
}
int WriteF32At16(const char *path, const std::vector<float> &data, uint32_t nx, uint32_t ny, uint8_t nc,
                 bool null_data) {
  return io_png_write(path, null_data ? nullptr : data.data(), IO_PNG_F32_16, nx, ny, nc, IO_PNG_COMPRESSION_SMALL);
}
const struct {
  const char *name;
  Writer write;
} kWriters[] = {{"write_u8", WriteU8},
                {"write_f32", WriteF32},
                {"write of IO_PNG_U16", WriteU16},
                {"write of IO_PNG_F32_16, small", WriteF32At16}};

class Writes : public IoPng {
 protected:
  void SetUp() override {
    IoPng::SetUp();
    fd_ = LowestFreeFd();
  }
  void TearDown() override {
    EXPECT_EQ(LowestFreeFd(), fd_) << "a stream was left open";
    IoPng::TearDown();
  }
  int fd_ = -1;
};

TEST_F(Writes, RefusedCallsTouchNoFile) {
  const std::vector<float> data(1000001, 9.0f);  // room for every case that a writer could start on
  struct Case {
    const char *why;
    uint32_t nx, ny;
    uint8_t nc;
    bool null_data;
  };
  const Case cases[] = {
      {"nx 0", 0, 3, 1, false},
      {"ny 0", 2, 0, 1, false},
      {"nc 0", 2, 3, 0, false},
      {"nc 5", 2, 3, 5, false},
      {"nc 255", 2, 3, 255, false},
      {"null buffer", 2, 3, 1, true},
      // 2^31 * 2^31 * 4 wraps to 0 in 64 bits: without the check a zero-byte block would be overrun.
      {"sample count overflows size_t", 1u << 31, 1u << 31, 4, false},
      // Beyond libpng's user limits, where its readers would refuse the file: checked before any file is made.
      {"nx one beyond libpng's limit", 1000001, 1, 1, false},
      {"ny one beyond libpng's limit", 1, 1000001, 1, false},
      {"nx beyond 31 bits", 1u << 31, 1, 1, false},
  };
  for (const auto &w : kWriters) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << w.name << ", " << c.why);
      const std::string fresh = Path("fresh.png"), existing = Path("existing.png");
      ASSERT_TRUE(WriteFile(existing, "keep me"));
      EXPECT_EQ(w.write(fresh.c_str(), data, c.nx, c.ny, c.nc, c.null_data), -1);
      EXPECT_FALSE(fs::exists(fresh)) << "file created";
      EXPECT_EQ(w.write(existing.c_str(), data, c.nx, c.ny, c.nc, c.null_data), -1);
      EXPECT_EQ(ReadFile(existing), "keep me") << "file emptied";
    }
    SCOPED_TRACE(::testing::Message() << w.name << ", null path");
    EXPECT_EQ(w.write(nullptr, data, 2, 3, 1, false), -1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "only existing.png";
}

// A sample kind or a compression outside its enumeration: io_png_write makes no file (EINVAL), io_png_encode
// gives -1 before the sink hears of it, io_png_output_encode gives EINVAL and discards the output.
TEST_F(Writes, UnknownSampleKindsAndCompressionsAreRefused) {
  const float samples[6] = {1, 2, 3, 4, 5, 6};
  const struct {
    const char *why;
    int sample, compression;
  } cases[] = {
      {"sample kind 4", 4, IO_PNG_COMPRESSION_DEFAULT},
      {"sample kind -1", -1, IO_PNG_COMPRESSION_DEFAULT},
      {"compression 3", IO_PNG_F32, 3},
      {"compression -1", IO_PNG_U8, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = Path("refused.png");
    errno = 0;
    EXPECT_EQ(io_png_test_write(path.c_str(), samples, c.sample, 3, 2, 1, c.compression), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(fs::exists(path));
    std::string sunk;
    const auto sink = [](void *user, const unsigned char *bytes, size_t size) {
      static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
      return 0;
    };
    EXPECT_EQ(io_png_test_encode(samples, c.sample, 3, 2, 1, c.compression, sink, &sunk), -1);
    EXPECT_EQ(sunk, "");
    io_png_output *out = nullptr;
    ASSERT_EQ(io_png_output_open(path.c_str(), &out), 0);
    EXPECT_EQ(io_png_test_output_encode(out, samples, c.sample, 3, 2, 1, c.compression), EINVAL);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0) << "the output was discarded";
  }
  EXPECT_EQ(io_png_output_encode(nullptr, samples, IO_PNG_F32, 3, 2, 1, IO_PNG_COMPRESSION_DEFAULT), EINVAL);
}

TEST_F(Writes, SidesAtLibpngsLimitAreWritten) {
  const std::vector<unsigned char> zeros(1000000, 0);
  for (const auto &[nx, ny] : {std::pair<uint32_t, uint32_t>{1000000, 1}, {1, 1000000}}) {
    SCOPED_TRACE(::testing::Message() << nx << "x" << ny);
    const std::string path = Path("edge.png");
    ASSERT_EQ(io_png_write_u8(path.c_str(), zeros.data(), nx, ny, 1), 0);
    size_t rx = 0, ry = 0, rc = 0;
    Owned<unsigned char> back(io_png_read_u8(path.c_str(), &rx, &ry, &rc));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(rx == nx && ry == ny && rc == 1);
    EXPECT_EQ(memcmp(back.get(), zeros.data(), zeros.size()), 0);
  }
}

TEST_F(Writes, UnwritableDestinationsGiveMinusOne) {
  ASSERT_TRUE(fs::exists("/dev/full"));
  // Small enough to sit in the stdio buffer until fclose, and too large and noisy for it.
  const std::vector<float> small(3 * 2 * 2, 100.0f);
  std::vector<float> large;
  for (unsigned char v : Pattern(3 * 128 * 128, 5)) large.push_back(v);
  struct Case {
    const char *why;
    std::string path;
    const std::vector<float> &data;
    uint32_t nx, ny;
  };
  const Case cases[] = {
      {"a directory", dir_, small, 2, 2},
      {"in a missing directory", Path("no/such.png"), small, 2, 2},
      {"full device, failure seen by fclose", "/dev/full", small, 2, 2},
      {"full device, failure seen by fwrite during the encoding", "/dev/full", large, 128, 128},
  };
  for (const auto &w : kWriters) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << w.name << ", " << c.why);
      EXPECT_EQ(w.write(c.path.c_str(), c.data, c.nx, c.ny, 3, false), -1);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// "-" is the standard stream, and only the exact text "-". Each case runs in a child process (a death test) so it
// may redirect its own standard streams; the body returns "" or what went wrong.

#define CHILD_CHECK(cond)                                                             \
  do {                                                                                \
    if (!(cond)) return std::string("line ") + std::to_string(__LINE__) + ": " #cond; \
  } while (0)

void ExpectInChild(const std::function<std::string()> &body) {
  fflush(nullptr);
  EXPECT_EXIT(
      {
        const std::string why = body();
        fprintf(stderr, "%s\n", why.c_str());
        _exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Two different images written by name, as the standard-stream cases expect them.
class StandardStreams : public IoPng {
 protected:
  void SetUp() override {
    IoPng::SetUp();
    a_ = Pattern(5 * 3 * 3, 1);
    b_ = Pattern(2 * 4 * 1, 2);
    ASSERT_EQ(io_png_write_u8(Path("a.png").c_str(), a_.data(), 5, 3, 3), 0);
    ASSERT_EQ(io_png_write_u8(Path("b.png").c_str(), b_.data(), 2, 4, 1), 0);
  }
  // True when io_png_read_u8 returns exactly image a (5x3, 3 planes) or b (2x4, 1 plane).
  bool ReadsImage(const char *path, bool a) const {
    size_t nx = 0, ny = 0, nc = 0;
    Owned<unsigned char> p(io_png_read_u8(path, &nx, &ny, &nc));
    const std::vector<unsigned char> &want = a ? a_ : b_;
    return p != nullptr && nx == (a ? 5u : 2u) && ny == (a ? 3u : 4u) && nc == (a ? 3u : 1u) &&
           memcmp(p.get(), want.data(), want.size()) == 0;
  }

  std::vector<unsigned char> a_, b_;
};

TEST_F(StandardStreams, ReadingDashTakesStdinAndLeavesItOpen) {
  ASSERT_TRUE(WriteFile(Path("ab.png"), ReadFile(Path("a.png")) + ReadFile(Path("b.png"))));
  ExpectInChild([&] {
    CHILD_CHECK(freopen(Path("ab.png").c_str(), "rb", stdin) != nullptr);
    size_t nx, ny, nc;
    CHILD_CHECK(ReadsImage("-", true));
    CHILD_CHECK(FdOpen(STDIN_FILENO));
    // The first read consumed exactly one PNG: the second one follows.
    CHILD_CHECK(ReadsImage("-", false));
    CHILD_CHECK(FdOpen(STDIN_FILENO));
    // At the end of input: fewer than 4 bytes.
    CHILD_CHECK(io_png_read_u8("-", &nx, &ny, &nc) == nullptr);
    CHILD_CHECK(FdOpen(STDIN_FILENO));
    CHILD_CHECK(feof(stdin));
    return std::string();
  });
}

TEST_F(StandardStreams, ReadingDashXOrEmptyPathOpensAFile) {
  ExpectInChild([&] {
    CHILD_CHECK(chdir(dir_.c_str()) == 0);
    CHILD_CHECK(freopen("a.png", "rb", stdin) != nullptr);
    fs::copy_file("b.png", "-x");
    size_t nx, ny, nc;
    CHILD_CHECK(ReadsImage("-x", false));
    CHILD_CHECK(io_png_read_u8("", &nx, &ny, &nc) == nullptr);
    // Neither touched stdin.
    CHILD_CHECK(ReadsImage("-", true));
    return std::string();
  });
}

TEST_F(StandardStreams, WritingDashFillsStdoutAndLeavesItOpen) {
  const std::string out = Path("out");
  ExpectInChild([&] {
    CHILD_CHECK(freopen(out.c_str(), "wb", stdout) != nullptr);
    CHILD_CHECK(io_png_write_u8("-", a_.data(), 5, 3, 3) == 0);
    CHILD_CHECK(FdOpen(STDOUT_FILENO));
    CHILD_CHECK(io_png_write_u8("-", b_.data(), 2, 4, 5) == -1);  // refused: writes nothing
    const std::vector<float> b(b_.begin(), b_.end());
    CHILD_CHECK(io_png_write_f32("-", b.data(), 2, 4, 1) == 0);
    CHILD_CHECK(FdOpen(STDOUT_FILENO));
    CHILD_CHECK(fputs("end", stdout) >= 0 && fflush(stdout) == 0);
    return std::string();
  });
  // Each write was flushed in full before returning, in order, and the stream still took more.
  EXPECT_EQ(ReadFile(out), ReadFile(Path("a.png")) + ReadFile(Path("b.png")) + "end");
}

TEST_F(StandardStreams, WritingDashXOrEmptyPathNamesAFile) {
  ExpectInChild([&] {
    CHILD_CHECK(chdir(dir_.c_str()) == 0);
    CHILD_CHECK(freopen("out", "wb", stdout) != nullptr);
    CHILD_CHECK(io_png_write_u8("-x", a_.data(), 5, 3, 3) == 0);
    CHILD_CHECK(io_png_write_u8("", a_.data(), 5, 3, 3) == -1);  // no such file can be created
    CHILD_CHECK(fflush(stdout) == 0);
    return std::string();
  });
  EXPECT_EQ(ReadFile(Path("-x")), ReadFile(Path("a.png")));
  EXPECT_EQ(ReadFile(Path("out")), "");
}

TEST_F(StandardStreams, WritingDashToAFullDeviceFails) {
  ExpectInChild([&] {
    CHILD_CHECK(freopen("/dev/full", "wb", stdout) != nullptr);
    CHILD_CHECK(io_png_write_u8("-", a_.data(), 5, 3, 3) == -1);
    CHILD_CHECK(FdOpen(STDOUT_FILENO));
    return std::string();
  });
}

}  // namespace
