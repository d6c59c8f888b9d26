// The reader's fast path (libdeflate's inflate, the vectorised filters) against libpng's decode, which the same
// reader falls back to: every reader on every file gives the same result both ways, null or the same planes.
// The files: the PNG test suite, the crashers and hostile headers, images written by libpng forcing each filter on
// every pixel size, and broken image data. The common kinds must take the fast path.
#include <gtest/gtest.h>
#include <omp.h>
#include <png.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io_png_readers.h"
#include "png_fixtures.h"
#include "png_read.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using io_png_readers::kReaders;
using io_png_readers::Layout;
using io_png_readers::Reader;
using namespace png_fixtures;

struct Result {
  bool ok = false;
  std::size_t nx = 0, ny = 0, nc = 0;
  std::vector<unsigned char> bytes;
  bool operator==(const Result &o) const {
    return ok == o.ok && nx == o.nx && ny == o.ny && nc == o.nc && bytes == o.bytes;
  }
};

// The reader's format read with the given decoders; *fast says whether the fast path took the file.
Result Read(const Reader &r, const std::string &path, io_png_decoders decoders, int *fast) {
  Result out;
  void *buf = io_png_read_using(path.c_str(), r.format, decoders, fast, &out.nx, &out.ny, &out.nc);
  if (buf == nullptr) return Result{};
  out.ok = true;
  const std::size_t size = r.f32 ? 4 : r.u16 ? 2 : 1;
  const auto *bytes = static_cast<const unsigned char *>(buf);
  out.bytes.assign(bytes, bytes + out.nx * out.ny * out.nc * size);
  std::free(buf);
  return out;
}

// The reader itself, as a caller has it.
Result ReadAsCaller(const Reader &r, const std::string &path) {
  Result out;
  void *buf = r.read(path.c_str(), &out.nx, &out.ny, &out.nc);
  if (buf == nullptr) return Result{};
  out.ok = true;
  if (r.layout == Layout::kRgb) out.nc = 3;
  if (r.layout == Layout::kGrey) out.nc = 1;
  const std::size_t size = r.f32 ? 4 : r.u16 ? 2 : 1;
  const auto *bytes = static_cast<const unsigned char *>(buf);
  out.bytes.assign(bytes, bytes + out.nx * out.ny * out.nc * size);
  std::free(buf);
  return out;
}

// Formats that no reader of the table uses, held to libpng's decode too: the 16-bit kinds in the other layouts.
const Reader kMoreFormats[] = {
    {"stored u16", Layout::kGeneral, false, nullptr, {IO_PNG_U16, IO_PNG_STORED, 0}, true},
    {"stored f32_16, alpha dropped",
     Layout::kGeneral,
     true,
     nullptr,
     {IO_PNG_F32_16, IO_PNG_STORED, IO_PNG_DROP_ALPHA}},
    {"rgb u16", Layout::kRgb, false, nullptr, {IO_PNG_U16, IO_PNG_RGB, 0}, true},
    {"gray f32_16", Layout::kGrey, true, nullptr, {IO_PNG_F32_16, IO_PNG_GRAY, 0}},
    {"gray u16", Layout::kGrey, false, nullptr, {IO_PNG_U16, IO_PNG_GRAY, 0}, true},
};

// Every reader on path, by libpng alone and with the fast path allowed, which the reader itself must match; how
// many readers the fast path took. The formats of kMoreFormats give the same both ways too.
int ExpectSameAsLibpng(const std::string &path) {
  for (const Reader &r : kMoreFormats) {
    EXPECT_TRUE(Read(r, path, IO_PNG_DECODE_ANY, nullptr) == Read(r, path, IO_PNG_DECODE_LIBPNG, nullptr))
        << path << ", " << r.name;
  }
  int taken = 0;
  for (const Reader &r : kReaders) {
    int slow_took_fast = -1, fast_took_fast = -1;
    const Result slow = Read(r, path, IO_PNG_DECODE_LIBPNG, &slow_took_fast);
    const Result fast = Read(r, path, IO_PNG_DECODE_ANY, &fast_took_fast);
    EXPECT_EQ(slow_took_fast, 0) << path << ", " << r.name << ": libpng alone was asked for";
    EXPECT_TRUE(fast_took_fast == 0 || (fast_took_fast == 1 && fast.ok)) << path << ", " << r.name;
    taken += fast_took_fast == 1;
    EXPECT_TRUE(fast == slow) << path << ", " << r.name << ": " << (fast.ok ? "read" : "refused")
                              << " by the fast path, " << (slow.ok ? "read" : "refused") << " by libpng";
    EXPECT_TRUE(ReadAsCaller(r, path) == fast) << path << ", " << r.name << ": the reader differs from its format";
  }
  return taken;
}

class FastRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/tvsplit_fast_read.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(test_files::WriteFile(path, bytes));
    return path;
  }
  std::string dir_;
};

TEST_F(FastRead, EveryTestFileGivesLibpngsResult) {
  // The suite's plain 8- and 16-bit kinds, interlaced or not, must be taken; the rest may fall back.
  const std::vector<std::string> must_take = {"basn0g08", "basn2c08", "basn4a08", "basn6a08", "basi0g08", "basi2c08",
                                              "basi4a08", "basi6a08", "basn0g16", "basn2c16", "basn4a16", "basn6a16",
                                              "basi6a16", "basn3p08", "f00n2c08", "f04n2c08", "basn0g01", "basi0g02",
                                              "basn0g04", "basi3p01", "basn3p02", "basi3p04"};
  int files = 0;
  for (const char *folder : {"pngsuite", "crashers", "hostile"}) {
    for (const auto &entry : fs::directory_iterator(fs::path(TVSPLIT_TEST_DATA) / folder)) {
      if (entry.path().extension() != ".png") continue;
      ++files;
      const int taken = ExpectSameAsLibpng(entry.path().string());
      const std::string stem = entry.path().stem().string();
      for (const std::string &name : must_take)
        if (stem == name) {
          EXPECT_EQ(taken, int(std::size(kReaders))) << stem;
        }
    }
  }
  EXPECT_GT(files, 170);
}

// The two decoders really are two: on a file the fast path takes, the default read goes through it and the read
// of libpng alone does not, for every reader, and both give the same planes.
TEST_F(FastRead, TheDefaultReadTakesTheFastPathAndTheLibpngReadDoesNot) {
  const std::string path = (fs::path(TVSPLIT_TEST_DATA) / "pngsuite" / "basn2c08.png").string();
  for (const Reader &r : kReaders) {
    int by_default = -1, by_libpng = -1;
    const Result fast = Read(r, path, IO_PNG_DECODE_ANY, &by_default);
    const Result slow = Read(r, path, IO_PNG_DECODE_LIBPNG, &by_libpng);
    EXPECT_EQ(by_default, 1) << r.name;
    EXPECT_EQ(by_libpng, 0) << r.name;
    ASSERT_TRUE(fast.ok && slow.ok) << r.name;
    EXPECT_TRUE(fast == slow) << r.name;
  }
}

// An image of random samples written by libpng with one filter forced on every row.
struct Shape {
  int colour_type, bit_depth;
  std::uint32_t w, h;
  bool interlaced;
  int filter;  // PNG_FILTER_NONE ... PNG_FILTER_PAETH
};

void AppendToString(png_structp png, png_bytep bytes, std::size_t size) {
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(bytes), size);
}
void NoFlush(png_structp) {}

