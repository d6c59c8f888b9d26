// Tests of the parallel sum that must give the bits of the sequential float loop: sequences built to cross
// binades, to tie, to stall on zeros, and to leave the fast path, at several thread counts.
#include "ordered_sum.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using cartoon_internal::OrderedSum;
using cartoon_internal::SequentialSum;

void CopyTerms(const void *context, std::size_t begin, std::size_t end, float *out) {
  const auto &terms = *static_cast<const std::vector<float> *>(context);
  std::memcpy(out, terms.data() + begin, (end - begin) * sizeof(float));
}

// The terms written by the fill callback, in parallel, as the solver writes its energy terms.
struct Filled {
  explicit Filled(std::size_t n) : storage(n + 1) {}
  std::vector<float> storage;
  float *data() { return storage.data(); }
};

unsigned Bits(float v) {
  unsigned b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Every thread of a team of the given size calls Compute, as the solver does; all must get the same bits. With
// held, the terms are written to a plane; without, to each thread's buffer, segment by segment, as often as
// they are needed.
unsigned ParallelSumBits(const std::vector<float> &terms, int threads, bool held, float start = 0.0f) {
  OrderedSum sum(terms.size());
  cartoon_internal::TeamBarrier barrier;
  Filled store(terms.size());
  std::vector<unsigned> seen(threads, 0);
  int team = 0;
#pragma omp parallel num_threads(threads)
  {
    const float v = sum.Compute(barrier, held ? store.data() : nullptr, CopyTerms, &terms, start);
    seen[omp_get_thread_num()] = Bits(v);
#pragma omp single
    team = omp_get_num_threads();
  }
  for (int t = 1; t < team; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  return seen[0];
}

// Every thread of a team sums each sequence of terms in turn with one OrderedSum, as the solver sums the energy
// terms of one plane test after test: each sum counts its segments ahead on the binades that the sum before
// predicts, whether or not they turn out right. Returns the bits of each sum.
std::vector<unsigned> SuccessiveSumBits(const std::vector<std::vector<float>> &sequences, int threads,
                                        const std::vector<float> &starts = {}) {
  OrderedSum sum(sequences[0].size());
  cartoon_internal::TeamBarrier barrier;
  std::vector<unsigned> bits(sequences.size(), 0);
  std::vector<int> disagreements(sequences.size(), 0);
#pragma omp parallel num_threads(threads)
  {
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      const float start = starts.empty() ? 0.0f : starts[i];
      const unsigned v = Bits(sum.Compute(barrier, nullptr, CopyTerms, &sequences[i], start));
#pragma omp master
      bits[i] = v;
      barrier.Wait(omp_get_num_threads());
      if (v != bits[i]) {
#pragma omp atomic
        ++disagreements[i];
      }
      barrier.Wait(omp_get_num_threads());
    }
  }
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(disagreements[i], 0) << "sum " << i;
  return bits;
}

std::vector<float> Generate(std::size_t n, unsigned seed, const std::function<float(std::mt19937 &)> &draw) {
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  for (float &t : v) t = draw(gen);
  return v;
}

TEST(OrderedSum, SameBitsAsTheSequentialLoop) {
  constexpr std::size_t kSeg = OrderedSum::kSegment;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const auto uniform = [](float lo, float hi) {
    return [=](std::mt19937 &g) { return std::uniform_real_distribution<float>(lo, hi)(g); };
  };
  struct Case {
    std::string why;
    std::vector<float> terms;
  };
  std::vector<Case> cases = {
      {"one term", {3.25f}},
      {"empty", {}},
      {"uniform 0..255, one segment short of two", Generate(2 * kSeg - 1, 1u, uniform(0, 255))},
      {"uniform 0..1 over many segments and binades", Generate(300 * kSeg + 17, 2u, uniform(0, 1))},
      // Halves and whole numbers: once the sum passes 2^24 (2^25), every odd half (odd whole) is a tie.
      {"whole numbers: ties beyond 2^24", Generate(600 * kSeg, 3u, [](std::mt19937 &g) { return float(g() % 200); })},
      {"halves: ties beyond 2^23", Generate(300 * kSeg, 4u, [](std::mt19937 &g) { return float(g() % 100) * 0.5f; })},
      {"magnitudes over forty binades",
       Generate(40 * kSeg, 5u,
                [](std::mt19937 &g) { return std::ldexp(1.0f + float(g() % 1000) / 1000, int(g() % 40) - 20); })},
      {"subnormal terms", Generate(3 * kSeg, 6u, [](std::mt19937 &g) { return float(g() % 1000) * 1e-45f; })},
  };
  {
    // From 2^23 on a step is 1, so only the halves are ties: one in some runs of terms, none in the others,
    // in every position of a run and in the short last segment.
    std::vector<float> v = Generate(40 * kSeg + 9, 10u, uniform(0, 10));
    v[0] = 0x1p23f;
    for (std::size_t k = 5; k < v.size(); k += 37) v[k] = float(k % 9) + 0.5f;
    cases.push_back({"sparse ties", v});
  }
  {
    std::vector<float> v(20 * kSeg, 0.0f);  // zeros, then the sum starts late
    for (std::size_t k = 11 * kSeg + 5; k < v.size(); ++k) v[k] = float(k % 7) + 0.25f;
    v[3] = -0.0f;
    cases.push_back({"leading zeros and a negative zero", v});
  }
  {
    std::vector<float> v = Generate(50 * kSeg, 7u, uniform(0, 10));
    v[25 * kSeg + 100] = 1e9f;  // one term jumps many binades
    v[40 * kSeg] = 3e-41f;
    cases.push_back({"one huge term in the middle", v});
  }
  {
    std::vector<float> v = Generate(30 * kSeg, 8u, uniform(-1, 10));
    cases.push_back({"negative terms take the term-by-term path", v});
  }
  for (const float special : {nan, inf, -inf}) {
    std::vector<float> v = Generate(10 * kSeg, 9u, uniform(0, 255));
    v[7 * kSeg + 3] = special;
    cases.push_back({"a non-finite term: " + std::to_string(special), v});
  }
  {
    // Constant terms: a sum that lands exactly on powers of two, and stalls once a term is below half a step.
    cases.push_back({"constant terms stall on the grid", std::vector<float>(2100 * kSeg, 3.0f)});
  }
  // Two segments where the approximate sum of the first predicts the wrong binade for the second, which is
  // then counted on that binade's grid: only the exact check of the running sum catches it.
  {
    // 0.24 is below half a step of [2^22, 2^23) and is lost there, but the lanes without the large term keep
    // theirs: the true sum stays at 2^23 - 500, the approximate one passes 2^23. Halves then add 0.5 each up
    // to 2^23 and stall beyond it, where each one is a tie to an even sum.
    std::vector<float> v(2 * kSeg, 0.24f);
    v[0] = 0x1p23f - 500.0f;
    std::fill(v.begin() + kSeg, v.end(), 0.5f);
    cases.push_back({"the true sum starts the counted segment a binade below the prediction", v});
  }
  {
    // 0.75 rounds up to a whole step in [2^23, 2^24), so the true sum runs 896 ahead of the approximate one.
    // In the second segment the approximate sum stays below 2^24 but the true one reaches it during the 0.75s,
    // which are lost beyond it, where they are less than half a step.
    std::vector<float> v(2 * kSeg, 0.75f);
    v[0] = 0x1p23f;
    std::fill(v.begin() + kSeg, v.begin() + kSeg + 2096, 3999.75f);
    cases.push_back({"the true sum leaves the predicted binade inside the counted segment", v});
  }
  const int many = omp_get_num_procs() + 3;
  for (const Case &c : cases) {
    const unsigned want = Bits(SequentialSum(c.terms.data(), c.terms.size()));
    for (int threads : {1, 2, many}) {
      EXPECT_EQ(ParallelSumBits(c.terms, threads, true), want) << c.why << ", " << threads << " threads";
      EXPECT_EQ(ParallelSumBits(c.terms, threads, false), want)
          << c.why << ", " << threads << " threads, no plane of terms";
    }
    OrderedSum alone(c.terms.size());
    cartoon_internal::TeamBarrier unused;
    std::vector<float> copy = c.terms;
    EXPECT_EQ(Bits(alone.Compute(unused, copy.data())), want) << c.why << ", outside a parallel region, no fill";
  }
}

// Successive sums of one sequence's length, as the energy tests of a run: the same terms again (every binade
// counted ahead is right), terms shrinking steadily as an energy does (the trend of the sums predicts the
// binades), terms that grew or shrank by factors inside and outside the binades counted ahead, terms whose sums
// cross powers of two where the sum before did not, and negative or non-finite terms.
TEST(OrderedSum, SuccessiveSumsCountAheadOnThePreviousBinades) {
  constexpr std::size_t kSeg = OrderedSum::kSegment;
  const std::size_t n = 200 * kSeg + 123;
  const std::vector<float> base =
      Generate(n, 11u, [](std::mt19937 &g) { return std::uniform_real_distribution<float>(0, 40)(g); });
  const auto scaled = [&](float factor) {
    std::vector<float> v = base;
    for (float &t : v) t *= factor;
    return v;
  };
  std::vector<float> uneven = base;  // the first half grows fourfold, so the second half starts two binades up
  for (std::size_t k = 0; k < n / 2; ++k) uneven[k] *= 4.0f;
  std::vector<float> halves = Generate(n, 12u, [](std::mt19937 &g) { return float(g() % 64) * 0.5f; });
  std::vector<float> negative = base;
  negative[150 * kSeg + 7] = -1.0f;
  std::vector<float> infinite = base;
  infinite[30 * kSeg] = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> sequences = {
      base,         base,         scaled(0.9f), scaled(0.81f), scaled(0.729f), scaled(0.6561f),
      scaled(1.3f), scaled(0.9f), scaled(3.0f), scaled(0.2f),  uneven,         base,
      halves,       halves,       negative,     infinite,      base,           std::vector<float>(n, 0.0f),
      base};
  for (int threads : {1, 2, omp_get_num_procs() + 3}) {
    const std::vector<unsigned> bits = SuccessiveSumBits(sequences, threads);
    for (std::size_t i = 0; i < sequences.size(); ++i)
      EXPECT_EQ(bits[i], Bits(SequentialSum(sequences[i].data(), n))) << "sum " << i << ", " << threads << " threads";
  }
}

// Sums continued from a start of every kind: zeros of both signs, starts a term below a power of two, on odd and
// even steps of a binade where halves tie, negative ones that the terms lift past zero or not, tiny and
// subnormal ones, ones that the terms carry past the largest float, and non-finite ones (a signalling NaN
// included, which an addition quietens).
TEST(OrderedSum, ContinuesFromAStartWithTheSequentialBits) {
  constexpr std::size_t kSeg = OrderedSum::kSegment;
  const float inf = std::numeric_limits<float>::infinity();
  const auto uniform = [](float lo, float hi) {
    return [=](std::mt19937 &g) { return std::uniform_real_distribution<float>(lo, hi)(g); };
  };
  struct Case {
    std::string why;
    std::vector<float> terms;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one term", {0.5f}},
      {"uniform 0..1 over binades", Generate(12 * kSeg + 9, 21u, uniform(0, 1))},
      {"halves: ties beyond 2^23", Generate(12 * kSeg, 22u, [](std::mt19937 &g) { return float(g() % 100) * 0.5f; })},
      {"whole numbers", Generate(8 * kSeg, 23u, [](std::mt19937 &g) { return float(g() % 200); })},
      {"subnormal terms", Generate(3 * kSeg, 24u, [](std::mt19937 &g) { return float(g() % 1000) * 1e-45f; })},
      {"negative terms", Generate(6 * kSeg, 25u, uniform(-1, 10))},
      {"zeros of both signs", Generate(5 * kSeg + 3, 26u, [](std::mt19937 &g) { return g() % 2 ? 0.0f : -0.0f; })},
      {"negative zeros only", std::vector<float>(3 * kSeg, -0.0f)},
  };
  {
    std::vector<float> v = Generate(6 * kSeg, 27u, uniform(0, 255));
    v[4 * kSeg + 1] = inf;
    cases.push_back({"an infinite term", v});
  }
  float signalling;
  const unsigned signallingBits = 0x7fa00000u;
  std::memcpy(&signalling, &signallingBits, sizeof signalling);
  const std::vector<float> starts = {0.0f,
                                     -0.0f,
                                     1.0f,
                                     0x1p23f - 0.5f,
                                     0x1p24f - 1.0f,
                                     0x1p24f + 2.0f,  // an odd step of [2^24, 2^25): a tie goes up
                                     0x1p24f + 4.0f,  // an even one: a tie stays
                                     -5.0f,
                                     -1e6f,
                                     -1e30f,
                                     FLT_MIN,
                                     1e-45f,
                                     -1e-45f,
                                     3e38f,
                                     FLT_MAX,
                                     inf,
                                     -inf,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     -std::numeric_limits<float>::quiet_NaN(),
                                     signalling};
  const int many = omp_get_num_procs() + 3;
  for (const Case &c : cases) {
    for (const float start : starts) {
      const unsigned want = Bits(SequentialSum(c.terms.data(), c.terms.size(), start));
      for (int threads : {1, 2, many}) {
        EXPECT_EQ(ParallelSumBits(c.terms, threads, true, start), want)
            << c.why << ", start " << start << " (" << std::hex << Bits(start) << "), " << threads << " threads";
        EXPECT_EQ(ParallelSumBits(c.terms, threads, false, start), want)
            << c.why << ", start " << start << ", " << threads << " threads, no plane of terms";
      }
      cartoon_internal::TeamBarrier unused;
      EXPECT_EQ(Bits(OrderedSum(c.terms.size()).Continue(unused, start, c.terms.data())), want)
          << c.why << ", start " << start << ", held, outside a parallel region";
      EXPECT_EQ(Bits(cartoon_internal::ContinuedSum(start, c.terms.data(), c.terms.size())), want)
          << c.why << ", start " << start << ", on the team";
    }
  }
  // The sequential loop itself, from a start: a hand-worked tie. 2^24 + 2 plus 1 is a tie between 2^24 + 2 and
  // 2^24 + 4, which goes to the even step (2^24 + 4); from 2^24 + 4 it stays.
  const float one[] = {1.0f};
  EXPECT_EQ(SequentialSum(one, 1, 0x1p24f + 2.0f), 0x1p24f + 4.0f);
  EXPECT_EQ(SequentialSum(one, 1, 0x1p24f + 4.0f), 0x1p24f + 4.0f);
}

// Successive sums of one length from changing starts: the binades counted ahead, taken from the sum before, are
// wrong wherever the start moved the running sum.
TEST(OrderedSum, SuccessiveSumsFromChangingStarts) {
  constexpr std::size_t kSeg = OrderedSum::kSegment;
  const std::size_t n = 60 * kSeg + 5;
  const std::vector<float> base =
      Generate(n, 28u, [](std::mt19937 &g) { return std::uniform_real_distribution<float>(0, 40)(g); });
  const std::vector<std::vector<float>> sequences(6, base);
  const std::vector<float> starts = {0.0f, 0.0f, 1e6f, 1e6f, 0x1p26f, -3e6f};
  for (int threads : {1, 2, omp_get_num_procs() + 3}) {
    const std::vector<unsigned> bits = SuccessiveSumBits(sequences, threads, starts);
    for (std::size_t i = 0; i < sequences.size(); ++i)
      EXPECT_EQ(bits[i], Bits(SequentialSum(base.data(), n, starts[i])))
          << "sum " << i << ", " << threads << " threads";
  }
}

}  // namespace
