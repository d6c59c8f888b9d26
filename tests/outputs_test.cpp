// Tests of the driver's output step and the encoder it uses: the same bytes as io_png_write_f32, files
// written in order, and the tool's compressions: the same pixels, the sizes they promise, the same bytes at every
// thread count.
#include "split.h"

#include <errno.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "io_png.h"
#include "io_png_output.h"
#include "output_files.h"
#include "photo_upscale.h"
#include "quantise_cases.h"
#include "test_files.h"

namespace {

using test_files::Exists;
using test_files::ReadFile;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The README's example input.
const std::string kScene = std::string(TVSPLIT_TEST_DATA) + "/../../examples/scene.png";
constexpr float kInf = std::numeric_limits<float>::infinity();

// The process id in the name keeps test processes running at the same time from overwriting each
// other's files. Within one process the same name gives the same path again, so a test can find
// its file by calling this twice.
std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "tvsplit_outputs_" + std::to_string(getpid()) + "_" + name;
}

// The bytes io_png_write_f32 writes to a file.
std::string WrittenF32(const std::vector<float> &data, uint32_t nx, uint32_t ny, uint8_t nc) {
  // Every call uses this one path, so calls must not overlap; the file is removed once its bytes
  // are in memory. The check below is an EXPECT because gtest's ASSERT macros return void, which a
  // function returning a string cannot do.
  const std::string path = TempPath("reference.png");
  EXPECT_EQ(io_png_write_f32(path.c_str(), data.data(), nx, ny, nc), 0);
  std::string bytes = ReadFile(path);
  std::remove(path.c_str());
  return bytes;
}

// The sink handed to io_png_encode_u8: user points to a std::string that grows by each piece, so
// it must start empty to end up holding exactly one file. Returning 0 tells the encoder to go on.
int Append(void *user, const unsigned char *bytes, std::size_t size) {
  static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(bytes), size);
  return 0;
}

// Random samples around and beyond 0..255, with halves, and the non-finite values the writer clamps.
std::vector<float> AwkwardSamples(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-40.0f, 300.0f);
  std::vector<float> v(n);
  for (float &s : v) s = dist(gen);
  // The halves tell rounding up from rounding to even: 0.5 and 254.5 must become 1 and 255, where
  // rounding to even would give 0 and 254.
  const float specials[] = {kNaN, kInf, -kInf, 0.5f, 1.5f, 254.5f, 255.5f, -0.5f, 0.49999997f};
  // A stride of 7 scatters the specials among ordinary samples, at 0, 7, 14 and so on up to 56
  // when n is large enough. With n = 1 the loop stops after the first, so a single-pixel image is
  // just the NaN.
  for (std::size_t k = 0; k < std::size(specials) && k < n; ++k) v[(k * 7) % n] = specials[k];
  return v;
}

TEST(IoPngEncode, QuantisedSamplesEncodeToTheFloatWritersBytes) {
  struct Case {
    const char *why;
    uint32_t nx, ny;
    uint8_t nc;
  };
  const Case cases[] = {
      {"grey, a single pixel", 1, 1, 1},
      {"grey with alpha, odd sizes", 7, 5, 2},
      {"RGB, taller than wide", 3, 17, 3},
      {"RGB with alpha, wider than tall", 19, 4, 4},
  };
  for (const Case &c : cases) {
    const std::size_t count = static_cast<std::size_t>(c.nx) * c.ny * c.nc;
    const std::vector<float> data = AwkwardSamples(count, c.nx * 31u + c.nc);
    std::vector<unsigned char> samples(count);
    ASSERT_EQ(io_png_quantise(data.data(), count, IO_PNG_U8, samples.data()), 0);
    std::string encoded;
    ASSERT_EQ(io_png_encode(samples.data(), IO_PNG_U8, c.nx, c.ny, c.nc, IO_PNG_COMPRESSION_DEFAULT, Append, &encoded),
              0)
        << c.why;
    EXPECT_EQ(encoded, WrittenF32(data, c.nx, c.ny, c.nc)) << c.why;
  }
}

