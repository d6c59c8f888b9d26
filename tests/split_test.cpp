// Tests of the split: the solver's cartoon of each processed channel, the texture of every processed sample,
// and the iterations each channel ran, found here from the solver's results alone.
#include "split.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cartoon.h"
#include "child_process.h"
#include "io_png_output.h"

namespace {

// Blocks of a few levels with noise: channels that converge after different numbers of iterations.
std::vector<float> BlockyPlanes(int nx, int ny, int planes, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-30.0f, 30.0f);
  std::vector<float> v(static_cast<std::size_t>(nx) * ny * planes);
  for (int c = 0; c < planes; ++c)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const float level = ((x / (4 + c)) + (y / 5)) % 2 == 0 ? 60.0f : 190.0f;
        v[(static_cast<std::size_t>(c) * ny + y) * nx + x] = std::round(level + noise(gen));
      }
  return v;
}

std::unique_ptr<float[]> Cartoon(const float *f, int iterations, float lambda, int nx, int ny) {
  return std::unique_ptr<float[]>(Chambolle_TV_L1(f, iterations, 0.35f, 0.35f, lambda, 1.0f, nx, ny));
}

// The iterations a run took, from results only: the smallest multiple of 10 whose result equals the result with
// the whole budget (the run ends at an energy test, which falls on multiples of 10, or at the budget).
int IterationsFromResults(const float *f, int budget, float lambda, int nx, int ny) {
  const std::size_t bytes = static_cast<std::size_t>(nx) * ny * sizeof(float);
  const auto full = Cartoon(f, budget, lambda, nx, ny);
  for (int n = 10; n < budget; n += 10)
    if (std::memcmp(Cartoon(f, n, lambda, nx, ny).get(), full.get(), bytes) == 0) return n;
  return budget;
}

TEST(Split, ProcessedChannelsLeaveAlphaOut) {
  const struct {
    std::size_t channels;
    int processed;
  } cases[] = {{1, 1}, {2, 1}, {3, 3}, {4, 3}};
  for (const auto &c : cases) EXPECT_EQ(tvsplit::ProcessedChannels(c.channels), c.processed) << c.channels;
}

// Each processed plane's cartoon is the solver's with the tool's parameters, the texture is the formula's, and
// the planes beyond the processed ones (alpha) are never read.
TEST(Split, CartoonTextureAndIterationsOfEachChannel) {
  const int nx = 37, ny = 29;
  const std::size_t plane = static_cast<std::size_t>(nx) * ny;
  for (const int channels : {1, 3}) {
    for (const int budget : {0, 7, 1000}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, budget " << budget);
      const float lambda = 0.7f;
      std::vector<float> input = BlockyPlanes(nx, ny, channels + 1, 3u + channels);
      std::fill(input.begin() + channels * plane, input.end(), std::nanf(""));  // an alpha plane not to touch
      std::vector<float> cartoon(channels * plane), texture(channels * plane);
      const tvsplit::SplitReport report =
          tvsplit::SplitPlanes(input.data(), nx, ny, channels, lambda, budget, cartoon.data(), texture.data());
      for (int c = 0; c < channels; ++c) {
        const float *f = input.data() + c * plane;
        const auto expected = Cartoon(f, budget, lambda, nx, ny);
        EXPECT_EQ(std::memcmp(cartoon.data() + c * plane, expected.get(), plane * sizeof(float)), 0) << "plane " << c;
        const int ran = budget <= 0 ? 0 : budget < 10 ? budget : IterationsFromResults(f, budget, lambda, nx, ny);
        EXPECT_EQ(report.iterations[c], ran) << "plane " << c;
        for (std::size_t i = 0; i < plane; ++i) {
          const float t = std::fmin(std::fmax(((f[i] + 20.0f) - expected[i]) * 6.375f, 0.0f), 255.0f);
          ASSERT_EQ(texture[c * plane + i], t) << "plane " << c << " sample " << i;
        }
      }
      for (int c = channels; c < tvsplit::kMaxProcessedChannels; ++c) EXPECT_EQ(report.iterations[c], 0);
    }
  }
}

// What a split told its progress: (channel, iterations) in the order told.
using ProgressSeen = std::vector<std::pair<int, int>>;

void NoteProgress(void *user, int channel, int iterations) {
  static_cast<ProgressSeen *>(user)->emplace_back(channel, iterations);
}

