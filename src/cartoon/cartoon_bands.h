// How the fused solver cuts a plane for a pass: the rows of each thread's band and the width of the column
// tiles. Neither changes a result bit; both change only how fast a pass runs.
#ifndef CARTOON_BANDS_H
#define CARTOON_BANDS_H

#include <cstddef>

#include "cartoon_wavefront.h"

namespace cartoon_internal {

// The tiles a pass sweeps rows of nx samples in; tileColumns > 0 sets their width (at least nx: whole rows),
// 0 chooses it from the row length.
Tiling TilingFor(std::ptrdiff_t nx, int tileColumns);

// The rows of the bands, one band per thread (the recomputed rows at band edges cost more than smaller
// bands would gain in balance). Each thread keeps its own copy and all update it alike, from the same
// shared timings, so the threads agree on the split without waiting for each other.
class BandSplit {
 public:
  // start has room for bands + 1 entries and speed for bands; the split is obtained before the threads start,
  // so that a lack of memory shows where it can be reported. With resume, start and speed hold the split that
  // the last run of as many rows and bands ended with, and it goes on from there (the same threads sweep a
  // plane of the same size again, a split's next channel); otherwise the bands start equal.
  BandSplit(std::ptrdiff_t rows, int bands, bool random, std::ptrdiff_t *start, double *speed, bool resume = false);

  std::ptrdiff_t Begin(int band) const { return start_[band]; }
  std::ptrdiff_t End(int band) const { return start_[band + 1]; }

  // Heights for the next pass, in proportion to the rows per second each band's thread has managed so far
  // (averaged over passes, so that one slow pass does not swing the split); every band keeps a row. With
  // random set, heights drawn from a fixed pseudo-random sequence instead.
  void Adapt(const double *seconds);

 private:
  void Shuffle();

  const std::ptrdiff_t rows_;
  const int bands_;
  const bool random_;
  std::ptrdiff_t *const start_;
  double *const speed_;
  unsigned long long state_ = 1;
};

}  // namespace cartoon_internal

#endif  // CARTOON_BANDS_H