// The file, and its samples as stored, in planes.
std::string WriteShape(const Shape &s, std::vector<std::uint16_t> &samples, std::uint32_t seed) {
  const int channels = s.colour_type == 0 || s.colour_type == 3 ? 1
                       : s.colour_type == 4                     ? 2
                       : s.colour_type == 2                     ? 3
                                                                : 4;
  const std::size_t bytes = s.bit_depth == 16 ? 2 : 1, row = (s.w * channels * s.bit_depth + 7) / 8;
  std::vector<unsigned char> image(row * s.h);
  samples.assign(std::size_t(s.w) * s.h * channels, 0);
  for (std::uint32_t y = 0; y < s.h; ++y)
    for (std::uint32_t x = 0; x < s.w; ++x)
      for (int c = 0; c < channels; ++c) {
        seed = seed * 1664525u + 1013904223u;
        // Smooth ramps with noise, so that every predictor is tried on every kind of neighbour.
        const std::uint32_t v =
            ((x * 37 + y * 11 + c * 50) * (bytes == 2 ? 257 : 1) + (seed >> 20)) & ((1u << s.bit_depth) - 1);
        samples[std::size_t(c) * s.w * s.h + std::size_t(y) * s.w + x] = std::uint16_t(v);
        unsigned char *p = &image[y * row + (x * channels + c) * bytes];
        if (s.bit_depth < 8) {
          const std::size_t bit = std::size_t(x) * s.bit_depth;
          image[y * row + bit / 8] |= static_cast<unsigned char>(v << (8 - s.bit_depth - bit % 8));
        } else if (bytes == 2) {
          p[0] = static_cast<unsigned char>(v >> 8);
          p[1] = static_cast<unsigned char>(v);
        } else {
          p[0] = static_cast<unsigned char>(v);
        }
      }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(s.h);
  for (std::uint32_t y = 0; y < s.h; ++y) rows[y] = image.data() + y * row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendToString, NoFlush);
  png_set_IHDR(png, info, s.w, s.h, s.bit_depth, s.colour_type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (s.colour_type == 3) {
    // A palette of as many entries as the bit depth allows, but one short at 8 bits: index 255 has no entry.
    const int entries = s.bit_depth == 8 ? 255 : 1 << s.bit_depth;
    std::vector<png_color> palette(entries);
    for (int i = 0; i < entries; ++i) palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i * 7)};
    png_set_PLTE(png, info, palette.data(), entries);
  }
  png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filter);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST_F(FastRead, EveryFilterOnEveryPixelSizeAndShape) {
  struct Kind {
    int colour_type, bit_depth;  // pixels of 1, 2, 3, 4, 6 and 8 bytes, palette indices and low-bit grey
  };
  const Kind kinds[] = {{0, 8}, {4, 8}, {2, 8}, {6, 8}, {0, 16}, {4, 16}, {2, 16}, {6, 16},
                        {3, 8}, {3, 4}, {3, 2}, {3, 1}, {0, 4},  {0, 2},  {0, 1}};
  // 1×1, one row, one column, widths that are no multiple of 8, and interlaced images with empty passes.
  const std::uint32_t sizes[][2] = {{1, 1}, {2, 1}, {3, 3}, {5, 1}, {1, 6}, {13, 1}, {7, 5}, {37, 11}, {64, 9}};
  const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
  std::uint32_t seed = 1;
  for (const Kind &k : kinds)
    for (const auto &size : sizes)
      for (bool interlaced : {false, true})
        for (int filter : filters) {
          const Shape shape{k.colour_type, k.bit_depth, size[0], size[1], interlaced, filter};
          std::vector<std::uint16_t> samples;
          const std::string bytes = WriteShape(shape, samples, seed++);
          ASSERT_FALSE(bytes.empty());
          const std::string path = Write("shape.png", bytes);
          const std::string what = "colour type " + std::to_string(k.colour_type) + ", " + std::to_string(k.bit_depth) +
                                   " bits, " + std::to_string(size[0]) + "×" + std::to_string(size[1]) +
                                   (interlaced ? ", interlaced" : "") + ", filter " + std::to_string(filter);
          const int taken = ExpectSameAsLibpng(path);
          EXPECT_EQ(taken, int(std::size(kReaders))) << what;
          if (k.colour_type == 3) continue;
          // The samples themselves, through the fast path.
          std::size_t nx = 0, ny = 0, nc = 0;
          auto *wide =
              static_cast<std::uint16_t *>(io_png_read(path.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, 0}, &nx, &ny, &nc));
          ASSERT_NE(wide, nullptr) << what;
          std::vector<std::uint16_t> expected = samples;
          if (k.bit_depth <= 8)  // stretched to 8 bits, then times 257
            for (std::uint16_t &v : expected) v = std::uint16_t(v * (255 / ((1 << k.bit_depth) - 1)) * 257);
          EXPECT_TRUE(std::vector<std::uint16_t>(wide, wide + nx * ny * nc) == expected) << what;
          std::free(wide);
        }
}

