// The row reader against io_png_read, and the row-pulling encoder against io_png_encode and io_png_write.
#include "io_png_rows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io_png.h"
#include "io_png_output.h"
#include "io_png_unknown_values.h"
#include "photo_upscale.h"
#include "png_encode.h"
#include "test_files.h"

namespace {

const std::string kPngSuite = std::string(TVSPLIT_TEST_DATA) + "/pngsuite/";
const std::string kScene = std::string(TVSPLIT_TEST_DATA) + "/../../examples/scene.png";

// ---------------------------------------------------------------------------------------------------------------
// The row reader

struct Format {
  const char *name;
  io_png_format format;
};

// The tool's formats (colours, alpha dropped, at 8 and 16 bits), the Python package's (alpha kept) and the stored
// samples.
const Format kFormats[] = {
    {"tool_f32", {IO_PNG_F32, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}},
    {"tool_f32_16", {IO_PNG_F32_16, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}},
    {"colours_u8", {IO_PNG_U8, IO_PNG_COLOURS, 0}},
    {"colours_u16", {IO_PNG_U16, IO_PNG_COLOURS, 0}},
    {"stored_u8", {IO_PNG_U8, IO_PNG_STORED, 0}},
    {"stored_u16", {IO_PNG_U16, IO_PNG_STORED, IO_PNG_DROP_ALPHA}},
};

struct Whole {
  std::vector<unsigned char> interleaved;  // empty when io_png_read failed
  std::size_t nx = 0, ny = 0, nc = 0;
};

// io_png_read's planes of the file, interleaved as the row reader gives them.
Whole ReadWhole(const std::string &path, io_png_format format) {
  Whole w;
  void *planes = io_png_read(path.c_str(), format, &w.nx, &w.ny, &w.nc);
  if (planes == nullptr) return w;
  const std::size_t size = io_png_sample_size(format.sample), plane = w.nx * w.ny;
  w.interleaved.resize(plane * w.nc * size);
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t k = 0; k < w.nc; ++k)
      std::memcpy(&w.interleaved[(i * w.nc + k) * size], static_cast<unsigned char *>(planes) + (k * plane + i) * size,
                  size);
  std::free(planes);
  return w;
}

// Reads the file through the row reader `chunk` rows at a time (0: all at once): the samples, or empty when the
// open or a read failed; *failed_at receives the row at which it failed.
std::vector<unsigned char> ReadByRows(const std::string &path, io_png_format format, std::size_t chunk, std::size_t *nx,
                                      std::size_t *ny, std::size_t *nc, std::size_t *failed_at) {
  *failed_at = 0;
  io_png_row_reader *r = io_png_row_reader_open(path.c_str(), format, nx, ny, nc);
  if (r == nullptr) return {};
  const std::size_t size = io_png_sample_size(format.sample), row = *nx * *nc * size;
  const std::size_t step = chunk == 0 ? *ny : chunk;
  std::vector<unsigned char> samples;
  std::size_t done = 0;
  for (;;) {
    std::vector<unsigned char> block(step * row);
    std::size_t read = 99;
    if (io_png_row_reader_read(r, step, block.data(), &read) != 0) {
      EXPECT_EQ(read, 0u);
      *failed_at = done;
      // A reader that failed keeps failing.
      EXPECT_EQ(io_png_row_reader_read(r, step, block.data(), &read), -1);
      io_png_row_reader_close(r);
      return {};
    }
    if (read == 0) break;
    EXPECT_TRUE(read == step || done + read == *ny) << "short read before the end";
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(read * row));
    done += read;
  }
  EXPECT_EQ(done, *ny);
  io_png_row_reader_close(r);
  return samples;
}

// The row reader gives what io_png_read gives, in chunks of 1, 7 and all rows, and fails where it fails.
void ExpectRowsAsWhole(const std::string &path, const Format &f, bool all_at_once = true) {
  const Whole whole = ReadWhole(path, f.format);
  for (const std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(0)}) {
    if (chunk == 0 && !all_at_once) continue;
    SCOPED_TRACE(path + " " + f.name + " chunk " + std::to_string(chunk));
    std::size_t nx = 0, ny = 0, nc = 0, failed_at = 0;
    const std::vector<unsigned char> rows = ReadByRows(path, f.format, chunk, &nx, &ny, &nc, &failed_at);
    if (whole.interleaved.empty()) {
      EXPECT_TRUE(rows.empty()) << "io_png_read refuses the file, the row reader read it";
      continue;
    }
    ASSERT_FALSE(rows.empty()) << "the row reader failed at row " << failed_at;
    EXPECT_EQ(nx, whole.nx);
    EXPECT_EQ(ny, whole.ny);
    EXPECT_EQ(nc, whole.nc);
    EXPECT_TRUE(rows == whole.interleaved) << "samples differ";
  }
}