// Each of the three channels in turn, from 0 iterations up to the count it ran, never backwards, told as it goes.
void ExpectProgressOfEveryChannel(const ProgressSeen &seen, const tvsplit::SplitReport &report) {
  for (int c = 0; c < 3; ++c) {
    std::vector<int> steps;
    for (const auto &[channel, iterations] : seen)
      if (channel == c) steps.push_back(iterations);
    ASSERT_FALSE(steps.empty()) << "channel " << c;
    EXPECT_EQ(steps.front(), 0) << "channel " << c;
    EXPECT_EQ(steps.back(), report.iterations[c]) << "channel " << c;
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end())) << "channel " << c;
    EXPECT_GT(steps.size(), 2u) << "channel " << c << ": told as it goes, not only at the end";
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto a, auto b) { return a.first < b.first; }))
      << "the channels one after the other";
}

TEST(Split, ProgressFollowsEveryChannel) {
  const int nx = 40, ny = 30;
  const std::vector<float> input = BlockyPlanes(nx, ny, 3, 17u);
  std::vector<float> cartoon(input.size());
  ProgressSeen seen;
  const tvsplit::SplitProgress progress{NoteProgress, &seen};
  const tvsplit::SplitReport report =
      tvsplit::SplitPlanes(input.data(), nx, ny, 3, 0.6f, 1000, cartoon.data(), nullptr, &progress);
  ExpectProgressOfEveryChannel(seen, report);
}

// A child forked after the split's threads started (they are not in the child) splits on its own thread, with
// the same bits; one that waited for the missing threads would be ended by its alarm.
TEST(Split, AChildForkedAfterTheThreadsStartedGetsTheSameBits) {
  const int nx = 64, ny = 200;  // tall enough for several bands
  const std::vector<float> input = BlockyPlanes(nx, ny, 3, 23u);
  std::vector<float> cartoon(input.size()), texture(input.size());
  tvsplit::SplitPlanes(input.data(), nx, ny, 3, 0.6f, 1000, cartoon.data(), texture.data());
  const child_process::Result child = child_process::RunFunction([&] {
    alarm(60);
    std::vector<float> c(input.size()), t(input.size());
    tvsplit::SplitPlanes(input.data(), nx, ny, 3, 0.6f, 1000, c.data(), t.data());
    std::unique_ptr<float[]> plane(Chambolle_TV_L1(input.data(), 1000, 0.35f, 0.35f, 0.6f, 1.0f, nx, ny));
    const bool same =
        c == cartoon && t == texture && std::memcmp(plane.get(), cartoon.data(), sizeof(float) * nx * ny) == 0;
    return same ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0) << (child.status == -SIGALRM ? "the child waited for threads it does not have" : "");
}

// Without a texture buffer only the cartoon is made.
TEST(Split, NoTextureWanted) {
  const int nx = 16, ny = 12;
  const std::vector<float> input = BlockyPlanes(nx, ny, 3, 11u);
  std::vector<float> withTexture(input.size()), alone(input.size()), texture(input.size());
  tvsplit::SplitPlanes(input.data(), nx, ny, 3, 0.5f, 200, withTexture.data(), texture.data());
  tvsplit::SplitPlanes(input.data(), nx, ny, 3, 0.5f, 200, alone.data(), nullptr);
  EXPECT_EQ(alone, withTexture);
}

// The split from stored samples, worked by hand: with no iterations the cartoon is the input itself, and so is
// the cartoon of a flat plane, whose texture is 127.5 everywhere (128 at 8 bits, 32768 = 127.5 * 257 rounded
// half up at 16). A 16-bit sample v is split as v / 257 and stored back as that float times 257 rounded, which
// gives v again.
TEST(SplitStored, HandWorkedSamples) {
  const int nx = 3, ny = 2;
  {
    const std::vector<unsigned char> input = {0, 1, 17, 128, 254, 255};
    std::vector<unsigned char> cartoon(input.size()), texture(input.size());
    tvsplit::SplitStored(input.data(), IO_PNG_U8, nx, ny, 1, 0.5f, 0, cartoon.data(), texture.data());
    EXPECT_EQ(cartoon, input);
    EXPECT_EQ(texture, std::vector<unsigned char>(input.size(), 128));
  }
  {
    const std::vector<std::uint16_t> input = {0, 1, 256, 257, 32768, 65535};
    std::vector<std::uint16_t> cartoon(input.size()), texture(input.size());
    tvsplit::SplitStored(input.data(), IO_PNG_U16, nx, ny, 1, 0.5f, 0, cartoon.data(), texture.data());
    EXPECT_EQ(cartoon, input);
    EXPECT_EQ(texture, std::vector<std::uint16_t>(input.size(), 32768));
  }
  {
    const std::vector<unsigned char> flat(3 * 40 * 30, 77);
    std::vector<unsigned char> cartoon(flat.size()), texture(flat.size());
    const tvsplit::SplitReport report =
        tvsplit::SplitStored(flat.data(), IO_PNG_U8, 40, 30, 3, 0.5f, 1000, cartoon.data(), texture.data());
    EXPECT_EQ(cartoon, flat);
    EXPECT_EQ(texture, std::vector<unsigned char>(flat.size(), 128));
    // The energy of a flat plane never moves: the test at 20, the first with one before it, ends the run.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(report.iterations[c], 20) << "channel " << c;
  }
  // Only stored kinds, not floats.
  unsigned char sample = 0;
  for (const io_png_sample kind : {IO_PNG_F32, IO_PNG_F32_16})
    EXPECT_THROW(tvsplit::SplitStored(&sample, kind, 1, 1, 1, 0.5f, 10, &sample, nullptr), std::invalid_argument);
}

// Where a split from stored samples puts its texture: a buffer of its own, nowhere, or over the input.
enum class TextureInto { kOwnBuffer, kNowhere, kTheInput };

// Stored samples in, stored samples out: what io_png's rounding makes of the float split of the same values,
// at both depths, on planes of more samples than one block of the rounding and not a multiple of it, tall
// enough for several bands.
template <typename Sample>
void ExpectStoredSplitIsTheRoundedFloatSplit(io_png_sample sample, int channels, TextureInto into) {
  const unsigned depth = sample == IO_PNG_U8 ? 8 : 16;
  const int nx = 97, ny = 161;
  const std::size_t count = static_cast<std::size_t>(nx) * ny * channels;
  const std::vector<float> levels = BlockyPlanes(nx, ny, channels, 41u + depth);
  std::mt19937 gen(5u);
  std::vector<Sample> input(count);
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // At 16 bits, low bits of noise make samples that are not whole numbers on the 0..255 scale.
    const float level = std::fmin(std::fmax(levels[i], 0.0f), 255.0f);
    input[i] = depth == 8 ? static_cast<Sample>(level) : static_cast<Sample>(level * 257.0f) ^ (gen() & 0x7f);
    values[i] = tvsplit::StoredSampleValue(input[i]);
  }
  std::vector<float> cartoon(count), texture(count);
  const tvsplit::SplitReport floats =
      tvsplit::SplitPlanes(values.data(), nx, ny, channels, 0.4f, 1000, cartoon.data(), texture.data());
  std::vector<Sample> wantCartoon(count), wantTexture(count);
  ASSERT_EQ(io_png_quantise(cartoon.data(), count, sample, wantCartoon.data()), 0);
  ASSERT_EQ(io_png_quantise(texture.data(), count, sample, wantTexture.data()), 0);
  std::vector<Sample> gotCartoon(count), ownTexture(count, 0);
  Sample *const textureOut = into == TextureInto::kOwnBuffer  ? ownTexture.data()
                             : into == TextureInto::kTheInput ? input.data()
                                                              : nullptr;
  const tvsplit::SplitReport stored =
      tvsplit::SplitStored(input.data(), sample, nx, ny, channels, 0.4f, 1000, gotCartoon.data(), textureOut);
  EXPECT_EQ(gotCartoon, wantCartoon);
  const std::vector<Sample> &gotTexture = into == TextureInto::kTheInput ? input : ownTexture;
  EXPECT_EQ(gotTexture, into == TextureInto::kNowhere ? std::vector<Sample>(count, 0) : wantTexture);
  for (int c = 0; c < channels; ++c) EXPECT_EQ(stored.iterations[c], floats.iterations[c]) << "channel " << c;
}