// A 9×4 RGB image's filtered rows, each row with the next filter type in turn.
std::string RawRows(std::size_t rows = 4) {
  std::string raw;
  std::uint32_t seed = 7;
  for (std::size_t y = 0; y < rows; ++y) {
    raw += char(y % 5);
    for (int i = 0; i < 27; ++i) {
      seed = seed * 1664525u + 1013904223u;
      raw += char(seed >> 24);
    }
  }
  return raw;
}

std::string File(const std::string &chunks) {
  return kSignature + Chunk("IHDR", IhdrData(9, 4, 8, 2, false)) + chunks + Chunk("IEND", "");
}

TEST_F(FastRead, BrokenImageDataFailsAsItDoesInLibpng) {
  const std::string raw = RawRows(), zlib = Zlib(raw);
  auto flipped = [](std::string s, std::size_t at) {
    s[at] = char(s[at] ^ 0x5a);
    return s;
  };
  std::string bad_crc = File(Chunk("IDAT", zlib));
  bad_crc[8 + 25 + 8 + zlib.size()] ^= 1;
  std::string bad_iend_crc = File(Chunk("IDAT", zlib));
  bad_iend_crc[bad_iend_crc.size() - 1] ^= 1;
  std::string filter5 = raw;
  filter5[28] = 5;
  struct Case {
    const char *name;
    std::string file;
    bool fast;  // the fast path takes it
  } cases[] = {
      {"sound", File(Chunk("IDAT", zlib)), true},
      {"over three IDATs",
       File(Chunk("IDAT", zlib.substr(0, 5)) + Chunk("IDAT", zlib.substr(5, 9)) + Chunk("IDAT", zlib.substr(14))),
       true},
      {"with an empty IDAT", File(Chunk("IDAT", "") + Chunk("IDAT", zlib)), true},
      {"a bad IDAT CRC", bad_crc, false},
      {"a bad IEND CRC", bad_iend_crc, false},
      {"IEND with data",
       kSignature + Chunk("IHDR", IhdrData(9, 4, 8, 2, false)) + Chunk("IDAT", zlib) + Chunk("IEND", "x"), false},
      {"a bad check value", File(Chunk("IDAT", flipped(zlib, zlib.size() - 1))), false},
      {"corrupt deflate data", File(Chunk("IDAT", flipped(zlib, zlib.size() / 2))), false},
      {"a bad zlib header", File(Chunk("IDAT", flipped(zlib, 0))), false},
      {"one byte too few", File(Chunk("IDAT", Zlib(raw.substr(0, raw.size() - 1)))), false},
      {"a row too few", File(Chunk("IDAT", Zlib(RawRows(3)))), false},
      {"one byte too many", File(Chunk("IDAT", Zlib(raw + '\0'))), false},
      {"a row too many", File(Chunk("IDAT", Zlib(RawRows(5)))), false},
      {"bytes after the stream", File(Chunk("IDAT", zlib + "junk")), false},
      {"no image data", File(""), false},
      {"an unknown filter type", File(Chunk("IDAT", Zlib(filter5))), false},
      {"text between IDATs",
       File(Chunk("IDAT", zlib.substr(0, 9)) + Chunk("tEXt", std::string("a\0b", 3)) + Chunk("IDAT", zlib.substr(9))),
       false},
      {"text after the image data", File(Chunk("IDAT", zlib) + Chunk("tEXt", std::string("a\0b", 3))), false},
      {"an unknown critical chunk after the image data", File(Chunk("IDAT", zlib) + Chunk("ABCD", "")), false},
  };
  for (const Case &c : cases) {
    const std::string path = Write("broken.png", c.file);
    EXPECT_EQ(ExpectSameAsLibpng(path), c.fast ? int(std::size(kReaders)) : 0) << c.name;
  }
  // A sound file also decodes to its samples; one whose data runs out fails every reader.
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *planes = io_png_read_u8(Write("sound.png", cases[0].file).c_str(), &nx, &ny, &nc);
  ASSERT_NE(planes, nullptr);
  EXPECT_EQ(planes[0], static_cast<unsigned char>(raw[1]));  // row 0 has no filter: red of pixel 0
  std::free(planes);
  for (const Reader &r : kReaders) {
    std::size_t x = 0, y = 0, c = 0;
    EXPECT_EQ(r.read(Write("short.png", cases[10].file).c_str(), &x, &y, &c), nullptr) << r.name;
  }
}