std::vector<std::string> PngSuiteFiles() {
  std::vector<std::string> files;
  for (const std::string &name : test_files::DirectoryEntries(kPngSuite))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) files.push_back(kPngSuite + name);
  return files;
}

// Every PngSuite file (each kind, bit depth, palette, tRNS, interlaced or not, and the broken x* files).
TEST(RowReader, EqualsWholeReadOnPngSuite) {
  const std::vector<std::string> files = PngSuiteFiles();
  ASSERT_GT(files.size(), 150u);
  for (const std::string &file : files)
    for (const Format &f : kFormats) ExpectRowsAsWhole(file, f);
}

// Files whose header claims more rows than their data holds: io_png_read refuses them before decoding, the row
// reader (which holds only a row) when it reaches the missing rows. A caller reading them all at once would need
// the claimed image's memory, so they are read in small chunks.
TEST(RowReader, EqualsWholeReadOnHostileFiles) {
  for (const char *dir : {"/crashers/", "/hostile/"}) {
    const std::string folder = std::string(TVSPLIT_TEST_DATA) + dir;
    for (const std::string &name : test_files::DirectoryEntries(folder))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
        ExpectRowsAsWhole(folder + name, kFormats[0], false);
  }
}

// A file cut short or with a corrupt byte fails, where io_png_read does, by the read that reaches the damage; the
// rows before it are io_png_read's.
TEST(RowReader, DamagedFilesFailAsTheWholeReadFails) {
  const std::string dir = test_files::FreshTestDirectory("io_png_rows");
  // The scene, written non-interlaced by nobody here: take PngSuite's plain RGB and grey files and the scene.
  for (const std::string &source : {kPngSuite + "basn2c08.png", kPngSuite + "basn0g16.png", kScene}) {
    const std::string bytes = test_files::ReadFile(source);
    ASSERT_FALSE(bytes.empty()) << source;
    std::vector<std::string> variants;
    for (std::size_t cut = 8; cut < bytes.size(); cut += std::max<std::size_t>(1, bytes.size() / 23))
      variants.push_back(bytes.substr(0, cut));
    variants.push_back(bytes.substr(0, bytes.size() - 1));   // IEND's CRC cut
    variants.push_back(bytes.substr(0, bytes.size() - 12));  // no IEND
    for (std::size_t at = 40; at < bytes.size(); at += std::max<std::size_t>(1, bytes.size() / 17)) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x21);
      variants.push_back(flipped);
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const std::string path = dir + "damaged.png";
      ASSERT_TRUE(test_files::WriteFile(path, variants[i]));
      ExpectRowsAsWhole(path, kFormats[0]);
      ExpectRowsAsWhole(path, kFormats[3]);
    }
  }
  test_files::RemoveDirectory(dir);
}

