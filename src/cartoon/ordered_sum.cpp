// The sequential float sum, counted in parallel segment by segment and checked exactly as it is combined.
#include "ordered_sum.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace cartoon_internal {

struct OrderedSum::Segment {
  float approx = 0;      // the sum of its terms in any order: enough to predict the binade
  bool clean = false;    // every term finite and not negative
  bool zero = false;     // every term +0 or -0: adding them leaves a sum that is not -0 unchanged
  bool counted = false;  // the steps below are valid for a running sum in the binade of `exponent`
  int exponent = 0;
  std::int64_t even = 0, odd = 0;  // the steps added for an even and for an odd s/q
};

namespace {

// The exponent e with 2^e <= v < 2^(e+1), for finite v > 0.
int BinadeOf(double v) {
  int e = 0;
  std::frexp(v, &e);
  return e - 1;
}

}  // namespace

OrderedSum::OrderedSum(std::size_t count)
    : count_(count), segments_((count + kSegment - 1) / kSegment), segment_(new Segment[segments_]) {}

OrderedSum::~OrderedSum() = default;

std::size_t OrderedSum::End(std::size_t j) const { return std::min(count_, Begin(j) + kSegment); }

const float *OrderedSum::Written(const Source &source, std::size_t j) const {
  float *const out = source.terms != nullptr ? source.terms + Begin(j) : source.buffer;
  if (source.fill != nullptr) source.fill(source.context, Begin(j), End(j), out);
  return out;
}

const float *OrderedSum::Held(const Source &source, std::size_t j) const {
  if (source.terms != nullptr) return source.terms + Begin(j);
  source.fill(source.context, Begin(j), End(j), source.buffer);
  return source.buffer;
}

void OrderedSum::Survey(const float *buffer, std::size_t j) {
  const std::size_t n = End(j) - Begin(j);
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
  Segment &s = segment_[j];
  s.approx = approx;
  s.clean = approx <= FLT_MAX && low >= 0.0f;
  // Terms that are not negative add up to zero only when every one is zero.
  s.zero = s.clean && approx == 0.0f;
}

// The predicted binade of a segment, from the sum of the approximate sums before it; a segment predicted to
// cross a power of two, or to start from a sum that is tiny or past any float, is left to the term-by-term
// path.
void OrderedSum::Predict(std::size_t j, double start) {
  Segment &s = segment_[j];
  const double end = start + s.approx;
  s.counted = false;
  if (!s.clean || s.zero || !(start >= 0x1p-60 && end <= 0x1p100)) return;
  s.exponent = BinadeOf(start);
  s.counted = BinadeOf(end) == s.exponent;
}

// The steps of a counted segment.
void OrderedSum::Count(const float *buffer, std::size_t j) {
  Segment &s = segment_[j];
  const std::size_t n = End(j) - Begin(j);
  // t/q with q = 2^(exponent-23): exact, as a power-of-two scaling that stays above the subnormals wherever
  // it could matter. The prediction bounds every t/q below about 2^24, so the integer parts fit.
  const float scale = std::ldexp(1.0f, 23 - s.exponent);
  std::int32_t steps = 0, ties = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float r = buffer[k] * scale;
    const auto whole = static_cast<std::int32_t>(r);
    const float fraction = r - static_cast<float>(whole);
    steps += whole + (fraction > 0.5f);
    ties += fraction == 0.5f;
  }
  s.even = s.odd = steps;
  if (ties == 0) return;
  // A tie rounds to the even multiple of q, so the steps depend on the parity of s/q at that term: follow
  // both parities (they agree from the first tie on).
  std::int64_t even = 0, odd = 0;
  int parityEven = 0, parityOdd = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const float r = buffer[k] * scale;
    const auto whole = static_cast<std::int32_t>(r);
    const float fraction = r - static_cast<float>(whole);
    std::int64_t stepEven = whole + (fraction > 0.5f), stepOdd = stepEven;
    if (fraction == 0.5f) {
      stepEven = whole + ((parityEven + whole) & 1);
      stepOdd = whole + ((parityOdd + whole) & 1);
    }
    even += stepEven;
    odd += stepOdd;
    parityEven = static_cast<int>((parityEven + stepEven) & 1);
    parityOdd = static_cast<int>((parityOdd + stepOdd) & 1);
  }
  s.even = even;
  s.odd = odd;
}

// The running sum, segment after segment: a counted segment is added as whole steps when the true sum lies
// in the predicted binade and stays there; any other segment is added term by term.
float OrderedSum::Combine(const Source &source) const {
  float sum = 0.0f;
  for (std::size_t j = 0; j < segments_; ++j) {
    const Segment &s = segment_[j];
    if (s.zero) continue;
    if (s.counted && sum >= FLT_MIN && sum <= FLT_MAX && BinadeOf(sum) == s.exponent) {
      const auto multiple = static_cast<std::int64_t>(std::ldexp(sum, 23 - s.exponent));
      const std::int64_t end = multiple + ((multiple & 1) ? s.odd : s.even);
      if (end < (std::int64_t{1} << 24)) {
        sum = std::ldexp(static_cast<float>(end), s.exponent - 23);
        continue;
      }
    }
    const float *const terms = Held(source, j);
    for (std::size_t k = 0; k < End(j) - Begin(j); ++k) sum += terms[k];
  }
  return sum;
}

float OrderedSum::Compute(TeamBarrier &barrier, float *terms, TermsFn fill, const void *context) {
  float buffer[kSegment];
  const Source source{terms, fill, context, buffer};
  const int threads = omp_get_num_threads();
  if (threads == 1) {
    // Alone, adding each segment right after writing it is quicker than counting.
    float sum = 0.0f;
    for (std::size_t j = 0; j < segments_; ++j) {
      const float *const segment = Written(source, j);
      for (std::size_t k = 0; k < End(j) - Begin(j); ++k) sum += segment[k];
    }
    return sum;
  }
  // Each thread takes a run of consecutive segments.
  const auto thread = static_cast<std::size_t>(omp_get_thread_num());
  const std::size_t share = segments_ / threads, extra = segments_ % threads;
  const std::size_t first = thread * share + std::min(thread, extra);
  const std::size_t last = first + share + (thread < extra ? 1 : 0);
  for (std::size_t j = first; j < last; ++j) Survey(Written(source, j), j);
  barrier.Wait(threads);
  double start = 0.0;
  for (std::size_t j = 0; j < first; ++j) start += segment_[j].approx;
  for (std::size_t j = first; j < last; ++j) {
    Predict(j, start);
    start += segment_[j].approx;
    if (segment_[j].counted) Count(Held(source, j), j);
  }
  barrier.Wait(threads);
  return Combine(source);
}

float SequentialSum(const float *terms, std::size_t count) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < count; ++k) sum += terms[k];
  return sum;
}

}  // namespace cartoon_internal
