// One pass of the fused solver over a band of rows: up to ten iterations run together as a wavefront down the
// band, in column tiles on wide planes. Header only, so that each instruction set's build (cartoon_kernels.cpp)
// inlines the row updates into its own copy of the sweep.
//
// Iteration t at row y (its dual update, then its primal update) reads the ubar rows y and y+1 and the dual
// row y of iteration t-1 and the dual row y-1 of iteration t, and overwrites the ubar and dual rows y. So
// one pass down the rows can run iterations 1..K together as a wavefront, iteration t one row behind
// iteration t-1: each row is read from and written to memory once per pass instead of once per iteration.
//
// A band also computes the K rows on either side of it (from copies taken before the pass), losing one valid
// row per side and iteration; after K iterations exactly its own rows are right, wherever the bands end.
//
// On wide planes the rows of a wavefront no longer fit in a core's cache, so a pass sweeps its band in column
// tiles, one after the other, each tile running the whole wavefront over its columns. Iteration t at column x
// reads the ubar sample x+1 of iteration t-1 and the px sample x-1 of iteration t, so the tiles are skewed:
// iteration t of a tile covers its columns shifted left by (t-1) * kTileSkew. Then what a tile reads from the
// tile to its right is still of the iteration before, and what it reads from the tile to its left is of its own
// iteration and is overwritten by the next one only after that.
#ifndef CARTOON_WAVEFRONT_H
#define CARTOON_WAVEFRONT_H

#include <algorithm>
#include <cstddef>

#include "cartoon_rows.h"
#include "ordered_sum.h"
#include "pass_schedule.h"

namespace cartoon_internal {

// Iterations per pass at most: the period of the energy test.
constexpr std::ptrdiff_t kBlock = kPassIterations;

// Each band's copies of the rows around it: above the band, then below it, kBlock rows of ubar, then of py,
// then of px.
constexpr std::ptrdiff_t kHaloRowsPerPlane = kBlock;
constexpr std::ptrdiff_t kHaloRowsPerSide = 3 * kHaloRowsPerPlane;
constexpr std::ptrdiff_t kHaloRowsPerBand = 2 * kHaloRowsPerSide;

// Columns a tile moves left per iteration: a whole 64-byte line, so that its row pieces keep their alignment.
constexpr std::ptrdiff_t kTileSkew = 16;

// Column tiles of a pass: tile k holds the columns [bound(k), bound(k+1)) at its first iteration, the first
// tile starting at 0 and the last ending at nx at every iteration.
struct Tiling {
  std::ptrdiff_t width;  // nx when rows are swept whole
  std::ptrdiff_t tiles;
};

// The planes of a run.
struct Field {
  const float *f;           // the input plane, or null when it is held as 8-bit samples:
  const unsigned char *f8;  // its samples, whose float values are exact
  float *ubar, *py, *px;
  float *halos;  // per band: kHaloRowsPerBand rows of nx floats
  std::ptrdiff_t nx, ny;
  Steps steps;
  Tiling tiling;
};

struct RowSet {
  float *u, *py, *px;
};

// The energy terms of a band's rows during the last pass before a test, row by row as the wavefront leaves
// them final, each whole segment of the sum handed to it while its terms are in the cache. Segments that reach
// beyond the band's rows are left to the sum's Finish.
class TermsCollector {
 public:
  TermsCollector(OrderedSum &sum, const Field &field, std::ptrdiff_t firstRow)
      : sum_(sum), field_(field), first_(static_cast<std::size_t>(firstRow * field.nx)) {}

  // The terms of row y, whose row below (when there is one) follows it in the plane and is final too.
  TVSPLIT_ALWAYS_INLINE void Row(std::ptrdiff_t y) {
    const std::ptrdiff_t nx = field_.nx;
    const std::size_t rowBegin = static_cast<std::size_t>(y * nx), rowEnd = rowBegin + static_cast<std::size_t>(nx);
    const float *const u = field_.ubar + y * nx;
    const bool hasBelow = y + 1 < field_.ny;
    for (std::size_t k = rowBegin; k < rowEnd;) {
      const std::size_t j = k / OrderedSum::kSegment;
      const std::size_t end = std::min(sum_.End(j), rowEnd);
      const auto x0 = static_cast<std::ptrdiff_t>(k - rowBegin), x1 = static_cast<std::ptrdiff_t>(end - rowBegin);
      float *const out = buffer_ + (k - sum_.Begin(j));
      if (field_.f8 != nullptr)
        TermsRow(u, field_.f8 + y * nx, nx, hasBelow, field_.steps.lambda, x0, x1, out);
      else
        TermsRow(u, field_.f + y * nx, nx, hasBelow, field_.steps.lambda, x0, x1, out);
      if (end == sum_.End(j) && sum_.Begin(j) >= first_) sum_.Summarize(j, buffer_);
      k = end;
    }
  }