TEST(RowReader, RefusesWhatItCannotRead) {
  std::size_t nx, ny, nc;
  errno = 0;
  EXPECT_EQ(io_png_row_reader_open((kPngSuite + "basn2c08.png").c_str(), {IO_PNG_U8, IO_PNG_RGB, 0}, &nx, &ny, &nc),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(io_png_row_reader_open("-", {IO_PNG_U8, IO_PNG_COLOURS, 0}, &nx, &ny, &nc), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(io_png_row_reader_open((kPngSuite + "basn2c08.png").c_str(), {IO_PNG_U8, IO_PNG_COLOURS, 2}, &nx, &ny, &nc),
            nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(io_png_row_reader_open((kPngSuite + "missing.png").c_str(), {IO_PNG_U8, IO_PNG_COLOURS, 0}, &nx, &ny, &nc),
            nullptr);
  EXPECT_EQ(errno, ENOENT);
  io_png_row_reader_close(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// The row-pulling encoder

// An image's planes, and the interleaved rows a source hands out; the source checks the encoder's requests.
struct Image {
  std::vector<unsigned char> planes;  // nc planes of samples of the kind
  io_png_sample sample;
  std::uint32_t nx, ny;
  std::uint8_t nc;
  std::size_t calls = 0, fail_at_call = 0;  // fail_at_call 0: never fail
  std::size_t bad_requests = 0;

  std::size_t Size() const { return io_png_sample_size(sample); }
};

int Source(void *user, std::uint32_t first, std::uint32_t end, std::uint32_t step, void *samples) {
  Image *im = static_cast<Image *>(user);
  if (++im->calls == im->fail_at_call) return 1;
  const bool adam7_step = step == 1 || step == 2 || step == 4 || step == 8;
  if (!adam7_step || first >= end || end > im->ny) {
    ++im->bad_requests;
    return 1;
  }
  const std::size_t size = im->Size(), plane = std::size_t(im->nx) * im->ny;
  unsigned char *out = static_cast<unsigned char *>(samples);
  for (std::uint32_t y = first; y < end; y += step)
    for (std::size_t x = 0; x < im->nx; ++x)
      for (std::size_t k = 0; k < im->nc; ++k, out += size)
        std::memcpy(out, &im->planes[(k * plane + std::size_t(y) * im->nx + x) * size], size);
  return 0;
}

int Append(void *user, const unsigned char *bytes, std::size_t size) {
  static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
  return 0;
}

// Samples that filter and deflate unlike each other: smooth ramps, noise and flat runs, in every channel.
Image MakeImage(io_png_sample sample, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc, unsigned seed) {
  Image im{{}, sample, nx, ny, nc};
  const std::size_t count = std::size_t(nx) * ny * nc;
  const std::vector<unsigned char> noise = test_files::RandomBytes(count * 2, seed);
  im.planes.resize(count * im.Size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t x = i % nx, y = i / nx % ny;
    const unsigned ramp = unsigned(x * 3 + y * 5) & 0xff;
    const unsigned v = (y / 5) % 3 == 0 ? noise[i] : (y / 5) % 3 == 1 ? ramp : (x / 7) % 2 * 200u;
    switch (sample) {
      case IO_PNG_U8:
        im.planes[i] = static_cast<unsigned char>(v);
        break;
      case IO_PNG_U16: {
        const std::uint16_t s = static_cast<std::uint16_t>(v * 257u ^ noise[count + i]);
        std::memcpy(&im.planes[i * 2], &s, 2);
        break;
      }
      default: {
        const float f = float(v) + float(noise[count + i]) / 256.0f - 0.5f;
        std::memcpy(&im.planes[i * 4], &f, 4);
        break;
      }
    }
  }
  return im;
}

struct EncodeCase {
  std::uint32_t nx, ny;
  std::uint8_t nc;
  io_png_sample sample;
  std::size_t piece_bytes;
};

const io_png_compression kCompressions[] = {IO_PNG_COMPRESSION_DEFAULT, IO_PNG_COMPRESSION_FAST,
                                            IO_PNG_COMPRESSION_SMALL};

std::string CaseName(const EncodeCase &c, io_png_compression compression) {
  return std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nc) + " kind " +
         std::to_string(int(c.sample)) + " piece " + std::to_string(c.piece_bytes) + " compression " +
         std::to_string(int(compression));
}

// The row encoder's bytes are the whole-image encoder's, at any piece size: with small pieces, rows straddle pieces,
// a batch of pieces ends inside a pass, and DEFAULT has eight sample pieces among many.
TEST(RowEncoder, SameBytesAsTheWholeImageEncoder) {
  const EncodeCase cases[] = {
      {1, 1, 1, IO_PNG_U8, IO_PNG_PIECE_BYTES},
      {1, 1, 4, IO_PNG_U16, IO_PNG_PIECE_BYTES},
      {1, 37, 1, IO_PNG_U8, IO_PNG_PIECE_BYTES},
      {41, 1, 3, IO_PNG_U16, IO_PNG_PIECE_BYTES},
      {9, 9, 3, IO_PNG_U8, IO_PNG_PIECE_BYTES},
      {9, 9, 2, IO_PNG_F32_16, IO_PNG_PIECE_BYTES},
      {9, 9, 1, IO_PNG_U8, 7},
      {9, 9, 3, IO_PNG_U16, 5},
      {8, 8, 1, IO_PNG_U8, 1},
      {17, 23, 3, IO_PNG_F32, 64},
      {64, 48, 1, IO_PNG_U16, 1000},
      {64, 48, 3, IO_PNG_U8, 777},
      {300, 7, 4, IO_PNG_U8, 256},
      {5, 300, 2, IO_PNG_U16, 100},
      {200, 150, 3, IO_PNG_U8, 4096},
      {130, 131, 1, IO_PNG_U16, 8192},
      {512, 511, 1, IO_PNG_U8, IO_PNG_PIECE_BYTES},  // just below one piece
      {512, 513, 1, IO_PNG_U8, IO_PNG_PIECE_BYTES},  // just above
      {800, 700, 3, IO_PNG_U8, IO_PNG_PIECE_BYTES},  // pieces beyond DEFAULT's samples
      {700, 300, 3, IO_PNG_U16, IO_PNG_PIECE_BYTES},
  };
  for (const EncodeCase &c : cases) {
    Image im = MakeImage(c.sample, c.nx, c.ny, c.nc, c.nx * 31 + c.ny);
    for (const io_png_compression compression : kCompressions) {
      SCOPED_TRACE(CaseName(c, compression));
      std::string whole, rows;
      ASSERT_EQ(io_png_encode_planes(im.planes.data(), c.sample, c.nx, c.ny, c.nc, c.piece_bytes, compression, Append,
                                     &whole),
                0);
      int source_failed = 1;
      im.calls = 0;
      ASSERT_EQ(io_png_encode_row_source(c.sample, c.nx, c.ny, c.nc, c.piece_bytes, compression, Source, &im, Append,
                                         &rows, &source_failed),
                0);
      EXPECT_EQ(source_failed, 0);
      EXPECT_EQ(im.bad_requests, 0u);
      EXPECT_TRUE(rows == whole) << "sizes " << rows.size() << " and " << whole.size();
    }
  }
}

// The public calls on a 2048 by 2048 photograph-like image, and on the scene at 16 bits: the bytes of io_png_encode
// and of io_png_write.
TEST(RowEncoder, PhotographAndSceneAsIoPngWriteWritesThem) {
  const std::string dir = test_files::FreshTestDirectory("io_png_rows");
  std::size_t nx, ny, nc;
  unsigned char *scene = io_png_read_u8(kScene.c_str(), &nx, &ny, &nc);
  ASSERT_NE(scene, nullptr);
  Image photo{PhotoUpscale(scene, nx, ny, nc, 2048), IO_PNG_U8, 2048, 2048, static_cast<std::uint8_t>(nc)};
  std::free(scene);
  Image scene16{{}, IO_PNG_U16, 0, 0, 0};
  {
    std::size_t sx, sy, sc;
    void *planes = io_png_read(kScene.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, 0}, &sx, &sy, &sc);
    ASSERT_NE(planes, nullptr);
    const auto *bytes = static_cast<unsigned char *>(planes);
    scene16 = Image{std::vector<unsigned char>(bytes, bytes + sx * sy * sc * 2), IO_PNG_U16, std::uint32_t(sx),
                    std::uint32_t(sy), std::uint8_t(sc)};
    std::free(planes);
  }
  for (Image *im : {&photo, &scene16}) {
    for (const io_png_compression compression : kCompressions) {
      if (im == &photo && compression == IO_PNG_COMPRESSION_SMALL) continue;  // slow, and the small cases have it
      SCOPED_TRACE(std::to_string(im->nx) + " compression " + std::to_string(int(compression)));
      std::string whole, rows;
      ASSERT_EQ(io_png_encode(im->planes.data(), im->sample, im->nx, im->ny, im->nc, compression, Append, &whole), 0);
      ASSERT_EQ(io_png_encode_rows(im->sample, im->nx, im->ny, im->nc, compression, Source, im, Append, &rows), 0);
      EXPECT_TRUE(rows == whole);
      ASSERT_EQ(
          io_png_write_rows((dir + "rows.png").c_str(), im->sample, im->nx, im->ny, im->nc, compression, Source, im),
          0);
      EXPECT_TRUE(test_files::ReadFile(dir + "rows.png") == whole);
    }
  }
  test_files::RemoveDirectory(dir);
}

// A source that fails abandons the write at once: the old file keeps its bytes and mode, no temporary is left, and
// errno says the write was cancelled.
TEST(RowEncoder, FailingSourceLeavesTheOldFile) {
  const std::string dir = test_files::FreshTestDirectory("io_png_rows");
  const std::string path = dir + "out.png";
  ASSERT_TRUE(test_files::WriteFile(path, "old bytes"));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  Image im = MakeImage(IO_PNG_U8, 600, 500, 3, 7);
  for (const io_png_compression compression : kCompressions) {
    std::string bytes;
    im.calls = 0;
    im.fail_at_call = 0;
    ASSERT_EQ(io_png_encode_rows(IO_PNG_U8, im.nx, im.ny, im.nc, compression, Source, &im, Append, &bytes), 0);
    const std::size_t calls = im.calls;
    ASSERT_GT(calls, 3u);
    for (const std::size_t fail_at : {std::size_t(1), std::size_t(2), calls / 2, calls}) {
      SCOPED_TRACE("failing call " + std::to_string(fail_at) + " of " + std::to_string(calls) + ", compression " +
                   std::to_string(int(compression)));
      im.calls = 0;
      im.fail_at_call = fail_at;
      errno = 0;
      EXPECT_EQ(io_png_write_rows(path.c_str(), IO_PNG_U8, im.nx, im.ny, im.nc, compression, Source, &im), -1);
      EXPECT_EQ(errno, ECANCELED);
      EXPECT_EQ(im.calls, fail_at) << "the encoder went on after its source failed";
      EXPECT_TRUE(test_files::ReadFile(path) == "old bytes");
      EXPECT_EQ(test_files::DirectoryEntries(dir), std::vector<std::string>{"out.png"});
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
  test_files::RemoveDirectory(dir);
}

TEST(RowEncoder, RefusedCallsCreateNothing) {
  const std::string dir = test_files::FreshTestDirectory("io_png_rows");
  const std::string path = dir + "out.png";
  Image im = MakeImage(IO_PNG_U8, 4, 4, 1, 1);
  struct Refused {
    int sample;
    std::uint32_t nx, ny;
    std::uint8_t nc;
    int compression;
    io_png_row_source source;
  };
  const Refused refused[] = {
      {IO_PNG_U8, 0, 4, 1, IO_PNG_COMPRESSION_DEFAULT, Source},
      {IO_PNG_U8, 4, 0, 1, IO_PNG_COMPRESSION_DEFAULT, Source},
      {IO_PNG_U8, 4, 4, 5, IO_PNG_COMPRESSION_DEFAULT, Source},
      {IO_PNG_U8, 4, 4, 1, IO_PNG_COMPRESSION_DEFAULT, nullptr},
      {9, 4, 4, 1, IO_PNG_COMPRESSION_DEFAULT, Source},
      {IO_PNG_U8, 4, 4, 1, 7, Source},
      {IO_PNG_U8, 2000000, 4, 1, IO_PNG_COMPRESSION_DEFAULT, Source},
  };
  for (const Refused &r : refused) {
    errno = 0;
    im.calls = 0;
    EXPECT_EQ(io_png_test_write_rows(path.c_str(), r.sample, r.nx, r.ny, r.nc, r.compression, r.source, &im), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string bytes;
    EXPECT_EQ(io_png_test_encode_rows(r.sample, r.nx, r.ny, r.nc, r.compression, r.source, &im, Append, &bytes), -1);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(im.calls, 0u);
  }
  EXPECT_TRUE(test_files::DirectoryEntries(dir).empty());
  std::string bytes;
  EXPECT_EQ(io_png_encode_rows(IO_PNG_U8, 4, 4, 1, IO_PNG_COMPRESSION_DEFAULT, Source, &im, nullptr, &bytes), -1);
  test_files::RemoveDirectory(dir);
}

// A sink that stops the encoding ends it, as io_png_encode's does.
TEST(RowEncoder, SinkThatStopsEndsTheEncoding) {
  Image im = MakeImage(IO_PNG_U8, 300, 300, 3, 3);
  std::size_t calls = 0;
  auto stop_second = [](void *user, const unsigned char *, std::size_t) -> int {
    return ++*static_cast<std::size_t *>(user) >= 2 ? 1 : 0;
  };
  EXPECT_EQ(
      io_png_encode_rows(IO_PNG_U8, im.nx, im.ny, im.nc, IO_PNG_COMPRESSION_FAST, Source, &im, stop_second, &calls),
      -1);
  EXPECT_EQ(calls, 2u);
}

}  // namespace
