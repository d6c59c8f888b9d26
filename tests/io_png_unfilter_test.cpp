// The row filters' paths: the vector one that is built (SSE2 where the compiler targets it, NEON on ARM) must give
// the bytes of the portable one (which alone runs elsewhere) for every filter type and pixel size on random rows of
// many widths, first rows (an all-zero row above) included, and must write nothing past the row. The fast read tests
// hold the path that is built to libpng's decode.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "png_unfilter.h"

namespace {

#if IO_PNG_UNFILTER_VECTOR

constexpr auto kVectorRow = io_png_unfilter_row_vector;
constexpr auto kVectorPaethRows = io_png_unfilter_paeth_rows_vector;

using Bytes = std::vector<unsigned char>;

// A row of len random bytes followed by the slack the filters may read, filled with a marker.
Bytes RandomRow(std::mt19937 &gen, std::size_t len) {
  Bytes row(len + IO_PNG_UNFILTER_SLACK, 0xa5);
  for (std::size_t i = 0; i < len; i++) row[i] = static_cast<unsigned char>(gen());
  return row;
}

constexpr std::size_t kPixels[] = {1, 2, 3, 5, 8, 15, 16, 17, 63, 200};

TEST(Unfilter, TheVectorPathGivesThePortableBytes) {
  std::mt19937 gen(2027u);
  for (unsigned filter = 0; filter <= 4; filter++)
    for (std::size_t bpp = 1; bpp <= 8; bpp++)
      for (const std::size_t pixels : kPixels)
        for (const bool first_row : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "filter " << filter << ", " << bpp << " bytes a pixel, " << pixels
                                            << " pixels" << (first_row ? ", first row" : ""));
          const std::size_t len = pixels * bpp;
          const Bytes prev = first_row ? Bytes(len + IO_PNG_UNFILTER_SLACK, 0) : RandomRow(gen, len);
          const Bytes raw = RandomRow(gen, len);
          Bytes portable = raw, vector = raw;
          io_png_unfilter_row_portable(filter, portable.data(), prev.data(), len, bpp);
          kVectorRow(filter, vector.data(), prev.data(), len, bpp);
          ASSERT_EQ(vector, portable);  // the slack too: neither path writes past the row
          if (filter == 0) {
            EXPECT_EQ(portable, raw);
          }
        }
}

TEST(Unfilter, TwoPaethRowsAtOnceGiveThePortableBytes) {
  std::mt19937 gen(2028u);
  for (std::size_t bpp = 1; bpp <= 8; bpp++)
    for (const std::size_t pixels : kPixels)
      for (const bool first_row : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << bpp << " bytes a pixel, " << pixels << " pixels" << (first_row ? ", first row" : ""));
        const std::size_t len = pixels * bpp;
        const Bytes prev = first_row ? Bytes(len + IO_PNG_UNFILTER_SLACK, 0) : RandomRow(gen, len);
        const Bytes raw0 = RandomRow(gen, len), raw1 = RandomRow(gen, len);
        Bytes portable0 = raw0, portable1 = raw1, vector0 = raw0, vector1 = raw1;
        io_png_unfilter_paeth_rows_portable(portable0.data(), portable1.data(), prev.data(), len, bpp);
        kVectorPaethRows(vector0.data(), vector1.data(), prev.data(), len, bpp);
        ASSERT_EQ(vector0, portable0);
        ASSERT_EQ(vector1, portable1);
        // And the pair is the two rows one after the other.
        Bytes one_by_one0 = raw0, one_by_one1 = raw1;
        io_png_unfilter_row_portable(4, one_by_one0.data(), prev.data(), len, bpp);
        io_png_unfilter_row_portable(4, one_by_one1.data(), one_by_one0.data(), len, bpp);
        ASSERT_EQ(portable0, one_by_one0);
        ASSERT_EQ(portable1, one_by_one1);
      }
}

#endif

