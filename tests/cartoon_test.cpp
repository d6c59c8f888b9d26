// Tests of the TV-L1 kernels and solver: hand-worked planes, properties, and thread-count independence.
#include "cartoon.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cartoon_fused.h"
#include "cartoon_kernels.h"
#include "cartoon_reference.h"
#include "cartoon_wavefront.h"
#include "test_files.h"

namespace {

using test_files::ReadFile;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A plane with a few sentinel samples after its end, to catch writes past the plane.
struct GuardedPlane {
  static constexpr int kGuard = 8;
  static constexpr float kSentinel = -12345.0f;
  std::vector<float> storage;
  float *data;
  explicit GuardedPlane(std::size_t n, float fill = 0.0f) : storage(n + kGuard, kSentinel), data(storage.data()) {
    std::fill(storage.begin(), storage.begin() + n, fill);
  }
  bool GuardIntact() const {
    for (std::size_t k = storage.size() - kGuard; k < storage.size(); ++k)
      if (storage[k] != kSentinel) return false;
    return true;
  }
};

std::vector<float> RandomPlane(int nx, int ny, unsigned seed, float lo = 0.0f, float hi = 255.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> plane(static_cast<std::size_t>(nx) * ny);
  for (float &v : plane) v = dist(gen);
  return plane;
}

bool SameBits(const float *a, const float *b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

struct Shape {
  int nx, ny;
};
// Borders meet in every way: single pixel, single row, single column, odd and even sizes.
const Shape kShapes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {5, 3}, {3, 5}, {16, 9}, {33, 17}};

TEST(ComputeImageGradient, HandWorkedPlane) {
  // 3 x 2 plane:  1  2  4
  //               8 16 32
  float *u = new float[6]{1, 2, 4, 8, 16, 32};
  GuardedPlane gy(6, kNaN), gx(6, kNaN);
  ComputeImageGradient(u, gy.data, gx.data, 3, 2);
  const float wantY[6] = {7, 14, 28, 0, 0, 0};
  const float wantX[6] = {1, 2, 0, 8, 16, 0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(gy.data[k], wantY[k]) << "gradY at " << k;
    EXPECT_EQ(gx.data[k], wantX[k]) << "gradX at " << k;
  }
  EXPECT_TRUE(gy.GuardIntact());
  EXPECT_TRUE(gx.GuardIntact());
  delete[] u;
}

TEST(ComputeImageGradient, ZeroExactlyOnFarEdges) {
  for (const Shape s : kShapes) {
    std::vector<float> u = RandomPlane(s.nx, s.ny, 7u);
    const std::size_t n = u.size();
    GuardedPlane gy(n, kNaN), gx(n, kNaN);
    float *up = u.data();
    ComputeImageGradient(up, gy.data, gx.data, s.nx, s.ny);
    for (int y = 0; y < s.ny; ++y)
      for (int x = 0; x < s.nx; ++x) {
        const std::size_t k = static_cast<std::size_t>(y) * s.nx + x;
        const float wantY = y == s.ny - 1 ? 0.0f : u[k + s.nx] - u[k];
        const float wantX = x == s.nx - 1 ? 0.0f : u[k + 1] - u[k];
        EXPECT_EQ(gy.data[k], wantY) << s.nx << "x" << s.ny << " at " << x << "," << y;
        EXPECT_EQ(gx.data[k], wantX) << s.nx << "x" << s.ny << " at " << x << "," << y;
      }
    EXPECT_TRUE(gy.GuardIntact() && gx.GuardIntact()) << s.nx << "x" << s.ny;
  }
}

TEST(ComputeDivergence, HandWorkedEdgeRules) {
  struct Case {
    const char *why;
    int nx, ny;
    std::vector<float> py, px, want;
  };
  const Case cases[] = {
      {"single pixel takes py + px", 1, 1, {3}, {5}, {8}},
      {"one row: V is py itself", 3, 1, {1, 2, 4}, {8, 16, 32}, {1 + 8, 2 + 8, 4 - 16}},
      {"one column: H is px itself", 1, 3, {1, 2, 4}, {8, 16, 32}, {8 + 1, 16 + 1, 32 - 2}},
      // py: 1 2 / 4 8 / 16 32, px: 1 3 / 5 7 / 9 11 (rows); last row -py(ny-2), last column -px(nx-2)
      {"3 rows, 2 columns",
       2,
       3,
       {1, 2, 4, 8, 16, 32},
       {1, 3, 5, 7, 9, 11},
       {1 + 1, 2 - 1, 3 + 5, 6 - 5, -4 + 9, -8 - 9}},
  };
  for (const Case &c : cases) {
    GuardedPlane div(c.want.size(), kNaN);
    float *py = const_cast<float *>(c.py.data());
    float *px = const_cast<float *>(c.px.data());
    ComputeDivergence(div.data, py, px, c.nx, c.ny);
    for (std::size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(div.data[k], c.want[k]) << c.why << " at " << k;
    EXPECT_TRUE(div.GuardIntact()) << c.why;
  }
}

TEST(ComputeDivergence, IsNegativeAdjointOfGradient) {
  for (const Shape s : kShapes) {
    if (s.nx < 2 || s.ny < 2) continue;  // the identity needs both directions
    std::vector<float> u = RandomPlane(s.nx, s.ny, 11u, -1, 1);
    std::vector<float> py = RandomPlane(s.nx, s.ny, 12u, -1, 1);
    std::vector<float> px = RandomPlane(s.nx, s.ny, 13u, -1, 1);
    const std::size_t n = u.size();
    std::vector<float> gy(n), gx(n), div(n);
    float *up = u.data(), *gyp = gy.data(), *gxp = gx.data(), *pyp = py.data(), *pxp = px.data(), *divp = div.data();
    ComputeImageGradient(up, gyp, gxp, s.nx, s.ny);
    ComputeDivergence(divp, pyp, pxp, s.nx, s.ny);
    double lhs = 0, rhs = 0, scale = 0;
    for (std::size_t k = 0; k < n; ++k) {
      lhs += double(gy[k]) * py[k] + double(gx[k]) * px[k];
      rhs += double(u[k]) * div[k];
      scale += std::fabs(double(u[k]) * div[k]);
    }
    EXPECT_NEAR(lhs + rhs, 0.0, 1e-5 * scale + 1e-6) << s.nx << "x" << s.ny;
  }
}

TEST(ProximalF_star, ProjectsOntoUnitDisc) {
  struct Case {
    const char *why;
    float qy, qx, wantY, wantX;
  };
  const Case cases[] = {
      {"inside the disc: unchanged", 0.5f, 0.5f, 0.5f, 0.5f}, {"on the circle: unchanged", 0.0f, -1.0f, 0.0f, -1.0f},
      {"3-4-5 scaled to length 1", 3.0f, 4.0f, 0.6f, 0.8f},   {"axis-aligned long pair", 0.0f, -2.0f, 0.0f, -1.0f},
      {"NaN component divides by 1", kNaN, 7.0f, kNaN, 7.0f}, {"NaN in the other component", 7.0f, kNaN, 7.0f, kNaN},
  };
  for (const Case &c : cases) {
    float qy[1] = {c.qy}, qx[1] = {c.qx}, py[1] = {-1}, px[1] = {-1};
    float *qyp = qy, *qxp = qx, *pyp = py, *pxp = px;
    ProximalF_star(qyp, qxp, pyp, pxp, 1, 1);
    // NaN compares unequal to itself: compare bit patterns instead.
    EXPECT_EQ(std::memcmp(&py[0], &c.wantY, sizeof(float)), 0) << c.why << ": py = " << py[0];
    EXPECT_EQ(std::memcmp(&px[0], &c.wantX, sizeof(float)), 0) << c.why << ": px = " << px[0];
  }
}

TEST(ProximalF_star, RandomPairsLandInsideDisc) {
  std::vector<float> qy = RandomPlane(31, 7, 21u, -5, 5), qx = RandomPlane(31, 7, 22u, -5, 5);
  std::vector<float> py(qy.size()), px(qy.size());
  float *a = qy.data(), *b = qx.data(), *c = py.data(), *d = px.data();
  ProximalF_star(a, b, c, d, 31, 7);
  for (std::size_t k = 0; k < qy.size(); ++k) {
    const double len = std::hypot(double(py[k]), double(px[k]));
    EXPECT_LE(len, 1.0 + 1e-6);
    if (std::hypot(double(qy[k]), double(qx[k])) <= 1.0) {
      EXPECT_TRUE(py[k] == qy[k] && px[k] == qx[k]);
    }
  }
}

TEST(ProximalG, SoftThresholdTable) {
  struct Case {
    const char *why;
    float uTilde, f, lambda, tau, before, want;
  };
  const Case cases[] = {
      {"d = 1 above t = 0.5", 11.0f, 10.0f, 1.0f, 0.5f, -1.0f, 10.5f},
      {"d = -1 below -t", 9.0f, 10.0f, 1.0f, 0.5f, -1.0f, 9.5f},
      {"d = 0.25 inside: f", 10.25f, 10.0f, 1.0f, 0.5f, -1.0f, 10.0f},
      {"d = t exactly: f", 10.5f, 10.0f, 1.0f, 0.5f, -1.0f, 10.0f},
      {"d = -t exactly: f", 9.5f, 10.0f, 1.0f, 0.5f, -1.0f, 10.0f},
      {"lambda = 0 keeps uTilde", 3.0f, 10.0f, 0.0f, 0.5f, -1.0f, 3.0f},
      {"t < 0: the second test wins", 10.0f, 10.0f, -1.0f, 0.5f, -1.0f, 9.5f},
      {"NaN uTilde keeps u", kNaN, 10.0f, 1.0f, 0.5f, 42.0f, 42.0f},
      {"NaN lambda keeps u", 11.0f, 10.0f, kNaN, 0.5f, 42.0f, 42.0f},
      {"infinite d above t", kInf, 10.0f, 1.0f, 0.5f, -1.0f, kInf},
  };
  for (const Case &c : cases) {
    float u[1] = {c.before}, ut[1] = {c.uTilde}, f[1] = {c.f};
    float *up = u, *utp = ut;
    ProximalG(up, utp, f, c.lambda, c.tau, 1, 1);
    EXPECT_EQ(u[0], c.want) << c.why;
  }
}

TEST(imageAddition, OneRoundingPerOperationAndInPlace) {
  // a*a = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11, so with separate roundings the sum is exactly 0;
  // a fused multiply-add of either product would leave 2^-24.
  const float a = 1.0f + std::ldexp(1.0f, -12);
  const float c = 1.0f + std::ldexp(1.0f, -11);
  struct Case {
    const char *why;
    float in1, in2, alpha, beta, want;
  };
  const Case cases[] = {
      {"first product inexact", a, c, a, -1.0f, 0.0f},
      {"second product inexact", c, a, -1.0f, a, 0.0f},
      {"over-relaxation 2u - uPrev", 3.0f, 5.0f, 2.0f, -1.0f, 1.0f},
  };
  for (const Case &k : cases) {
    float in1[1] = {k.in1}, in2[1] = {k.in2}, out[1] = {kNaN};
    float *o = out, *i1 = in1, *i2 = in2;
    imageAddition(o, i1, i2, k.alpha, k.beta, 1, 1);
    EXPECT_EQ(out[0], k.want) << k.why;
    imageAddition(i1, i1, i2, k.alpha, k.beta, 1, 1);  // out aliasing in1
    EXPECT_EQ(in1[0], k.want) << k.why << " (in place)";
  }
}

TEST(KernelGuardsDeathTest, NullInputsPrintAndExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "cartoon_guard_out.txt";
  float plane[4] = {};
  float *some = plane, *none = nullptr;
  EXPECT_EXIT(
      {
        std::freopen(path.c_str(), "w", stdout);
        ComputeImageGradient(none, some, some, 2, 2);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(ReadFile(path), "Null input image (ComputeImageGradient)");
  EXPECT_EXIT(
      {
        std::freopen(path.c_str(), "w", stdout);
        ComputeDivergence(some, none, some, 2, 2);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(ReadFile(path), "Null input (ComputeDivergence)");
  EXPECT_EXIT(
      {
        std::freopen(path.c_str(), "w", stdout);
        ComputeDivergence(some, some, none, 2, 2);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(ReadFile(path), "Null input (ComputeDivergence)");
}

// Step sizes and over-relaxation of a run; the defaults are the tool's.
struct Steps {
  float tau = 0.35f, sigma = 0.35f, theta = 1.0f;
};

// The kernel composition, as a vector.
std::vector<float> KernelComposition(const std::vector<float> &f, int iterations, float lambda, int nx, int ny,
                                     bool energyTest = true, Steps s = {}) {
  std::unique_ptr<float[]> u(cartoon_internal::Chambolle_TV_L1_reference(f.data(), iterations, s.tau, s.sigma, lambda,
                                                                         s.theta, nx, ny, energyTest));
  return std::vector<float>(u.get(), u.get() + f.size());
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && SameBits(a.data(), b.data(), a.size());
}

using cartoon_internal::RowKernels;

// Every build of the solver's kernels, each one a parameter of the tests below.
std::vector<const RowKernels *> AllKernels() {
  std::vector<const RowKernels *> all;
  for (const RowKernels &kernels : cartoon_internal::AllRowKernels()) all.push_back(&kernels);
  return all;
}

// A test name from a build's name: the letters and digits of its first word ("AVX-512" gives "AVX512").
std::string TestName(const RowKernels &kernels) {
  std::string name;
  for (const char *c = kernels.name; *c != '\0' && *c != ' '; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
}

}  // namespace

namespace cartoon_internal {
// Names the parameter of the tests below in their listings.
void PrintTo(const RowKernels *kernels, std::ostream *os) { *os << kernels->name; }
}  // namespace cartoon_internal

namespace {

// The fused solver's tests for one build of its kernels; skipped where the processor lacks it.
class FusedSolver : public ::testing::TestWithParam<const RowKernels *> {
 protected:
  void SetUp() override {
    if (!GetParam()->supported) GTEST_SKIP() << "this processor lacks " << GetParam()->name;
  }
  // The fused solver at each thread count and split, against want; returns the iterations the runs made.
  int ExpectMatches(const char *why, const std::vector<float> &f, const std::vector<float> &want, int iterations,
                    float lambda, int nx, int ny, Steps steps, int tileColumns,
                    cartoon_internal::SolverWorkspace *workspace = nullptr) const;
};

INSTANTIATE_TEST_SUITE_P(RowKernels, FusedSolver, ::testing::ValuesIn(AllKernels()),
                         [](const ::testing::TestParamInfo<const RowKernels *> &param) {
                           return TestName(*param.param);
                         });

// The solver's choice: the portable baseline runs everywhere, and the solver takes the last (fastest) build
// this processor runs. The names tell the builds apart in the listings above.
TEST(RowKernelTable, BaselineFirstAndTheLastSupportedChosen) {
  const cartoon_internal::RowKernelTable all = cartoon_internal::AllRowKernels();
  ASSERT_GT(all.count, 0u);
  EXPECT_TRUE(all.begin()->supported) << all.begin()->name;
  const RowKernels *lastSupported = nullptr;
  std::vector<std::string> names;
  for (const RowKernels &kernels : all) {
    if (kernels.supported) lastSupported = &kernels;
    EXPECT_TRUE(kernels.sweep != nullptr && kernels.terms != nullptr) << kernels.name;
    const std::string name = TestName(kernels);
    EXPECT_FALSE(name.empty()) << kernels.name;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << kernels.name;
    names.push_back(name);
  }
  EXPECT_EQ(&cartoon_internal::BestRowKernels(), lastSupported) << cartoon_internal::BestRowKernels().name;
}

TEST(Chambolle_TV_L1, NoIterationsReturnsCopyOfInput) {
  const std::vector<float> f = {1.5f, kNaN, -kInf, 255.0f, 0.0f, 7.25f};
  for (int iterations : {0, -3}) {
    float *u = Chambolle_TV_L1(f.data(), iterations, 0.35f, 0.35f, 1.0f, 1.0f, 3, 2);
    EXPECT_NE(u, f.data());
    EXPECT_TRUE(SameBits(u, f.data(), f.size())) << iterations;
    delete[] u;
  }
}

TEST(Chambolle_TV_L1, OneIterationWorkedByHand) {
  struct Case {
    const char *why;
    float f[4];  // a 2 x 2 plane, rows top first
    Steps steps;
    float lambda;
    float want[4];
  };
  const Case cases[] = {
      // f = 0 4 / 0 0, t = lambda*tau = 0.125. grad f: gx = 4 0 / 0 0, gy = 0 -4 / 0 0; q = sigma*grad is
      // outside the disc and projected: px = 1 0 / 0 0, py = 0 -1 / 0 0. div p = 1 -2 / 0 1;
      // uTilde = f + tau*div = 0.5 3 / 0 0.5; d = 0.5 -1 / 0 0.5; prox: 0.375 3.125 / 0 0.375;
      // ubar = 2u - f = 0.75 2.25 / 0 0.75.
      {"projected dual field, theta 1", {0, 4, 0, 0}, {0.5f, 0.5f, 1.0f}, 0.25f, {0.75f, 2.25f, 0.0f, 0.75f}},
      // f = 0 1 / 0 0, t = 0.0625. q = 0.5*grad stays inside the disc: px = 0.5 0 / 0 0, py = 0 -0.5 / 0 0.
      // div p = 0.5 -1 / 0 0.5; uTilde = f + 0.25*div = 0.125 0.75 / 0 0.125; d = 0.125 -0.25 / 0 0.125;
      // prox: 0.0625 0.8125 / 0 0.0625; ubar = 1.5u - 0.5f = 0.09375 0.71875 / 0 0.09375.
      // Theta taken as 1 gives 0.125 first; tau and sigma swapped give t = 0.125 and 0 first.
      {"unprojected dual field, tau 0.25, sigma 0.5, theta 0.5",
       {0, 1, 0, 0},
       {0.25f, 0.5f, 0.5f},
       0.25f,
       {0.09375f, 0.71875f, 0.0f, 0.09375f}},
  };
  for (const Case &c : cases) {
    float *u = Chambolle_TV_L1(c.f, 1, c.steps.tau, c.steps.sigma, c.lambda, c.steps.theta, 2, 2);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(u[k], c.want[k]) << c.why << " at " << k;
    delete[] u;
  }
}

TEST(Chambolle_TV_L1, ConstantPlaneIsKept) {
  for (const Shape s : {Shape{1, 1}, Shape{9, 4}}) {
    const std::vector<float> f(static_cast<std::size_t>(s.nx) * s.ny, 77.0f);
    float *u = Chambolle_TV_L1(f.data(), 1000, 0.35f, 0.35f, 0.5f, 1.0f, s.nx, s.ny);
    EXPECT_TRUE(SameBits(u, f.data(), f.size())) << s.nx << "x" << s.ny;
    delete[] u;
  }
}

TEST(Chambolle_TV_L1, StopsByConvergenceOnAMultipleOfTen) {
  const int nx = 12, ny = 10;
  const std::vector<float> f = RandomPlane(nx, ny, 5u);
  const std::size_t n = f.size();
  auto run = [&](int iterations) {
    std::unique_ptr<float[]> u(Chambolle_TV_L1(f.data(), iterations, 0.35f, 0.35f, 1.0f, 1.0f, nx, ny));
    return std::vector<float>(u.get(), u.get() + n);
  };
  const std::vector<float> full = run(1000);
  // Runs of at least the stopping count end where the full run ended, shorter ones not: search for the
  // smallest multiple of ten that gives the full result.
  int lo = 1, hi = 100;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (SameBits(run(10 * mid).data(), full.data(), n))
      hi = mid;
    else
      lo = mid + 1;
  }
  const int stop = 10 * lo;
  ASSERT_LT(stop, 1000) << "the run never converged";
  EXPECT_GE(stop, 20) << "the first test compares with infinity and cannot stop";
  // The iterate was still moving there: the energy test, not a fixed point, ended the run.
  EXPECT_FALSE(SameBits(run(stop - 1).data(), full.data(), n));
  EXPECT_FALSE(SameBits(KernelComposition(f, stop + 1, 1.0f, nx, ny, false).data(), full.data(), n));
}

// The first energy test (iteration 10) compares with infinity, so the earliest end is the test of iteration
// 20: every run of 21 to 30 iterations of a plane that converges there must stop there.
TEST(Chambolle_TV_L1, EarliestEndIsTheTestOfIterationTwenty) {
  // Nearly flat: the mean energy changes by less than the tolerance between iterations 10 and 20, while the
  // iterate still moves.
  const int nx = 12, ny = 10;
  const std::vector<float> f = RandomPlane(nx, ny, 5u, 100.0f, 100.05f);
  const float lambda = 1.0f;
  const std::vector<float> at20 = KernelComposition(f, 20, lambda, nx, ny, false);
  const int saved = omp_get_max_threads();
  for (int iterations = 21; iterations <= 30; ++iterations) {
    SCOPED_TRACE(::testing::Message() << iterations << " iterations");
    ASSERT_FALSE(SameBits(KernelComposition(f, iterations, lambda, nx, ny, false), at20))
        << "the iterate no longer moves after iteration 20: the plane cannot show where the run ended";
    EXPECT_TRUE(SameBits(KernelComposition(f, iterations, lambda, nx, ny), at20)) << "kernel composition";
    std::unique_ptr<float[]> u(Chambolle_TV_L1(f.data(), iterations, 0.35f, 0.35f, lambda, 1.0f, nx, ny));
    EXPECT_TRUE(SameBits(u.get(), at20.data(), f.size())) << "Chambolle_TV_L1";
    for (const RowKernels &kernels : cartoon_internal::AllRowKernels()) {
      if (!kernels.supported) continue;
      for (int threads : {1, 2}) {
        omp_set_num_threads(threads);
        cartoon_internal::SolveOptions options;
        options.kernels = &kernels;
        cartoon_internal::RunReport report;
        std::unique_ptr<float[]> v(
            cartoon_internal::SolveFused(options, f.data(), iterations, 0.35f, 0.35f, lambda, 1.0f, nx, ny, &report));
        EXPECT_EQ(report.iterations, 20) << kernels.name << ", " << threads << " threads";
        EXPECT_TRUE(SameBits(v.get(), at20.data(), f.size())) << kernels.name << ", " << threads << " threads";
      }
    }
    omp_set_num_threads(saved);
  }
}

int FusedSolver::ExpectMatches(const char *why, const std::vector<float> &f, const std::vector<float> &want,
                               int iterations, float lambda, int nx, int ny, Steps steps, int tileColumns,
                               cartoon_internal::SolverWorkspace *workspace) const {
  const int saved = omp_get_max_threads();
  int ran = -1;
  const int many = omp_get_num_procs() + 3;
  for (const bool randomBands : {false, true}) {
    for (int threads : {1, 2, many}) {
      omp_set_num_threads(threads);
      cartoon_internal::SolveOptions options;
      options.kernels = GetParam();
      options.randomBands = randomBands;
      options.tileColumns = tileColumns;
      cartoon_internal::RunReport report;
      std::vector<float> u(f.size());
      if (workspace != nullptr) {
        cartoon_internal::SolveFusedInto(options, *workspace, f.data(), u.data(), iterations, steps.tau, steps.sigma,
                                         lambda, steps.theta, nx, ny, &report);
      } else {
        std::unique_ptr<float[]> v(cartoon_internal::SolveFused(options, f.data(), iterations, steps.tau, steps.sigma,
                                                                lambda, steps.theta, nx, ny, &report));
        std::copy(v.get(), v.get() + f.size(), u.begin());
      }
      EXPECT_TRUE(SameBits(u, want)) << why << ", " << (randomBands ? "random bands, " : "") << threads
                                     << " threads, tiles of " << tileColumns << " columns";
      if (report.iterations < iterations) {
        EXPECT_EQ(report.iterations % 10, 0) << why;
      }
      if (ran >= 0) {
        EXPECT_EQ(report.iterations, ran) << why << ": every run stops at the same test";
      }
      ran = report.iterations;
    }
  }
  omp_set_num_threads(saved);
  return ran;
}

// The fused solver against the kernel composition, energy test included, bit for bit: bands fitted to the
// threads' speeds and bands of random heights, at 1, 2 and more threads than processors.
TEST_P(FusedSolver, MatchesKernelComposition) {
  enum class Ends { kByCount, kByConvergence, kEither };
  struct Case {
    const char *why;
    int nx, ny, iterations;
    float lambda, lo, hi;
    bool nonFinite;
    Ends ends;
    Steps steps = {};
  };
  const Case cases[] = {
      {"single pixel", 1, 1, 35, 0.8f, 0, 255, false, Ends::kEither},
      {"one row", 29, 1, 35, 0.8f, 0, 255, false, Ends::kEither},
      {"one column", 1, 29, 35, 0.8f, 0, 255, false, Ends::kEither},
      {"two by two, a single iteration", 2, 2, 1, 0.8f, 0, 255, false, Ends::kByCount},
      {"odd plane, no energy test", 7, 5, 9, 0.8f, 0, 255, false, Ends::kByCount},
      {"odd plane, first test only", 7, 5, 11, 0.8f, 0, 255, false, Ends::kByCount},
      {"odd plane, ends by convergence", 37, 23, 1000, 1.0f, 0, 255, false, Ends::kByConvergence},
      {"non-finite samples never converge", 37, 23, 45, 1.0f, 0, 255, true, Ends::kByCount},
      {"zero lambda", 13, 11, 35, 0.0f, 0, 255, false, Ends::kEither},
      {"negative lambda", 13, 11, 35, -0.5f, 0, 255, false, Ends::kEither},
      {"subnormal samples", 9, 8, 25, 0.8f, 0, 1e-38f, false, Ends::kEither},
      {"huge samples: the squares overflow", 9, 8, 25, 0.8f, -3e38f, 3e38f, false, Ends::kEither},
      {"several bands per thread", 257, 131, 32, 0.5f, 0, 255, false, Ends::kByCount},
      {"several bands, ends by convergence", 257, 131, 1000, 2.0f, 0, 255, false, Ends::kByConvergence},
      {"tall plane, up to ten bands", 23, 400, 45, 0.7f, 0, 255, false, Ends::kByCount},
      // Library callers choose the steps and the over-relaxation: theta and tau != sigma must reach every
      // update.
      {"theta 0.5, tau above sigma, ends by convergence",
       37,
       23,
       1000,
       0.5f,
       0,
       64,
       false,
       Ends::kByConvergence,
       {0.5f, 0.25f, 0.5f}},
      {"theta 0 (no over-relaxation), tau below sigma",
       13,
       11,
       35,
       0.8f,
       0,
       255,
       false,
       Ends::kByCount,
       {0.2f, 0.5f, 0.0f}},
      {"theta 1.5, two bands", 61, 83, 32, 0.5f, 0, 255, false, Ends::kByCount, {0.3f, 0.4f, 1.5f}},
  };
  const int saved = omp_get_max_threads();
  for (const Case &c : cases) {
    std::vector<float> f = RandomPlane(c.nx, c.ny, 31u, c.lo, c.hi);
    if (c.nonFinite) {
      f[3] = kNaN;
      f[f.size() / 2] = kInf;
      f[f.size() - 2] = -kInf;
    }
    const std::vector<float> want = KernelComposition(f, c.iterations, c.lambda, c.nx, c.ny, true, c.steps);
    // The rows that vary the steps must show it within their first iterations already (on one thread: the
    // kernels give the same bits on any number).
    const auto early = [&](Steps s) {
      omp_set_num_threads(1);
      return KernelComposition(f, std::min(c.iterations, 20), c.lambda, c.nx, c.ny, false, s);
    };
    if (c.steps.theta != 1.0f) {
      EXPECT_FALSE(SameBits(early(c.steps), early({c.steps.tau, c.steps.sigma, 1.0f})))
          << c.why << ": theta must make a difference";
    }
    if (c.steps.tau != c.steps.sigma) {
      EXPECT_FALSE(SameBits(early(c.steps), early({c.steps.sigma, c.steps.tau, c.steps.theta})))
          << c.why << ": swapping tau and sigma must make a difference";
    }
    const int ran = ExpectMatches(c.why, f, want, c.iterations, c.lambda, c.nx, c.ny, c.steps, 0);
    if (c.ends != Ends::kEither) {
      EXPECT_EQ(ran < c.iterations, c.ends == Ends::kByConvergence) << c.why;
    }
  }
  omp_set_num_threads(saved);
}

// Column tiles of every width, from single columns to nearly whole rows, and the tiles chosen for a row too
// wide to sweep whole, against the kernel composition. A tile's columns shift left by 16 per iteration, so
// narrow tiles run empty at the later iterations of a pass while wide ones keep columns at every iteration.
TEST_P(FusedSolver, ColumnTilesMatchKernelComposition) {
  struct Case {
    const char *why;
    int nx, ny, iterations;
    float lambda;
    std::vector<int> tileColumns;
  };
  const Case cases[] = {
      {"tiles of one to almost all columns, two passes and a half", 613, 47, 25, 0.8f, {1, 17, 160, 612}},
      {"tiles on a converging run", 301, 53, 1000, 1.0f, {7, 64, 200}},
      {"one row in tiles", 97, 1, 35, 0.8f, {1, 40}},
      {"two columns in tiles of one", 2, 29, 35, 0.8f, {1}},
      {"a row too wide to sweep whole, tiles chosen", 16500, 5, 12, 0.5f, {0}},
  };
  for (const Case &c : cases) {
    const std::vector<float> f = RandomPlane(c.nx, c.ny, 41u);
    const std::vector<float> want = KernelComposition(f, c.iterations, c.lambda, c.nx, c.ny);
    for (const int columns : c.tileColumns)
      ExpectMatches(c.why, f, want, c.iterations, c.lambda, c.nx, c.ny, {}, columns);
  }
}

// One workspace through runs of several planes: three of one size (the channels of an image), one of another
// size, one that leaves non-finite values in the dual field, and one after it; planes tall enough for several
// bands, whose next run goes on from the bands the last one of the same height and team ended with (each run
// below is repeated on 1, 2 and many threads, with fitted and random bands), also after a plane of another
// height; each must give the bits of a run of its own.
TEST_P(FusedSolver, WorkspaceKeepsNothingBetweenRuns) {
  struct Case {
    const char *why;
    int nx, ny, iterations;
    bool nonFinite;
  };
  const Case cases[] = {
      {"first channel", 57, 43, 1000, false},   {"second channel", 57, 43, 1000, false},
      {"third channel", 57, 43, 35, false},     {"another size", 23, 90, 45, false},
      {"non-finite samples", 23, 90, 25, true}, {"after non-finite samples", 23, 90, 25, false},
      {"no energy test", 57, 43, 15, false},    {"the first size again", 57, 43, 1000, false},
      {"tall plane", 31, 403, 1000, false},     {"tall plane's next channel", 31, 403, 45, false},
      {"taller plane", 31, 521, 45, false},     {"tall plane after the taller one", 31, 403, 45, false},
  };
  cartoon_internal::SolverWorkspace workspace;
  unsigned seed = 50;
  for (const Case &c : cases) {
    std::vector<float> f = RandomPlane(c.nx, c.ny, seed++);
    if (c.nonFinite) {
      f[5] = kNaN;
      f[f.size() / 3] = kInf;
    }
    const std::vector<float> want = KernelComposition(f, c.iterations, 1.0f, c.nx, c.ny);
    ExpectMatches(c.why, f, want, c.iterations, 1.0f, c.nx, c.ny, {}, 0, &workspace);
  }
  // The channels of one image on one team, as a split runs them: each goes on from the bands the one before
  // ended with.
  cartoon_internal::SolveOptions options;
  options.kernels = GetParam();
  const Steps steps;
  for (unsigned channel = 0; channel < 3; ++channel) {
    const std::vector<float> f = RandomPlane(31, 403, 90 + channel);
    std::vector<float> u(f.size());
    cartoon_internal::SolveFusedInto(options, workspace, f.data(), u.data(), 65, steps.tau, steps.sigma, 1.0f,
                                     steps.theta, 31, 403, nullptr);
    EXPECT_TRUE(SameBits(u, KernelComposition(f, 65, 1.0f, 31, 403))) << "channel " << channel;
  }
}

// An input held as 8-bit samples gives the bits, and the iterations, of the same samples as floats, against the
// kernel composition of those floats: a converging run (every energy test), a run in column tiles, a plane of
// one row, and no iterations at all (the result is the input).
TEST_P(FusedSolver, EightBitInputGivesTheBitsOfItsFloats) {
  struct Case {
    const char *why;
    int nx, ny, iterations, tileColumns;
  };
  const Case cases[] = {
      {"converging run", 57, 43, 1000, 0},
      {"column tiles", 613, 47, 25, 160},
      {"one row", 97, 1, 35, 0},
      {"no iterations", 31, 7, 0, 0},
  };
  cartoon_internal::SolverWorkspace workspace;
  const int saved = omp_get_max_threads();
  for (const Case &c : cases) {
    std::mt19937 gen(unsigned(c.nx * c.ny));
    std::vector<unsigned char> samples(std::size_t(c.nx) * std::size_t(c.ny));
    for (unsigned char &v : samples) v = static_cast<unsigned char>(gen() % 256);
    const std::vector<float> f(samples.begin(), samples.end());
    const std::vector<float> want = KernelComposition(f, c.iterations, 0.7f, c.nx, c.ny);
    for (int threads : {1, omp_get_num_procs() + 3}) {
      SCOPED_TRACE(::testing::Message() << c.why << ", " << threads << " threads");
      omp_set_num_threads(threads);
      cartoon_internal::SolveOptions options;
      options.kernels = GetParam();
      options.tileColumns = c.tileColumns;
      cartoon_internal::RunReport asFloats, asSamples;
      std::vector<float> u(f.size()), v(f.size());
      cartoon_internal::SolveFusedInto(options, workspace, f.data(), u.data(), c.iterations, 0.35f, 0.35f, 0.7f, 1.0f,
                                       c.nx, c.ny, &asFloats);
      cartoon_internal::SolveFusedInto(options, workspace, samples.data(), v.data(), c.iterations, 0.35f, 0.35f, 0.7f,
                                       1.0f, c.nx, c.ny, &asSamples);
      EXPECT_TRUE(SameBits(u, want));
      EXPECT_TRUE(SameBits(v, want));
      EXPECT_EQ(asSamples.iterations, asFloats.iterations);
    }
  }
  omp_set_num_threads(saved);
}

// The energy terms of an 8-bit input are those of its floats, term by term (each build's terms, which the
// test's sum writes where the sweep did not) and summed from the rows as the sweep hands them over.
TEST_P(FusedSolver, EightBitInputHasTheEnergyOfItsFloats) {
  const int nx = 301, ny = 29;
  const std::size_t count = std::size_t(nx) * ny;
  std::mt19937 gen(77u);
  std::vector<unsigned char> samples(count);
  for (unsigned char &v : samples) v = static_cast<unsigned char>(gen() % 256);
  const std::vector<float> f(samples.begin(), samples.end());
  std::vector<float> ubar = RandomPlane(nx, ny, 78u);
  cartoon_internal::Field asFloats{}, asSamples{};
  for (cartoon_internal::Field *field : {&asFloats, &asSamples}) {
    field->ubar = ubar.data();
    field->nx = nx;
    field->ny = ny;
    field->steps.lambda = 0.7f;
  }
  asFloats.f = f.data();
  asSamples.f8 = samples.data();
  std::vector<float> want(count), got(count);
  GetParam()->terms(&asFloats, 0, count, want.data());
  GetParam()->terms(&asSamples, 0, count, got.data());
  EXPECT_TRUE(SameBits(got, want));
  // Twice: the second sum counts the rows' segments on the binades of the first, as a run's later tests do.
  const auto sumOfRows = [&](const cartoon_internal::Field &field) {
    cartoon_internal::OrderedSum sum(count);
    cartoon_internal::TeamBarrier barrier;
    float total = 0;
    for (int round = 0; round < 2; ++round) {
      cartoon_internal::TermsCollector collector(sum, field, 0);
      for (std::ptrdiff_t y = 0; y < ny; ++y) collector.Row(y);
      total = sum.Finish(barrier, GetParam()->terms, &field);
    }
    return total;
  };
  const float sequential = cartoon_internal::SequentialSum(want.data(), count);
  EXPECT_EQ(sumOfRows(asSamples), sequential);
  EXPECT_EQ(sumOfRows(asFloats), sequential);
}

TEST(Chambolle_TV_L1, SameBitsForEveryThreadCount) {
  struct Case {
    const char *why;
    int nx, ny, iterations;
    float lambda;
  };
  const Case cases[] = {
      {"odd plane, converging run", 37, 23, 1000, 1.0f},
      {"one row", 41, 1, 35, 0.5f},
      {"one column", 1, 41, 35, 0.5f},
      {"more threads than rows", 64, 3, 25, 2.0f},
      {"negative lambda", 19, 13, 30, -0.5f},
  };
  const int saved = omp_get_max_threads();
  const int many = omp_get_num_procs() + 3;
  for (const Case &c : cases) {
    std::vector<float> f = RandomPlane(c.nx, c.ny, 99u);
    f[f.size() / 2] = kNaN;  // non-finite samples flow through the same way on every split
    f[0] = kInf;
    std::vector<std::vector<float>> results;
    for (int threads : {1, 2, many}) {
      omp_set_num_threads(threads);
      std::unique_ptr<float[]> u(Chambolle_TV_L1(f.data(), c.iterations, 0.35f, 0.35f, c.lambda, 1.0f, c.nx, c.ny));
      results.emplace_back(u.get(), u.get() + f.size());
    }
    EXPECT_TRUE(SameBits(results[0].data(), results[1].data(), f.size())) << c.why << ": 1 vs 2 threads";
    EXPECT_TRUE(SameBits(results[0].data(), results[2].data(), f.size())) << c.why << ": 1 vs many threads";
  }
  omp_set_num_threads(saved);
}

}  // namespace