TEST(SplitStored, SameSamplesAsTheFloatSplitRounded) {
  for (const int channels : {1, 3}) {
    for (const TextureInto into : {TextureInto::kOwnBuffer, TextureInto::kNowhere, TextureInto::kTheInput}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, texture into " << static_cast<int>(into));
      ExpectStoredSplitIsTheRoundedFloatSplit<unsigned char>(IO_PNG_U8, channels, into);
      ExpectStoredSplitIsTheRoundedFloatSplit<std::uint16_t>(IO_PNG_U16, channels, into);
    }
  }
}

// Progress from stored samples as from floats.
TEST(SplitStored, ProgressFollowsEveryChannel) {
  const int nx = 40, ny = 30;
  const std::vector<float> levels = BlockyPlanes(nx, ny, 3, 19u);
  std::vector<unsigned char> input(levels.size()), cartoon(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i)
    input[i] = static_cast<unsigned char>(std::fmin(std::fmax(levels[i], 0.0f), 255.0f));
  ProgressSeen seen;
  const tvsplit::SplitProgress progress{NoteProgress, &seen};
  const tvsplit::SplitReport report =
      tvsplit::SplitStored(input.data(), IO_PNG_U8, nx, ny, 3, 0.6f, 1000, cartoon.data(), nullptr, &progress);
  ExpectProgressOfEveryChannel(seen, report);
}

}  // namespace