// The portable path on a first row of four 2-byte pixels worked by hand, wherever it is built: every filter, the
// sums taken mod 256, and Paeth picking up (b), left (a) and up-left (c).
TEST(Unfilter, ThePortablePathOnAWorkedRow) {
  constexpr std::size_t kLen = 8;
  const unsigned char up[kLen] = {10, 20, 30, 40, 30, 90, 22, 250};
  struct Case {
    unsigned filter;
    unsigned char want[kLen];
  } cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {1, {1, 2, 4, 6, 9, 12, 16, 20}},       // Sub: plus the byte a pixel to the left
      {2, {11, 22, 33, 44, 35, 96, 29, 2}},   // Up: plus the byte above
      {3, {6, 12, 21, 30, 30, 66, 33, 166}},  // Average: plus (left + up) / 2, rounded down
      {4, {11, 22, 33, 44, 38, 96, 37, 2}},   // Paeth: b, b, b, b, a, b, c, b
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "filter " << c.filter);
    unsigned char row[kLen + IO_PNG_UNFILTER_SLACK] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char prev[kLen + IO_PNG_UNFILTER_SLACK] = {};
    for (std::size_t i = 0; i < kLen; i++) prev[i] = up[i];
    io_png_unfilter_row_portable(c.filter, row, prev, kLen, 2);
    for (std::size_t i = 0; i < kLen; i++) EXPECT_EQ(int(row[i]), int(c.want[i])) << "byte " << i;
  }
}

// A row undone span after span, each from the pixel before it (as the threads of a read undo a row a piece at a
// time), gives the bytes of the whole row at once, on every path that is built: cuts after the first pixel, in
// the middle, before the last, and spans of one pixel.
TEST(Unfilter, SpansAfterOneAnotherGiveTheWholeRow) {
  using Span = void (*)(unsigned, unsigned char *, const unsigned char *, std::size_t, std::size_t, std::size_t);
  std::vector<std::pair<const char *, Span>> paths = {{"portable", io_png_unfilter_span_portable},
                                                      {"built", io_png_unfilter_span}};
#if IO_PNG_UNFILTER_VECTOR
  paths.push_back({"vector", io_png_unfilter_span_vector});
#endif
  std::mt19937 gen(2029u);
  const auto random_row = [&gen](std::size_t len) {
    std::vector<unsigned char> row(len + IO_PNG_UNFILTER_SLACK, 0x5a);
    for (std::size_t i = 0; i < len; i++) row[i] = static_cast<unsigned char>(gen());
    return row;
  };
  for (unsigned filter = 0; filter <= 4; filter++)
    for (std::size_t bpp = 1; bpp <= 8; bpp++)
      for (const std::size_t pixels : {std::size_t{2}, std::size_t{3}, std::size_t{17}, std::size_t{200}}) {
        const std::size_t len = pixels * bpp;
        const std::vector<unsigned char> prev = random_row(len), raw = random_row(len);
        std::vector<unsigned char> whole = raw;
        io_png_unfilter_row_portable(filter, whole.data(), prev.data(), len, bpp);
        const std::vector<std::size_t> cuts = {bpp, pixels / 2 * bpp, len - bpp};
        for (const auto &path : paths) {
          SCOPED_TRACE(::testing::Message() << path.first << ", filter " << filter << ", " << bpp << " bytes a pixel, "
                                            << pixels << " pixels");
          std::vector<unsigned char> spans = raw;
          std::size_t from = 0;
          for (const std::size_t cut : cuts) {
            if (cut <= from) continue;
            path.second(filter, spans.data(), prev.data(), from, cut, bpp);
            from = cut;
          }
          path.second(filter, spans.data(), prev.data(), from, len, bpp);
          EXPECT_EQ(spans, whole);
          std::vector<unsigned char> pixel_by_pixel = raw;
          for (std::size_t at = 0; at < len; at += bpp)
            path.second(filter, pixel_by_pixel.data(), prev.data(), at, at + bpp, bpp);
          EXPECT_EQ(pixel_by_pixel, whole);
        }
      }
}

}  // namespace
