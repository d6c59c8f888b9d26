// The sequential float sum, counted in parallel segment by segment and checked exactly as it is combined.
#include "ordered_sum.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "worker_threads.h"

namespace cartoon_internal {

OrderedSum::OrderedSum(std::size_t count)
    : count_(count), segments_((count + kSegment - 1) / kSegment), segment_(new Segment[segments_]) {}

OrderedSum::~OrderedSum() = default;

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

void OrderedSum::CountInOrder(const float *buffer, std::size_t n, float scale, std::int64_t *even, std::int64_t *odd,
                              int *parityEven, int *parityOdd) {
  for (std::size_t k = 0; k < n; ++k) {
    const float r = buffer[k] * scale;
    const auto whole = static_cast<std::int32_t>(r);
    const float fraction = r - static_cast<float>(whole);
    std::int64_t stepEven = whole + (fraction > 0.5f), stepOdd = stepEven;
    if (fraction == 0.5f) {
      stepEven = whole + ((*parityEven + whole) & 1);
      stepOdd = whole + ((*parityOdd + whole) & 1);
    }
    *even += stepEven;
    *odd += stepOdd;
    *parityEven = static_cast<int>((*parityEven + stepEven) & 1);
    *parityOdd = static_cast<int>((*parityOdd + stepOdd) & 1);
  }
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

// The running sum, segment after segment: a counted segment is added as whole steps when the true sum lies
// in the predicted binade and stays there; any other segment is added term by term. Zeros leave a sum
// unchanged unless it is -0 (which +0 makes +0) or a NaN (which an addition may quieten).
float OrderedSum::Combine(const Source &source, float start) const {
  float sum = start;
  for (std::size_t j = 0; j < segments_; ++j) {
    const Segment &s = segment_[j];
    if (s.zero && !std::isnan(sum) && !(sum == 0.0f && std::signbit(sum))) continue;
    if (s.counted && sum >= FLT_MIN && sum <= FLT_MAX) {
      // A normal float is its steps q = 2^(e-23) times the integer 2^23 + its fraction bits.
      std::uint32_t bits;
      std::memcpy(&bits, &sum, sizeof bits);
      const std::int64_t multiple = (bits & 0x7fffff) | 0x800000;
      const std::int64_t end = multiple + ((multiple & 1) ? s.odd : s.even);
      if (static_cast<int>(bits >> 23) - 127 == s.exponent && end < (std::int64_t{1} << 24)) {
        bits = (bits & 0xff800000u) | static_cast<std::uint32_t>(end & 0x7fffff);
        std::memcpy(&sum, &bits, sizeof sum);
        continue;
      }
    }
    const float *const terms = Held(source, j);
    for (std::size_t k = 0; k < End(j) - Begin(j); ++k) sum += terms[k];
  }
  return sum;
}

float OrderedSum::Finish(TeamBarrier &barrier, TermsFn fill, const void *context, float startValue,
                         void (*beside)(void *user), void *user) {
  float buffer[kSegment];
  const Source source{nullptr, fill, context, buffer};
  const int threads = omp_get_num_threads();
  // Each thread takes a run of consecutive segments.
  const auto thread = static_cast<std::size_t>(omp_get_thread_num());
  const std::size_t share = segments_ / threads, extra = segments_ % threads;
  const std::size_t first = thread * share + std::min(thread, extra);
  const std::size_t last = first + share + (thread < extra ? 1 : 0);
  for (std::size_t j = first; j < last; ++j) {
    Segment &s = segment_[j];
    if (s.stamp == generation_) continue;
    Survey(Written(source, j), End(j) - Begin(j), s);
    s.guessed = 0;
  }
  barrier.Wait(threads);
  double start = startValue;
  for (std::size_t j = 0; j < first; ++j) start += segment_[j].approx;
  for (std::size_t j = first; j < last; ++j) {
    Segment &s = segment_[j];
    Predict(j, start);
    s.guess = start;  // for the next sum of the sequence
    start += s.approx;
    if (!s.counted) continue;
    const int g = s.exponent - s.firstGuess;
    if (g >= 0 && g < kGuesses && (s.guessed >> g & 1u) != 0) {
      s.even = s.guessEven[g];
      s.odd = s.guessOdd[g];
    } else {
      CountAt(Held(source, j), End(j) - Begin(j), s.exponent, &s.even, &s.odd);
    }
  }
  barrier.Wait(threads);
  if (thread == 0) {
    const float previous = result_;
    result_ = Combine(source, startValue);
    trend_ = previous > 0.0f && result_ > 0.0f && result_ <= FLT_MAX ? static_cast<double>(result_) / previous : 1.0;
    ++generation_;
  }
  if (beside != nullptr) beside(user);
  barrier.Wait(threads);
  return result_;
}

float OrderedSum::Compute(TeamBarrier &barrier, float *terms, TermsFn fill, const void *context, float start) {
  float buffer[kSegment];
  const int threads = omp_get_num_threads();
  const auto thread = static_cast<std::size_t>(omp_get_thread_num());
  const Source source{terms, fill, context, buffer};
  for (std::size_t j = thread; j < segments_; j += static_cast<std::size_t>(threads)) Summarize(j, Written(source, j));
  barrier.Wait(threads);
  if (terms == nullptr) return Finish(barrier, fill, context, start);
  // The terms are held: Finish reads them from the plane.
  struct Plane {
    const float *terms;
  } plane{terms};
  const TermsFn copy = [](const void *held, std::size_t begin, std::size_t end, float *out) {
    const float *const from = static_cast<const Plane *>(held)->terms;
    std::copy(from + begin, from + end, out);
  };
  return Finish(barrier, copy, &plane, start);
}

float OrderedSum::Continue(TeamBarrier &barrier, float start, const float *terms) {
  // Without fill, Compute only reads the terms.
  return Compute(barrier, const_cast<float *>(terms), nullptr, nullptr, start);
}

float SequentialSum(const float *terms, std::size_t count, float start) {
  float sum = start;
  for (std::size_t k = 0; k < count; ++k) sum += terms[k];
  return sum;
}

float ContinuedSum(float start, const float *terms, std::size_t count) {
  OrderedSum sum(count);
  TeamBarrier barrier;
  float result = start;
  // A thread for every segment at most.
#pragma omp parallel num_threads(tvsplit_threads_for(count / OrderedSum::kSegment))
  {
    const float v = sum.Continue(barrier, start, terms);
#pragma omp master
    result = v;
  }
  return result;
}

}  // namespace cartoon_internal