// A 259×1 grey image as one fixed-Huffman deflate block: the filter byte 0, the sample 1, then a copy of the
// last byte 258 times by length symbol `length_symbol` (285 is length 258; 286 and 287 are invalid, though
// they fit the fixed code), in a zlib stream with its check value.
std::string FixedBlockImage(int length_symbol) {
  std::vector<int> bits;
  auto put = [&](unsigned v, int n) {  // least significant bit first
    for (int i = 0; i < n; ++i) bits.push_back(int(v >> i) & 1);
  };
  auto code = [&](unsigned v, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) bits.push_back(int(v >> i) & 1);
  };
  put(1, 1);          // the last block
  put(1, 2);          // fixed codes
  code(0x30 + 0, 8);  // literal 0
  code(0x30 + 1, 8);  // literal 1
  code(0xc0 + unsigned(length_symbol - 280), 8);
  code(0, 5);  // distance 1
  code(0, 7);  // end of block
  while (bits.size() % 8 != 0) bits.push_back(0);
  std::string deflate;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    unsigned byte = 0;
    for (int j = 0; j < 8; ++j) byte |= unsigned(bits[i + j]) << j;
    deflate += char(byte);
  }
  std::string raw(260, '\1');
  raw[0] = 0;
  const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(raw.data()), uInt(raw.size()));
  return kSignature + Chunk("IHDR", IhdrData(259, 1, 8, 0, false)) +
         Chunk("IDAT", std::string("\x78\x01", 2) + deflate + BigEndian32(uint32_t(check))) + Chunk("IEND", "");
}

// libdeflate reads length symbols 286 and 287 as 258; zlib, and so libpng, refuses them.
TEST_F(FastRead, StreamsThatOnlyLibdeflateTakesAreRefused) {
  const std::string sound = Write("sound.png", FixedBlockImage(285));
  EXPECT_EQ(ExpectSameAsLibpng(sound), int(std::size(kReaders)));
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *planes = io_png_read_u8(sound.c_str(), &nx, &ny, &nc);
  ASSERT_NE(planes, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(planes, planes + nx * ny), std::vector<unsigned char>(259, 1));
  std::free(planes);
  for (int symbol : {286, 287}) {
    const std::string path = Write("invalid.png", FixedBlockImage(symbol));
    EXPECT_EQ(ExpectSameAsLibpng(path), 0) << symbol;
    for (const Reader &r : kReaders) {
      std::size_t x = 0, y = 0, c = 0;
      EXPECT_EQ(r.read(path.c_str(), &x, &y, &c), nullptr) << r.name << ", length symbol " << symbol;
    }
  }
}

// The bits of a deflate stream, least significant first; Huffman codes go most significant bit first.
struct DeflateBits {
  std::vector<int> bits;
  void Put(unsigned v, int n) {
    for (int i = 0; i < n; ++i) bits.push_back(int(v >> i) & 1);
  }
  void Code(unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(int(v >> i) & 1);
  }
  std::string Bytes() const {
    std::string out;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      unsigned byte = 0;
      for (std::size_t j = 0; j < 8 && i + j < bits.size(); ++j) byte |= unsigned(bits[i + j]) << j;
      out += char(byte);
    }
    return out;
  }
};

// A 4×1 grey image (filter byte 0, samples 1 1 1 1) as one dynamic block whose literal/length code gives two bits
// each to literals 0 and 1, the end of the block and length 3 (and none to the other symbols of its
// `literal_codes`), and whose distance code is a single code of one bit for distance 1 or none at all (among its
// `distance_codes`). The samples are the literals 0 1 1 1 1, or 0 1 and then a copy of 3 bytes at distance 1 sent
// as `distance_bit`: zlib knows no code 1 in a one-code set, nor any code in an empty one.
struct DynamicBlock {
  bool one_distance_code = true, copy = true;
  unsigned distance_bit = 0, literal_codes = 258, distance_codes = 1;
};