 private:
  OrderedSum &sum_;
  const Field &field_;
  const std::size_t first_;  // the band's first term
  float buffer_[OrderedSum::kSegment];
};

// A band during a pass of K iterations: its own rows [ownBegin, ownEnd) live in the planes, the rows of its
// extended region [extendedBegin, extendedEnd) beyond them in the band's copies, which only this band writes
// during the pass.
class BandPass {
 public:
  BandPass(const Field &field, int band, std::ptrdiff_t begin, std::ptrdiff_t end, std::ptrdiff_t iterations)
      : field_(field),
        iterations_(iterations),
        ownBegin_(begin),
        ownEnd_(end),
        extendedBegin_(std::max<std::ptrdiff_t>(0, begin - iterations)),
        extendedEnd_(std::min(field.ny, end + iterations)),
        copies_(field.halos + static_cast<std::ptrdiff_t>(band) * kHaloRowsPerBand * field.nx) {}

  // Before any band writes: the rows of the extended region that belong to the neighbours.
  void CopyNeighbourRows() const {
    for (std::ptrdiff_t y = extendedBegin_; y < ownBegin_; ++y) CopyRow(y, Rows(y));
    for (std::ptrdiff_t y = ownEnd_; y < extendedEnd_; ++y) CopyRow(y, Rows(y));
  }

  // Iterations 1..K over the extended region, tile after tile, iteration t at row s - (t - 1) on step s.
  // Iteration t is valid on the rows [lo(t), hi(t)) and updates the dual field (not ubar) on the row
  // lo(t) - 1 as well: away from the plane's edges each side loses one row per iteration.
  // With terms, the last tile also hands it each own row once the row and the one below it are final: row
  // y - 1 after the last iteration at row y, both of the band (the last row of the plane after its own), so
  // that the band's last row, whose row below is another band's, is left out.
  template <bool kHasAbove, bool kHasBelow>
  TVSPLIT_ALWAYS_INLINE void Sweep(TermsCollector *terms) const {
    const std::ptrdiff_t lastStep = (extendedEnd_ - extendedBegin_) + iterations_ - 2;
    const std::ptrdiff_t termsEnd = ownEnd_ == field_.ny ? ownEnd_ : ownEnd_ - 1;
    for (std::ptrdiff_t tile = 0; tile < field_.tiling.tiles; ++tile) {
      const bool collect = terms != nullptr && tile + 1 == field_.tiling.tiles;
      for (std::ptrdiff_t s = 0; s <= lastStep; ++s) {
        for (std::ptrdiff_t t = 1; t <= iterations_; ++t) {
          const std::ptrdiff_t y = extendedBegin_ + s - (t - 1);
          if (y < extendedBegin_) break;
          const std::ptrdiff_t dualLo = kHasAbove ? extendedBegin_ + t - 1 : 0;
          const std::ptrdiff_t hi = kHasBelow ? extendedEnd_ - t : field_.ny;
          if (y < dualLo || y >= hi) continue;
          const Span span = TileSpan(tile, t);
          if (span.begin < span.end) Update(y, !kHasAbove || y > dualLo, span);
        }
        if (!collect) continue;
        const std::ptrdiff_t last = extendedBegin_ + s - (iterations_ - 1);  // the last iteration's row
        if (last - 1 >= ownBegin_ && last - 1 < termsEnd) terms->Row(last - 1);
        if (last + 1 == field_.ny && last >= ownBegin_ && last < termsEnd) terms->Row(last);
      }
    }
  }

  // terms: null, or where the energy terms of the last iteration go.
  TVSPLIT_ALWAYS_INLINE void Sweep(TermsCollector *terms) const {
    const bool above = extendedBegin_ > 0, below = extendedEnd_ < field_.ny;
    if (above && below) {
      Sweep<true, true>(terms);
    } else if (above) {
      Sweep<true, false>(terms);
    } else if (below) {
      Sweep<false, true>(terms);
    } else {
      Sweep<false, false>(terms);
    }
  }

