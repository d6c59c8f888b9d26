// Tests of the split cut into bands: the pass schedule, a window's advance and energy terms, and the banded split,
// which must give SplitPlanes' cartoon, texture and iterations bit for bit whatever the bands and threads.
#include "split_bands.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "io_png.h"
#include "photo_upscale.h"
#include "split.h"

namespace {

const std::string kScene = std::string(TVSPLIT_TEST_DATA) + "/../../examples/scene.png";

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Blocks of two levels with noise, on the 0..255 scale: channels that converge after different numbers of
// iterations.
std::vector<float> BlockyPlanes(std::size_t nx, std::size_t ny, int planes, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-30.0f, 30.0f);
  std::vector<float> v(nx * ny * static_cast<std::size_t>(planes));
  for (int c = 0; c < planes; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const float level = ((x / (4 + c)) + (y / 5)) % 2 == 0 ? 60.0f : 190.0f;
        v[(c * ny + y) * nx + x] = std::round(level + noise(gen));
      }
  return v;
}

// The bundled scene upscaled to side x side, as floats on 0..255: a photograph's smooth gradients and grain.
std::vector<float> PhotoPlanes(std::size_t side) {
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *scene = io_png_read_u8(kScene.c_str(), &nx, &ny, &nc);
  if (scene == nullptr) return {};
  const std::vector<unsigned char> photo = PhotoUpscale(scene, nx, ny, nc, side);
  std::free(scene);
  return std::vector<float>(photo.begin(), photo.begin() + 3 * side * side);
}

struct Split {
  std::vector<float> cartoon, texture;
  tvsplit::SplitReport report;
};

struct Image {
  const char *why;
  std::size_t nx, ny;
  int channels;
  std::vector<float> samples;
  float lambda;
  int iterations;
  bool stopsEarly;                         // whether the energy test ends the run of every channel before the cap
  std::vector<std::size_t> extraBandRows;  // band heights beyond those of 1, 2, 7 and 64 bands
};

// The band heights that cut ny rows into about 1, 2, 7 and 64 bands (where bands keep a halo's rows), and extra.
std::vector<std::size_t> BandHeights(const Image &image) {
  std::vector<std::size_t> heights = {std::max<std::size_t>(image.ny, tvsplit::kBandHalo)};
  for (const std::size_t bands : {2, 7, 64})
    if (image.ny / bands >= static_cast<std::size_t>(tvsplit::kBandHalo)) heights.push_back(image.ny / bands);
  heights.insert(heights.end(), image.extraBandRows.begin(), image.extraBandRows.end());
  return heights;
}

void ExpectBandedEqualsWhole(const Image &image) {
  const std::size_t count = image.nx * image.ny * static_cast<std::size_t>(image.channels);
  ASSERT_EQ(image.samples.size(), count) << image.why;
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 4}) {
    omp_set_num_threads(threads);
    Split whole{std::vector<float>(count), std::vector<float>(count), {}};
    whole.report = tvsplit::SplitPlanes(image.samples.data(), image.nx, image.ny, image.channels, image.lambda,
                                        image.iterations, whole.cartoon.data(), whole.texture.data());
    for (int c = 0; c < image.channels; ++c) {
      const int ran = whole.report.iterations[c];
      if (image.stopsEarly) {
        EXPECT_LT(ran, image.iterations) << image.why << ": the case must stop early, channel " << c;
      } else {
        EXPECT_EQ(ran, image.iterations) << image.why << ": the case must run to the cap, channel " << c;
      }
    }
    for (const std::size_t bandRows : BandHeights(image)) {
      SCOPED_TRACE(testing::Message() << image.why << ", bands of " << bandRows << " rows, " << threads << " threads");
      Split banded{std::vector<float>(count), std::vector<float>(count), {}};
      banded.report =
          tvsplit::SplitPlanesBanded(image.samples.data(), image.nx, image.ny, image.channels, image.lambda,
                                     image.iterations, bandRows, banded.cartoon.data(), banded.texture.data());
      EXPECT_TRUE(SameBits(banded.cartoon, whole.cartoon));
      EXPECT_TRUE(SameBits(banded.texture, whole.texture));
      for (int c = 0; c < image.channels; ++c)
        EXPECT_EQ(banded.report.iterations[c], whole.report.iterations[c]) << "channel " << c;
    }
  }
  omp_set_num_threads(saved);
}

