// The single-precision sum of a sequence added one term after the other, ((start + t0) + t1) + ... from a start
// of 0 or any other, with the bits of that sequential loop, computed by all the threads of a team.
#ifndef ORDERED_SUM_H
#define ORDERED_SUM_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "team_barrier.h"

#ifndef TVSPLIT_ALWAYS_INLINE
#define TVSPLIT_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace cartoon_internal {

// Writes the terms [begin, end) of the sequence to out; called from several threads at once.
using TermsFn = void (*)(const void *context, std::size_t begin, std::size_t end, float *out);

// While the running sum s lies in one binade [2^e, 2^(e+1)), every float addition s + t with 0 <= t rounds on
// the same grid of steps q = 2^(e-23): fl(s + t) = s + q*n, where n is t/q rounded to the nearest integer, and
// a tie goes to the n that makes s/q + n even. So a segment of terms that keeps the sum in one binade adds
// an integer number of steps that can be counted in parallel, as two counts (for an even and an odd s/q)
// that differ only when the segment holds a tie. A segment is summarized where its terms are made (Summarize:
// inside the solver's sweep, while they are in the cache): its approximate sum, and its steps on the binade
// where the sum before it is expected, from the previous sum of the same sequence and the trend of the last two
// (and on a neighbouring one where the sum lies close to it). Finish then summarizes the
// segments nobody gave it, predicts each segment's binade from the approximate sums before it, counts again
// the few whose prediction was not among those counted, and combines on one thread: a counted segment is
// added as steps where the true running sum lies in the predicted binade and stays there, any other (the sum
// crosses a power of two, a term is negative or not finite, the sum is tiny) term by term.
class OrderedSum {
 public:
  explicit OrderedSum(std::size_t count);
  ~OrderedSum();
  OrderedSum(const OrderedSum &) = delete;
  OrderedSum &operator=(const OrderedSum &) = delete;

  static constexpr std::size_t kSegment = 4096;
  // Binades counted ahead at most: the one predicted for the sum before the segment, and one on either side.
  static constexpr int kGuesses = 3;
  // How far, beyond the trend of the whole sum, the sum before a segment is taken to move from one sum of the
  // sequence to the next: a neighbouring binade is counted too only where it lies that close.
  static constexpr double kSlack = 0x1p-8;

  std::size_t Segments() const { return segments_; }
  std::size_t Begin(std::size_t j) const { return j * kSegment; }
  std::size_t End(std::size_t j) const { return j + 1 < segments_ ? Begin(j) + kSegment : count_; }

  // Segment j's terms (End(j) - Begin(j) of them) for the next Finish; any thread, each segment at most once.
  TVSPLIT_ALWAYS_INLINE void Summarize(std::size_t j, const float *terms) {
    Segment &s = segment_[j];
    Survey(terms, End(j) - Begin(j), s);
    s.stamp = generation_;
    s.guessed = 0;
    if (!s.clean || s.zero || !(s.guess >= 0x1p-58 && s.guess <= 0x1p98)) return;
    // The sum before the segment moves with the whole sum: its binade is counted where the last two sums'
    // trend puts it, and a neighbour too where the sum may end up on the neighbour's side.
    const double predicted = s.guess * trend_, slack = std::min(std::fabs(trend_ - 1.0) + kSlack, 0.5);
    const int centre = BinadeOf(predicted);
    s.firstGuess = std::max(BinadeOf(predicted * (1.0 - slack)), centre - 1);
    const int lastGuess = std::min(BinadeOf(predicted * (1.0 + slack)), centre + 1);
    for (int g = 0; g <= lastGuess - s.firstGuess; ++g) {
      const int exponent = s.firstGuess + g;
      // A segment whose terms alone reach 2^exponent cannot stay in that binade (and its steps could overflow).
      if (!(static_cast<double>(s.approx) < std::ldexp(1.0, exponent))) continue;
      CountAt(terms, End(j) - Begin(j), exponent, &s.guessEven[g], &s.guessOdd[g]);
      s.guessed |= 1u << g;
    }
  }

  // The sum of the segments, continued from start: those not summarized since the last Finish are written by
  // fill. Inside a parallel region every thread of the team calls it with the team's barrier and gets the sum;
  // outside one it runs on the calling thread. Each thread also calls beside(user), when not null, while one of
  // them combines: work of the caller's that neither reads what the sum writes nor writes what it reads.
  float Finish(TeamBarrier &barrier, TermsFn fill, const void *context, float start = 0.0f,
               void (*beside)(void *user) = nullptr, void *user = nullptr);

  // Summarize and Finish in one: the terms written by fill (into terms[] when not null, which Finish then
  // reads instead of writing them again).
  float Compute(TeamBarrier &barrier, float *terms, TermsFn fill = nullptr, const void *context = nullptr,
                float start = 0.0f);

  // The sum of terms held by the caller (only read), continued from start; as Compute.
  float Continue(TeamBarrier &barrier, float start, const float *terms);

 private:
  struct Segment {
    float approx = 0;      // the sum of its terms in any order: enough to predict the binade
    bool clean = false;    // every term finite and not negative
    bool zero = false;     // every term +0 or -0: adding them leaves a sum that is not -0 unchanged
    bool counted = false;  // the steps below are valid for a running sum in the binade of `exponent`
    int exponent = 0;
    std::int64_t even = 0, odd = 0;  // the steps added for an even and for an odd s/q
    unsigned stamp = 0;              // the generation it was summarized in
    double guess = 0;                // the approximate sum before it in the previous sum
    int firstGuess = 0;              // the lowest binade counted ahead
    unsigned guessed = 0;            // which of the binades counted ahead have steps
    std::int64_t guessEven[kGuesses] = {}, guessOdd[kGuesses] = {};
  };
  // Where the terms come from: the plane terms, or fill writing a segment into buffer.
  struct Source {
    float *terms;
    TermsFn fill;
    const void *context;
    float *buffer;
  };

