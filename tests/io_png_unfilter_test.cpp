// The row filters' paths: the vector one that is built (SSE2 where the compiler targets it, NEON on ARM) must give
// the bytes of the portable one (which alone runs elsewhere) for every filter type and pixel size on random rows of
// many widths, first rows (an all-zero row above) included, and must write nothing past the row. The fast read tests
// hold the path that is built to libpng's decode.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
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

}  // namespace