std::string DynamicBlockImage(const DynamicBlock &b) {
  DeflateBits d;
  d.Put(1, 1);  // the last block
  d.Put(2, 2);  // dynamic codes
  d.Put(b.literal_codes - 257, 5);
  d.Put(b.distance_codes - 1, 5);
  d.Put(14, 4);  // 18 code length code lengths, in their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  const unsigned last = b.one_distance_code ? 1 : 0;  // the code length of distance 1
  for (unsigned symbol : {16u, 17u, 18u, 0u, 8u, 7u, 9u, 6u, 10u, 5u, 11u, 4u, 12u, 3u, 13u, 2u, 14u, 1u})
    d.Put(symbol == last ? 1 : symbol == 2 || symbol == 18 ? 2 : 0, 3);
  // Code length codes: `last` is 0, 2 is 10, 18 (a run of 11 to 138 unused symbols) is 11.
  auto unused = [&](unsigned n) {
    if (n > 0) d.Code(3, 2), d.Put(n - 11, 7);
  };
  d.Code(2, 2), d.Code(2, 2);  // literals 0 and 1: 2 bits
  unused(138), unused(116);
  d.Code(2, 2), d.Code(2, 2);  // end of block and length 3: 2 bits
  unused(b.literal_codes - 258);
  d.Code(0, 1);  // distance 1: `last`
  unused(b.distance_codes - 1);
  d.Code(0, 2), d.Code(1, 2);  // literals 0 and 1
  if (b.copy) {
    d.Code(3, 2), d.Code(b.distance_bit, 1);  // 3 bytes at distance 1
  } else {
    d.Code(1, 2), d.Code(1, 2), d.Code(1, 2);
  }
  d.Code(2, 2);  // end of block
  const std::string raw("\0\1\1\1\1", 5);
  const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(raw.data()), uInt(raw.size()));
  return kSignature + Chunk("IHDR", IhdrData(4, 1, 8, 0, false)) +
         Chunk("IDAT", std::string("\x78\x01", 2) + d.Bytes() + BigEndian32(uint32_t(check))) + Chunk("IEND", "");
}

// Code sets that zlib takes only in part: a single one-bit distance code (code 0 alone has a meaning), an empty
// distance code (for a block without back-references), and at most 286 literal/length and 30 distance codes.
// libdeflate gives code 1 the same meaning, decodes an empty set as distance 1 and takes up to 288 and 32 codes;
// both paths must refuse what zlib refuses and take the rest.
TEST_F(FastRead, CodeSetsAreReadAsZlibReadsThem) {
  struct Case {
    const char *name;
    DynamicBlock block;
    bool sound;
  } cases[] = {
      {"one distance code, sent as 0", {}, true},
      {"one distance code, sent as 1", {true, true, 1}, false},
      {"no distance code, literals only", {false, false}, true},
      {"no distance code, a back-reference", {false, true}, false},
      {"286 literal/length codes", {true, true, 0, 286}, true},
      {"287 literal/length codes", {true, true, 0, 287}, false},
      {"288 literal/length codes", {true, true, 0, 288}, false},
      {"30 distance codes", {true, true, 0, 258, 30}, true},
      {"31 distance codes", {true, true, 0, 258, 31}, false},
      {"32 distance codes", {true, true, 0, 258, 32}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("codes.png", DynamicBlockImage(c.block));
    EXPECT_EQ(ExpectSameAsLibpng(path), c.sound ? int(std::size(kReaders)) : 0);
    std::size_t nx = 0, ny = 0, nc = 0;
    unsigned char *planes = io_png_read_u8(path.c_str(), &nx, &ny, &nc);
    EXPECT_EQ(planes != nullptr, c.sound);
    if (planes != nullptr) {
      EXPECT_EQ(std::vector<unsigned char>(planes, planes + nx * ny * nc), std::vector<unsigned char>(4, 1));
    }
    std::free(planes);
  }
}

// A 24834×1 grey image: its first 24577 bytes (the filter byte 0 and samples) in a stored block, then a fixed
// block that copies 258 bytes from 24577 back with distance symbol `distance_symbol` and 13 extra bits of 0. 29 is
// distance 24577; 30 and 31 fit the fixed code but have no meaning, which libdeflate gives them anyway.
std::string FixedDistanceImage(unsigned distance_symbol) {
  std::string raw(24577, '\0');
  std::uint32_t seed = 5;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    raw[i] = char(seed >> 24);
  }
  DeflateBits d;
  d.Put(0, 1), d.Put(0, 2);  // a stored block, not the last
  while (d.bits.size() % 8 != 0) d.bits.push_back(0);
  d.Put(unsigned(raw.size()), 16), d.Put(~unsigned(raw.size()) & 0xffff, 16);
  for (char c : raw) d.Put(static_cast<unsigned char>(c), 8);
  d.Put(1, 1), d.Put(1, 2);       // the last block, fixed codes
  d.Code(0xc0 + (285 - 280), 8);  // length 258
  d.Code(distance_symbol, 5), d.Put(0, 13);
  d.Code(0, 7);  // end of block
  raw += raw.substr(0, 258);
  const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(raw.data()), uInt(raw.size()));
  return kSignature + Chunk("IHDR", IhdrData(uint32_t(raw.size() - 1), 1, 8, 0, false)) +
         Chunk("IDAT", std::string("\x78\x01", 2) + d.Bytes() + BigEndian32(uint32_t(check))) + Chunk("IEND", "");
}

