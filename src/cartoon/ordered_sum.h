// The single-precision sum of a sequence added one term after the other, ((0 + t0) + t1) + ..., with the bits
// of that sequential loop, computed by all the threads of a team.
#ifndef ORDERED_SUM_H
#define ORDERED_SUM_H

#include <cstddef>
#include <memory>

#include "team_barrier.h"

namespace cartoon_internal {

// Writes the terms [begin, end) of the sequence to out; called from several threads at once.
using TermsFn = void (*)(const void *context, std::size_t begin, std::size_t end, float *out);

// While the running sum s lies in one binade [2^e, 2^(e+1)), every float addition s + t with 0 <= t rounds on
// the same grid of steps q = 2^(e-23): fl(s + t) = s + q*n, where n is t/q rounded to the nearest integer, and
// a tie goes to the n that makes s/q + n even. So a segment of terms that keeps the sum in one binade adds
// an integer number of steps that can be counted in parallel, as two counts (for an even and an odd s/q)
// that differ only when the segment holds a tie. The segments are counted in parallel on the binade that
// their approximate starting sum predicts; a sequential pass over the segments then checks each prediction
// exactly against the true running sum and adds the count, or adds the segment term by term where the
// prediction fails (the sum crosses a power of two, a term is negative or not finite, the sum is tiny). Each
// thread makes that pass itself, which is quicker than waiting for one thread to hand the sum on.
class OrderedSum {
 public:
  explicit OrderedSum(std::size_t count);
  ~OrderedSum();
  OrderedSum(const OrderedSum &) = delete;
  OrderedSum &operator=(const OrderedSum &) = delete;

  // The sum of the count terms in terms[], which fill (when not null) first writes there, in parallel. With a
  // null terms, fill writes each segment into a buffer of the thread's instead, and again wherever a segment's
  // terms are needed once more: no plane of terms is held, at the cost of writing some twice. Inside a parallel
  // region every thread of the team calls it with the team's barrier: it shares the work, waits twice, and
  // returns the sum to every thread (the team must pass a barrier before the next call). Outside one it runs on
  // the calling thread.
  float Compute(TeamBarrier &barrier, float *terms, TermsFn fill = nullptr, const void *context = nullptr);

  static constexpr std::size_t kSegment = 4096;

 private:
  struct Segment;
  // Where the terms come from: the plane terms, or fill writing a segment into buffer.
  struct Source {
    float *terms;
    TermsFn fill;
    const void *context;
    float *buffer;
  };
  std::size_t Begin(std::size_t j) const { return j * kSegment; }
  std::size_t End(std::size_t j) const;
  // The segment's terms written by fill (into the plane, or the buffer without one).
  const float *Written(const Source &source, std::size_t j) const;
  // The segment's terms once more: those of the plane, or the buffer written anew without one.
  const float *Held(const Source &source, std::size_t j) const;
  void Survey(const float *buffer, std::size_t j);
  void Predict(std::size_t j, double start);
  void Count(const float *buffer, std::size_t j);
  float Combine(const Source &source) const;

  std::size_t count_, segments_;
  std::unique_ptr<Segment[]> segment_;
};

// The same sum, term after term on the calling thread: what OrderedSum reproduces.
float SequentialSum(const float *terms, std::size_t count);

}  // namespace cartoon_internal

#endif  // ORDERED_SUM_H