TEST(SplitPlanesBanded, SameBitsAsTheWholePlane) {
  std::vector<float> nanAtABandEdge = BlockyPlanes(40, 60, 1, 9u);
  nanAtABandEdge[29 * 40 + 17] = std::nanf("");  // the last row of the first band of 30
  std::vector<Image> images = {
      {"one row", 300, 1, 1, BlockyPlanes(300, 1, 1, 1u), 0.5f, 1000, true, {}},
      {"one column", 1, 300, 1, BlockyPlanes(1, 300, 1, 2u), 0.5f, 1000, true, {11, 12}},
      {"bands exactly one halo high", 23, 33, 3, BlockyPlanes(23, 33, 3, 3u), 0.5f, 1000, true, {11}},
      {"one band of one halo", 17, 11, 1, BlockyPlanes(17, 11, 1, 4u), 0.7f, 1000, true, {11}},
      {"remainders joined and kept", 37, 100, 1, BlockyPlanes(37, 100, 1, 5u), 0.3f, 1000, true, {30, 40, 45, 89}},
      {"32x32 colour, to a cap that is no multiple of 10",
       32,
       32,
       3,
       BlockyPlanes(32, 32, 3, 6u),
       0.1f,
       35,
       false,
       {11, 21}},
      {"91x69 colour", 91, 69, 3, BlockyPlanes(91, 69, 3, 7u), 0.5f, 1000, true, {23}},
      {"a cap of 21: one tested pass that cannot end it, one untested",
       45,
       50,
       1,
       BlockyPlanes(45, 50, 1, 8u),
       0.5f,
       21,
       false,
       {}},
      {"a NaN sample on a band's last row: no test ends the run", 40, 60, 1, nanAtABandEdge, 0.5f, 47, false, {30}},
      {"a cap of 7: one pass, no test", 30, 40, 1, BlockyPlanes(30, 40, 1, 10u), 0.5f, 7, false, {}},
  };
  for (const Image &image : images) ExpectBandedEqualsWhole(image);
}

// A photograph-sized colour image, for the tiling of wide rows and several threads per band; few iterations keep
// it quick.
TEST(SplitPlanesBanded, SameBitsOnALargePhotograph) {
  const std::size_t side = 2048;
  std::vector<float> photo = PhotoPlanes(side);
  ASSERT_FALSE(photo.empty()) << "cannot read " << kScene;
  ExpectBandedEqualsWhole({"2048x2048 photograph", side, side, 3, photo, 0.5f, 40, false, {}});
}

TEST(SplitPlanesBanded, NoIterationsGiveTheInputAndBandsMustHoldAHalo) {
  const std::vector<float> input = BlockyPlanes(20, 30, 1, 11u);
  std::vector<float> cartoon(input.size()), texture(input.size());
  const tvsplit::SplitReport report =
      tvsplit::SplitPlanesBanded(input.data(), 20, 30, 1, 0.5f, 0, 11, cartoon.data(), texture.data());
  EXPECT_TRUE(SameBits(cartoon, input));
  EXPECT_EQ(report.iterations[0], 0);
  EXPECT_THROW(tvsplit::SplitPlanesBanded(input.data(), 20, 30, 1, 0.5f, 10, tvsplit::kBandHalo - 1, cartoon.data(),
                                          texture.data()),
               std::invalid_argument);
}

// The passes of a schedule as (iterations, tested) pairs, every test handed the same energy sum.
std::vector<std::pair<int, bool>> Passes(tvsplit::PassSchedule schedule, float energySum, int *ran) {
  std::vector<std::pair<int, bool>> passes;
  while (!schedule.Done()) {
    passes.emplace_back(schedule.NextIterations(), schedule.NextTested());
    schedule.Finish(energySum);
  }
  *ran = schedule.Iterations();
  return passes;
}