TEST(IoPngEncode, RefusedCallsAndFailingSinksGiveMinusOne) {
  const unsigned char samples[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string encoded;
  EXPECT_EQ(io_png_encode(samples, IO_PNG_U8, 2, 2, 0, IO_PNG_COMPRESSION_DEFAULT, Append, &encoded), -1)
      << "no channels";
  EXPECT_EQ(io_png_encode(samples, IO_PNG_U8, 2, 2, 5, IO_PNG_COMPRESSION_DEFAULT, Append, &encoded), -1)
      << "five channels";
  EXPECT_EQ(io_png_encode(samples, IO_PNG_U8, 0, 2, 1, IO_PNG_COMPRESSION_DEFAULT, Append, &encoded), -1)
      << "zero width";
  EXPECT_EQ(io_png_encode(nullptr, IO_PNG_U8, 2, 2, 1, IO_PNG_COMPRESSION_DEFAULT, Append, &encoded), -1)
      << "no samples";
  EXPECT_EQ(io_png_encode(samples, IO_PNG_U8, 2, 2, 1, IO_PNG_COMPRESSION_DEFAULT, nullptr, nullptr), -1) << "no sink";
  EXPECT_EQ(encoded, "") << "a refused call must not reach the sink";

  // A sink that takes the signature and then fails: libpng's error is caught, nothing leaks.
  int calls = 0;
  const auto failSecond = [](void *user, const unsigned char *, std::size_t) {
    return ++*static_cast<int *>(user) > 1 ? -1 : 0;
  };
  EXPECT_EQ(io_png_encode(samples, IO_PNG_U8, 2, 2, 3, IO_PNG_COMPRESSION_DEFAULT, failSecond, &calls), -1);
  EXPECT_EQ(calls, 2);
}

// The texture, worked out in exact rational arithmetic (tests/support/texture_worked_values.py): each sample is
// ((input + 20) - cartoon) * 6.375 with one rounding per operation, in that order, clamped to 0..255, and the
// driver stores the byte io_png_write_f32 would.
TEST(Outputs, TextureOfWorkedSamples) {
  struct Case {
    float input, cartoon, texture;
    unsigned char byte;
    const char *why;
  };
  const Case cases[] = {
      {0, 20, 0, 0, "a difference of -20 is the bottom of the range"},
      {20, 0, 255, 255, "a difference of +20 is the top"},
      {100, 100, 127.5f, 128, "no difference: the half 127.5, stored as 128"},
      {0, 0x1.400002p+4f, 0, 0, "just beyond -20: clamped to +0"},
      {0, 0x1.3ffffep+4f, 0x1.98p-17f, 0, "just inside -20: a tiny positive texture"},
      {255, 0x1.d5fffep+7f, 255, 255, "just beyond +20: clamped to 255"},
      {255, 0x1.d60002p+7f, 0x1.fdfff4p+7f, 255, "just inside +20: 254.99982"},
      {0, 255, 0, 0, "far below the range"},
      {255, 0, 255, 255, "far above the range"},
      // (d + 20) * 6.375 is a half exactly when d + 20 is 4 more than a multiple of 8.
      {84, 100, 25.5f, 26, "d = -16: a half, stored rounded up"},
      {92, 100, 76.5f, 77, "d = -8: a half"},
      {108, 100, 178.5f, 179, "d = +8: a half"},
      {116, 100, 229.5f, 230, "d = +16: a half"},
      // 36 - c rounds once, to 36 - 2^-18, since c is just over half a step there: 229.49997. Taken as
      // (16 - c) + 20 it rounds twice, first to 16 - 2^-19, then from the tie 36 - 2^-19 to 36: 229.5, 230.
      {16, 0x1.02d83cp-19f, 0x1.cafffcp+7f, 229, "the other order's double rounding reaches a tie, and 230"},
      {18, 0x1.b0e8e8p-17f, 0x1.e47ff6p+7f, 242, "the other order gives one step less"},
      {24, 0x1.ff9b0ap+2f, 0x1.cb141cp+7f, 230, "the other order gives one step more"},
      {100, kNaN, kNaN, 0, "a NaN cartoon passes both clamps, stored as 0"},
      {100, kInf, 0, 0, "an infinite cartoon: -inf, clamped"},
      {100, -kInf, 255, 255, "a cartoon of -inf: +inf, clamped"},
  };
  const std::size_t n = std::size(cases);
  std::vector<float> input, cartoon;
  for (const Case &c : cases) {
    input.push_back(c.input);
    cartoon.push_back(c.cartoon);
  }
  std::vector<float> texture(n);
  std::vector<unsigned char> bytes(n);
  tvsplit::ComputeTexture(input.data(), cartoon.data(), n, texture.data());
  ASSERT_EQ(io_png_quantise(texture.data(), n, IO_PNG_U8, bytes.data()), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Case &c = cases[i];
    if (std::isnan(c.texture)) {
      EXPECT_TRUE(std::isnan(texture[i])) << c.why << ": " << texture[i];
    } else {
      // Bits, so that -0 for +0 would show.
      EXPECT_EQ(std::memcmp(&texture[i], &c.texture, sizeof(float)), 0)
          << c.why << ": " << std::hexfloat << texture[i] << " instead of " << c.texture;
    }
    EXPECT_EQ(int(bytes[i]), int(c.byte)) << c.why;
  }
}

// The output step gives exactly the files of the float cartoon and of the float texture written by
// io_png_write_f32, one after the other.
TEST(Outputs, SameBytesAsWritingTheFloatImages) {
  for (const uint8_t k : {uint8_t{1}, uint8_t{3}}) {
    const uint32_t nx = 23, ny = 9;
    const std::size_t count = static_cast<std::size_t>(nx) * ny * k;
    const std::vector<float> input = AwkwardSamples(count, 5u + k);
    // The specials fall on the same indices as in the input. Equal infinities subtract to NaN, and
    // equal finite values give (0.5 + 20 - 0.5) * 6.375 = 127.5, so the texture gets both NaNs and
    // halves to round.
    const std::vector<float> cartoon = AwkwardSamples(count, 50u + k);
    std::vector<float> texture(count);
    tvsplit::ComputeTexture(input.data(), cartoon.data(), count, texture.data());
    const std::string c = TempPath("c.png"), t = TempPath("t.png");
    // Both outputs are open before either is written, so creating the second must not disturb the
    // first.
    tvsplit::OutputFile cartoonFile(c.c_str()), textureFile(t.c_str());
    ASSERT_EQ(cartoonFile.Write(cartoon.data(), nx, ny, k), 0);
    ASSERT_EQ(textureFile.Write(texture.data(), nx, ny, k), 0);
    // Read while both OutputFile objects are still alive: the file must be complete when Write
    // returns, not when the destructor runs.
    EXPECT_EQ(ReadFile(c), WrittenF32(cartoon, nx, ny, k)) << int(k) << " channels";
    EXPECT_EQ(ReadFile(t), WrittenF32(texture, nx, ny, k)) << int(k) << " channels";
    std::remove(c.c_str());
    std::remove(t.c_str());
  }
}

TEST(Outputs, OutputFilesReportWhyTheyFailed) {
  const float samples[4] = {0.0f, 85.0f, 170.0f, 255.0f};
  const std::string path = TempPath("written.png");
  {
    tvsplit::OutputFile first(path.c_str());
    ASSERT_EQ(first.error(), 0);
    EXPECT_FALSE(Exists(path)) << "the target appears only once it is complete";
    ASSERT_EQ(first.Write(samples, 2, 2, 1), 0);
    EXPECT_EQ(first.Write(samples, 2, 2, 1), EINVAL) << "an output is written once";
  }
  // Read after the refused second write and the destructor, this is the content that the abandoned
  // output below must leave unchanged.
  const std::string written = ReadFile(path);
  EXPECT_FALSE(written.empty());
  {
    tvsplit::OutputFile abandoned(path.c_str());
    ASSERT_EQ(abandoned.error(), 0);
  }
  EXPECT_EQ(ReadFile(path), written) << "an output abandoned before its write leaves the file alone";

  struct Case {
    const char *why;
    std::string path;
    // The errno values expected from error() after construction and from Write. A failed
    // construction leaves an object that can still be asked to write, and Write then reports the
    // same error again; 0 at creation means that the failure shows only on writing.
    int atCreation, atWrite;
  };
  const Case cases[] = {
      {"a missing directory fails at once", TempPath("no/such/dir.png"), ENOENT, ENOENT},
      {"a directory is no file", ::testing::TempDir(), EISDIR, EISDIR},
      {"a full device fails when flushed", "/dev/full", 0, ENOSPC},
  };
  for (const Case &c : cases) {
    tvsplit::OutputFile file(c.path.c_str());
    EXPECT_EQ(file.error(), c.atCreation) << c.why;
    EXPECT_EQ(file.Write(samples, 2, 2, 1), c.atWrite) << c.why;
  }
  // This is the first missing directory of the path in the first case, so the failed output must
  // not have created it.
  EXPECT_FALSE(Exists(TempPath("no")));
  std::remove(path.c_str());
}

// Outputs written directly and named twice, standard output ("-") or a pipe (/dev/stdout), end as a cartoon
// write followed by a texture write. (One file named twice is refused: the cli tests.)
TEST(Outputs, AliasedOutputsOfTheToolEndAsTwoWritesInOrder) {
  const uint32_t nx = 12, ny = 7;
  const std::vector<unsigned char> image = test_files::RandomBytes(std::size_t{nx} * ny * 3, 77u);
  const std::string in = TempPath("in.png"), c = TempPath("c.png"), t = TempPath("t.png");
  ASSERT_EQ(io_png_write_u8(in.c_str(), image.data(), nx, ny, 3), 0);
  ASSERT_EQ(child_process::Run(child_process::Tool({in, "0.5", c, t})).status, 0);
  const child_process::Result toStdout = child_process::Run(child_process::Tool({in, "0.5", "-", "-"}));
  ASSERT_EQ(toStdout.status, 0);
  child_process::Options piped;
  piped.stdoutPipe = true;
  child_process::Child toPipe =
      child_process::Start(child_process::Tool({"-q", in, "0.5", "/dev/stdout", "/dev/stdout"}), piped);
  const std::string fromPipe = toPipe.ReadOutput();
  const child_process::Result pipeRun = toPipe.Wait();
  EXPECT_EQ(pipeRun.status, 0) << pipeRun.err;
  const std::string cartoon = ReadFile(c), texture = ReadFile(t);
  ASSERT_FALSE(cartoon.empty() || texture.empty());
  EXPECT_EQ(toStdout.out, cartoon + texture);
  EXPECT_EQ(fromPipe, cartoon + texture);
  for (const std::string &p : {in, c, t}) std::remove(p.c_str());
}

// A photograph-like image: the README's scene upscaled smoothly (bilinear, on pixel centres) to side × side, with a
// grain of -2..2 from a fixed hash, as bench/make_photo makes one.
std::vector<unsigned char> UpscaledScene(std::size_t side, std::size_t *nc) {
  std::size_t nx = 0, ny = 0;
  unsigned char *in = io_png_read_u8(kScene.c_str(), &nx, &ny, nc);
  if (in == nullptr) return {};
  std::vector<unsigned char> out = PhotoUpscale(in, nx, ny, *nc, side);
  std::free(in);
  return out;
}

// The samples a file decodes to, with its sizes in front.
std::string Decoded(const std::string &path) {
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *samples = io_png_read_u8(path.c_str(), &nx, &ny, &nc);
  std::string v = std::to_string(nx) + "x" + std::to_string(ny) + "x" + std::to_string(nc) + ":";
  if (samples != nullptr) v.append(reinterpret_cast<const char *>(samples), nx * ny * nc);
  std::free(samples);
  return v;
}

// Through the tool's command line, on the README's scene and on a photograph: every compression writes the same
// pixels; -c small is never larger than -c default, and smaller than -c fast, which is larger than -c default
// on the photograph (so that the two ends cannot be swapped unseen); each compression gives the same bytes at 1
// and 2 threads and by default.
TEST(Outputs, CompressionsOfTheToolKeepThePixelsAndTheirSizes) {
  std::size_t nc = 0;
  const std::vector<unsigned char> photo = UpscaledScene(1024, &nc);
  ASSERT_FALSE(photo.empty());
  const std::string photoPath = TempPath("photo.png");
  ASSERT_EQ(io_png_write_u8(photoPath.c_str(), photo.data(), 1024, 1024, uint8_t(nc)), 0);
  const struct {
    std::string path;
    bool fastLarger;  // fast's files larger than default's
  } inputs[] = {{kScene, false}, {photoPath, true}};
  const char *const compressions[] = {"default", "fast", "small"};
  for (const auto &input : inputs) {
    SCOPED_TRACE(input.path);
    std::string files[3][2];  // [compression][cartoon, texture]
    for (int k = 0; k < 3; ++k) {
      const std::string c = TempPath(std::string("c_") + compressions[k] + ".png");
      const std::string t = TempPath(std::string("t_") + compressions[k] + ".png");
      ASSERT_EQ(
          child_process::Run(child_process::Tool({"-q", "-i", "10", "-c", compressions[k], input.path, "0.5", c, t}))
              .status,
          0);
      files[k][0] = ReadFile(c);
      files[k][1] = ReadFile(t);
      for (const char *threads : {"1", "2"}) {
        ASSERT_EQ(child_process::Run(child_process::Tool({"-q", "-i", "10", "-t", threads, "-c", compressions[k],
                                                          input.path, "0.5", TempPath("c_t.png"), TempPath("t_t.png")}))
                      .status,
                  0);
        EXPECT_EQ(ReadFile(TempPath("c_t.png")), files[k][0]) << compressions[k] << ", " << threads << " threads";
        EXPECT_EQ(ReadFile(TempPath("t_t.png")), files[k][1]) << compressions[k] << ", " << threads << " threads";
      }
      if (k > 0) {
        EXPECT_EQ(Decoded(c), Decoded(TempPath("c_default.png"))) << compressions[k];
        EXPECT_EQ(Decoded(t), Decoded(TempPath("t_default.png"))) << compressions[k];
      }
    }
    for (int output = 0; output < 2; ++output) {
      SCOPED_TRACE(output == 0 ? "cartoon" : "texture");
      const std::size_t dflt = files[0][output].size(), fast = files[1][output].size(), small = files[2][output].size();
      EXPECT_LE(small, dflt);
      EXPECT_LT(small, fast);
      if (input.fastLarger) {
        EXPECT_GT(fast, dflt);
      }
    }
  }
  for (const char *name : {"c_default", "t_default", "c_fast", "t_fast", "c_small", "t_small", "c_t", "t_t", "photo"})
    std::remove(TempPath(std::string(name) + ".png").c_str());
}

}  // namespace