  // The exponent e with 2^e <= v < 2^(e+1), for finite v >= DBL_MIN (read from its bits: the combine takes
  // it once a segment, on one thread).
  static int BinadeOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  }

  TVSPLIT_ALWAYS_INLINE static void Survey(const float *buffer, std::size_t n, Segment &s) {
    // Partial sums and minima in two times four lanes, in any order. A term that is negative shows in the
    // minimum; one that is not finite makes the sum infinite or NaN (as can, harmlessly, an overflow of huge
    // finite terms).
    typedef float Lanes __attribute__((vector_size(16)));
    Lanes sum0 = {}, sum1 = {}, low0 = {}, low1 = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      Lanes t0, t1;
      std::memcpy(&t0, buffer + k, sizeof t0);
      std::memcpy(&t1, buffer + k + 4, sizeof t1);
      sum0 += t0;
      sum1 += t1;
      low0 = t0 < low0 ? t0 : low0;
      low1 = t1 < low1 ? t1 : low1;
    }
    float approx = 0.0f, low = 0.0f;
    for (int l = 0; l < 4; ++l) {
      approx += sum0[l] + sum1[l];
      low = std::min({low, low0[l], low1[l]});
    }
    for (; k < n; ++k) {
      approx += buffer[k];
      low = std::min(low, buffer[k]);
    }
    s.approx = approx;
    s.clean = approx <= FLT_MAX && low >= 0.0f;
    // Terms that are not negative add up to zero only when every one is zero.
    s.zero = s.clean && approx == 0.0f;
  }

  // The steps of n clean terms whose sum stays below 2^exponent, for a running sum in that binade.
  TVSPLIT_ALWAYS_INLINE static void CountAt(const float *buffer, std::size_t n, int exponent, std::int64_t *evenOut,
                                            std::int64_t *oddOut) {
    // t/q with q = 2^(exponent-23): exact, as a power-of-two scaling that stays above the subnormals wherever
    // it could matter. Every t is below 2^exponent, so every t/q is below 2^23 and the integer parts fit.
    // Ties are rare (about one term in fifty of a photograph's energy), so the terms go in blocks: a block
    // without one adds the same steps for either parity, and only a block with one is followed term by term.
    const float scale = std::ldexp(1.0f, 23 - exponent);
    std::int64_t even = 0, odd = 0;
    int parityEven = 0, parityOdd = 1;
    std::size_t k = 0;
    for (; k + kBlock <= n; k += kBlock) {
      std::int32_t steps;
      if (BlockHasTie(buffer + k, scale, &steps)) {
        CountInOrder(buffer + k, kBlock, scale, &even, &odd, &parityEven, &parityOdd);
        continue;
      }
      even += steps;
      odd += steps;
      parityEven ^= steps & 1;
      parityOdd ^= steps & 1;
    }
    CountInOrder(buffer + k, n - k, scale, &even, &odd, &parityEven, &parityOdd);
    *evenOut = even;
    *oddOut = odd;
  }

  static constexpr std::size_t kBlock = 16;
  // Whether any of kBlock terms is a tie; if none is, their steps in *steps (t/q rounded to the nearest).
  TVSPLIT_ALWAYS_INLINE static bool BlockHasTie(const float *buffer, float scale, std::int32_t *steps) {
    typedef float Floats __attribute__((vector_size(16)));
    typedef std::int32_t Ints __attribute__((vector_size(16)));
    Ints sum = {}, ties = {};
    for (std::size_t i = 0; i < kBlock; i += 4) {
      Floats r;
      std::memcpy(&r, buffer + i, sizeof r);
      r *= scale;
      const Ints whole = __builtin_convertvector(r, Ints);
      const Floats fraction = r - __builtin_convertvector(whole, Floats);
      sum += whole - (fraction > 0.5f);  // a comparison gives -1 where it holds
      ties |= fraction == 0.5f;
    }
    *steps = sum[0] + sum[1] + sum[2] + sum[3];
    return (ties[0] | ties[1] | ties[2] | ties[3]) != 0;
  }

  // A tie rounds to the even multiple of q, so the steps depend on the parity of s/q at that term: both
  // parities are followed (they agree from the first tie on).
  static void CountInOrder(const float *buffer, std::size_t n, float scale, std::int64_t *even, std::int64_t *odd,
                           int *parityEven, int *parityOdd);
  const float *Written(const Source &source, std::size_t j) const;
  const float *Held(const Source &source, std::size_t j) const;
  void Predict(std::size_t j, double start);
  float Combine(const Source &source, float start) const;

  std::size_t count_, segments_;
  std::unique_ptr<Segment[]> segment_;
  unsigned generation_ = 1;  // the stamp of segments summarized for the next Finish
  float result_ = 0;         // the last sum, handed from the thread that combined to the team
  double trend_ = 1.0;       // the last sum over the one before it (1 until there are two, or they are not positive)
};

// The same sum, term after term on the calling thread: what OrderedSum reproduces.
float SequentialSum(const float *terms, std::size_t count, float start = 0.0f);

// OrderedSum's sum of count terms held by the caller, continued from start, on the OpenMP team.
float ContinuedSum(float start, const float *terms, std::size_t count);

}  // namespace cartoon_internal

#endif  // ORDERED_SUM_H