TEST(PassSchedule, PassesAndTestsOfTheWholePlaneSolver) {
  using Passes_ = std::vector<std::pair<int, bool>>;
  const float nan = std::nanf("");
  const struct {
    int iterations;
    float energySum;
    Passes_ passes;
    int ran;
  } cases[] = {
      {0, 1.0f, {}, 0},
      {-3, 1.0f, {}, 0},
      {7, 1.0f, {{7, false}}, 7},
      {20, 1.0f, {{10, false}, {10, false}}, 20},  // no test can end a run of 20
      // The first test never ends a run; the second, with the same energy, does.
      {21, 1.0f, {{10, true}, {10, true}}, 20},
      {1000, 5.0f, {{10, true}, {10, true}}, 20},
      // A NaN energy never settles: every pass end on a multiple of 10 before the last iteration is tested.
      {35, nan, {{10, true}, {10, true}, {10, true}, {5, false}}, 35},
      {30, nan, {{10, true}, {10, true}, {10, false}}, 30},
  };
  for (const auto &c : cases) {
    int ran = -1;
    EXPECT_EQ(Passes(tvsplit::PassSchedule(c.iterations, 100), c.energySum, &ran), c.passes) << c.iterations;
    EXPECT_EQ(ran, c.ran) << c.iterations;
  }
  // The mean energy is the sum over the pixels: 1.0 and 1.05 over 100 pixels differ by less than 0.001.
  tvsplit::PassSchedule schedule(1000, 100);
  for (const float sum : {3.0f, 1.0f, 1.05f}) {
    ASSERT_FALSE(schedule.Done());
    schedule.Finish(sum);
  }
  EXPECT_TRUE(schedule.Done());
  EXPECT_EQ(schedule.Iterations(), 30);
}

// A window's terms against the formula written out, sample by sample: the row below from the window, none below
// its last row, none right of the last column.
TEST(WindowEnergyTerms, RowsOfAWindowAgainstTheFormula) {
  const std::size_t nx = 5, rows = 4;
  const float lambda = 0.75f;
  const std::vector<float> f = BlockyPlanes(nx, rows, 1, 12u);
  std::vector<float> u = BlockyPlanes(nx, rows, 1, 13u);
  for (const std::size_t first : {0, 1, 3}) {
    const std::size_t count = rows - first;
    std::vector<float> terms(count * nx, -1.0f);
    tvsplit::WindowEnergyTerms(f.data(), u.data(), nx, rows, first, count, lambda, terms.data());
    for (std::size_t y = first; y < rows; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const std::size_t k = y * nx + x;
        const float gx = x + 1 < nx ? u[k + 1] - u[k] : 0.0f;
        const float gy = y + 1 < rows ? u[k + nx] - u[k] : 0.0f;
        const float want = std::sqrt(gx * gx + gy * gy) + lambda * std::fabs(u[k] - f[k]);
        EXPECT_EQ(terms[(y - first) * nx + x], want) << "row " << y << ", column " << x << ", from row " << first;
      }
  }
}

// Advancing by n and then by m iterations is advancing by n + m, from ubar = f and p = 0 as the solver starts;
// a run of the solver capped below 21 iterations (no test) is that advance.
TEST(AdvanceWindow, AdvancesInStepsAsTheSolverRuns) {
  const std::size_t nx = 29, rows = 31;
  const std::vector<float> f = BlockyPlanes(nx, rows, 1, 14u);
  const std::size_t count = nx * rows;
  struct State {
    std::vector<float> ubar, py, px;
  };
  const auto advanced = [&](std::vector<int> steps) {
    State s{f, std::vector<float>(count, 0.0f), std::vector<float>(count, 0.0f)};
    for (const int n : steps)
      tvsplit::AdvanceWindow(f.data(), s.ubar.data(), s.py.data(), s.px.data(), nx, rows, n, 0.5f);
    return s;
  };
  const State once = advanced({17}), inSteps = advanced({3, 10, 0, 4});
  EXPECT_TRUE(SameBits(once.ubar, inSteps.ubar));
  EXPECT_TRUE(SameBits(once.py, inSteps.py));
  EXPECT_TRUE(SameBits(once.px, inSteps.px));
  std::vector<float> cartoon(count);
  tvsplit::SplitPlanes(f.data(), nx, rows, 1, 0.5f, 17, cartoon.data(), nullptr);
  EXPECT_TRUE(SameBits(once.ubar, cartoon));
  EXPECT_FALSE(SameBits(advanced({16}).ubar, cartoon));
}

TEST(ContinueOrderedSum, TheSequentialLoopFromAStart) {
  std::mt19937 gen(15u);
  std::vector<float> terms(50000);
  for (float &t : terms) t = std::uniform_real_distribution<float>(0.0f, 300.0f)(gen);
  for (const float start : {0.0f, -0.0f, 1234.5f, -1e6f, 0x1p24f, std::nanf("")}) {
    float want = start;
    for (const float t : terms) want += t;
    const float got = tvsplit::ContinueOrderedSum(start, terms.data(), terms.size());
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << start;
  }
}

}  // namespace