 private:
  // The columns of a tile at iteration t.
  TVSPLIT_ALWAYS_INLINE Span TileSpan(std::ptrdiff_t tile, std::ptrdiff_t t) const {
    const std::ptrdiff_t nx = field_.nx, shift = kTileSkew * (t - 1);
    const auto bound = [&](std::ptrdiff_t k) {
      if (k == 0) return std::ptrdiff_t{0};
      if (k == field_.tiling.tiles) return nx;
      return std::clamp(k * field_.tiling.width - shift, std::ptrdiff_t{0}, nx);
    };
    return {bound(tile), bound(tile + 1)};
  }

  // Where row y of the extended region is kept during the pass.
  TVSPLIT_ALWAYS_INLINE RowSet Rows(std::ptrdiff_t y) const {
    const std::ptrdiff_t nx = field_.nx;
    if (y >= ownBegin_ && y < ownEnd_) return {field_.ubar + y * nx, field_.py + y * nx, field_.px + y * nx};
    const std::ptrdiff_t slot = y < ownBegin_ ? y - extendedBegin_ : kHaloRowsPerSide + (y - ownEnd_);
    float *const base = copies_ + slot * nx;
    return {base, base + kHaloRowsPerPlane * nx, base + 2 * kHaloRowsPerPlane * nx};
  }

  void CopyRow(std::ptrdiff_t y, RowSet to) const {
    const std::ptrdiff_t k = y * field_.nx;
    std::copy_n(field_.ubar + k, field_.nx, to.u);
    std::copy_n(field_.py + k, field_.nx, to.py);
    std::copy_n(field_.px + k, field_.nx, to.px);
  }

  // One iteration at the span of row y: the dual update, then (unless the row is only needed for the dual
  // field above the next row) the primal update.
  TVSPLIT_ALWAYS_INLINE void Update(std::ptrdiff_t y, bool primal, Span span) const {
    const std::ptrdiff_t nx = field_.nx;
    const RowSet row = Rows(y);
    if (y + 1 < field_.ny) {
      DualRow<true>(row.u, Rows(y + 1).u, row.py, row.px, span, nx, field_.steps.sigma);
    } else {
      DualRow<false>(row.u, nullptr, row.py, row.px, span, nx, field_.steps.sigma);
    }
    if (!primal) return;
    if (field_.f8 != nullptr)
      Primal(y, row, span, field_.f8 + y * nx);
    else
      Primal(y, row, span, field_.f + y * nx);
  }

  template <typename Input>
  TVSPLIT_ALWAYS_INLINE void Primal(std::ptrdiff_t y, const RowSet &row, Span span, const Input *f) const {
    const std::ptrdiff_t nx = field_.nx;
    if (y == 0) {
      PrimalRow<RowPlace::kFirst>(row.u, f, row.py, nullptr, row.px, span, nx, field_.steps);
    } else if (y + 1 == field_.ny) {
      PrimalRow<RowPlace::kLast>(row.u, f, row.py, Rows(y - 1).py, row.px, span, nx, field_.steps);
    } else {
      PrimalRow<RowPlace::kInterior>(row.u, f, row.py, Rows(y - 1).py, row.px, span, nx, field_.steps);
    }
  }

  const Field &field_;
  const std::ptrdiff_t iterations_, ownBegin_, ownEnd_, extendedBegin_, extendedEnd_;
  float *const copies_;
};

// The energy terms [begin, end) of the plane (context: the run's Field) in index order, row piece by row piece.
TVSPLIT_ALWAYS_INLINE void TermsBody(const void *context, std::size_t begin, std::size_t end, float *out) {
  const Field &field = *static_cast<const Field *>(context);
  const auto nx = static_cast<std::size_t>(field.nx);
  for (std::size_t k = begin; k < end;) {
    const std::size_t y = k / nx, x0 = k % nx, x1 = std::min(nx, x0 + (end - k));
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * field.nx;
    const bool hasBelow = static_cast<std::ptrdiff_t>(y) + 1 < field.ny;
    const auto from = static_cast<std::ptrdiff_t>(x0), to = static_cast<std::ptrdiff_t>(x1);
    if (field.f8 != nullptr)
      TermsRow(field.ubar + row, field.f8 + row, field.nx, hasBelow, field.steps.lambda, from, to, out + (k - begin));
    else
      TermsRow(field.ubar + row, field.f + row, field.nx, hasBelow, field.steps.lambda, from, to, out + (k - begin));
    k += x1 - x0;
  }
}

}  // namespace cartoon_internal

#endif  // CARTOON_WAVEFRONT_H