TEST_F(FastRead, DistanceSymbolsWithoutMeaningAreRefused) {
  for (unsigned symbol : {29u, 30u, 31u}) {
    SCOPED_TRACE(::testing::Message() << "distance symbol " << symbol);
    const std::string path = Write("distance.png", FixedDistanceImage(symbol));
    EXPECT_EQ(ExpectSameAsLibpng(path), symbol == 29 ? int(std::size(kReaders)) : 0);
  }
}

// The image data of a 63×128 grey image whose last 64 rows repeat the first 64 (filter bytes 0, samples random):
// back-references of 64 × 64 = 4096 bytes, in a zlib stream whose header declares a window of 2^(8 + cinfo)
// bytes, its header check made right (the check value is over the inflated bytes, which stay the same).
std::string RepeatingImage(unsigned cinfo, std::string *raw) {
  std::uint32_t seed = 11;
  raw->clear();
  for (int y = 0; y < 64; ++y) {
    *raw += '\0';
    for (int x = 0; x < 63; ++x) {
      seed = seed * 1664525u + 1013904223u;
      *raw += char(seed >> 24);
    }
  }
  *raw += *raw;
  std::string zlib = Zlib(*raw);
  const unsigned method = cinfo << 4 | 8, flags = unsigned(zlib[1]) & 0xe0;
  zlib[0] = char(method);
  zlib[1] = char(flags + (31 - (method << 8 | flags) % 31) % 31);
  return kSignature + Chunk("IHDR", IhdrData(63, 128, 8, 0, false)) + Chunk("IDAT", zlib) + Chunk("IEND", "");
}

// zlib refuses a back-reference further than the window the stream's header declares (how much further it lets
// pass depends on how much output it is given at a time: libpng gives it a row); libdeflate does not look at the
// window. Both paths must refuse the window of 2 KiB and take that of 4 KiB, which the references just fit.
TEST_F(FastRead, BackReferencesBeyondTheDeclaredWindowAreRefusedByBothPaths) {
  for (unsigned cinfo = 0; cinfo <= 7; ++cinfo) {
    SCOPED_TRACE(::testing::Message() << "a window of " << (256u << cinfo) << " bytes");
    std::string raw;
    const std::string path = Write("window.png", RepeatingImage(cinfo, &raw));
    const bool fits = cinfo >= 4;
    EXPECT_EQ(ExpectSameAsLibpng(path), fits ? int(std::size(kReaders)) : 0);
    std::size_t nx = 0, ny = 0, nc = 0;
    io_png_take_libpng_message();
    unsigned char *planes = static_cast<unsigned char *>(
        io_png_read_using(path.c_str(), {IO_PNG_U8, IO_PNG_STORED, 0}, IO_PNG_DECODE_LIBPNG, nullptr, &nx, &ny, &nc));
    const std::string message = io_png_take_libpng_message();
    EXPECT_EQ(planes != nullptr, fits) << message;
    if (!fits) {
      EXPECT_NE(message.find("too far back"), std::string::npos) << message;
    } else if (planes != nullptr) {
      for (std::size_t y = 0; y < 128; ++y)
        for (std::size_t x = 0; x < 63; ++x) ASSERT_EQ(planes[y * 63 + x], (unsigned char)raw[y * 64 + 1 + x]);
    }
    std::free(planes);
  }
}

// A plain image of several bands of rows (the fast path unfilters band after band on one thread and hands each
// to the threads that convert it), with filters that take the row above, read on several threads: a band handed
// over before its filters are undone gives other samples. Every read gives the samples written.
TEST_F(FastRead, EveryBandIsUnfilteredBeforeItIsConverted) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(std::max(2, omp_get_num_procs()));
  const std::uint32_t w = 1024, h = 1536;  // 3 KiB rows: 4.5 bands of 1 MiB
  for (int filter : {PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH}) {
    SCOPED_TRACE(::testing::Message() << "filter " << filter);
    std::vector<std::uint16_t> samples;
    const std::string path = Write("bands.png", WriteShape({2, 8, w, h, false, filter}, samples, 3));
    for (int read = 0; read < 3; ++read) {
      int fast = 0;
      std::size_t nx = 0, ny = 0, nc = 0;
      auto *planes = static_cast<unsigned char *>(
          io_png_read_using(path.c_str(), {IO_PNG_U8, IO_PNG_STORED, 0}, IO_PNG_DECODE_ANY, &fast, &nx, &ny, &nc));
      ASSERT_NE(planes, nullptr);
      EXPECT_EQ(fast, 1);
      ASSERT_EQ(nx * ny * nc, samples.size());
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < samples.size(); ++i) wrong += planes[i] != samples[i];
      std::free(planes);
      EXPECT_EQ(wrong, 0u) << "read " << read;
    }
  }
  omp_set_num_threads(threads);
}

// Wide rows of every pixel size, plain and interlaced, each row with the filter that libpng's heuristic picks for
// it, read on 2, 3 and all threads: the threads undo each row a span at a time behind the row above, and every
// read gives the samples written.
TEST_F(FastRead, RowsUndoneSpanBySpanOnManyThreads) {
  const int threads = omp_get_max_threads();
  const int kinds[][2] = {{0, 8}, {4, 8}, {2, 8}, {6, 8}, {2, 16}, {6, 16}};  // pixels of 1, 2, 3, 4, 6 and 8 bytes
  for (const auto &kind : kinds)
    for (const bool interlaced : {false, true}) {
      std::vector<std::uint16_t> samples;
      const std::string path =
          Write("wide.png", WriteShape({kind[0], kind[1], 1601, 37, interlaced, PNG_ALL_FILTERS}, samples, 11));
      std::vector<std::uint16_t> expected = samples;
      if (kind[1] == 8)
        for (std::uint16_t &v : expected) v = std::uint16_t(v * 257);
      for (const int team : {2, 3, std::max(4, omp_get_num_procs())}) {
        SCOPED_TRACE(::testing::Message() << "colour type " << kind[0] << ", " << kind[1] << " bits"
                                          << (interlaced ? ", interlaced" : "") << ", " << team << " threads");
        omp_set_num_threads(team);
        int fast = 0;
        std::size_t nx = 0, ny = 0, nc = 0;
        auto *wide = static_cast<std::uint16_t *>(
            io_png_read_using(path.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, 0}, IO_PNG_DECODE_ANY, &fast, &nx, &ny, &nc));
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(fast, 1);
        EXPECT_TRUE(std::vector<std::uint16_t>(wide, wide + nx * ny * nc) == expected);
        std::free(wide);
      }
    }
  omp_set_num_threads(threads);
}

}  // namespace
