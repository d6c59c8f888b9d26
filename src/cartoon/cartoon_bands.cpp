// The band heights and tile widths of the fused solver's passes (cartoon_bands.h).
#include "cartoon_bands.h"

#include <algorithm>
#include <cmath>

namespace cartoon_internal {
namespace {

// Rows up to this wide are swept whole; wider ones in tiles of about kTileColumns. A wavefront holds about
// forty rows (a dozen each of ubar, py and px, ten of f): on a 15-core machine with 1 MiB of L2 per core and
// 32 MiB of L3, whole rows of 16384 are as quick as any tiling (the misses are prefetched), while rows of
// 65536 run 2.4 times as fast in tiles of 8192; tiles of 4096 or fewer lose more to short row pieces than
// they gain in cache.
constexpr std::ptrdiff_t kWidestWholeRow = 16384;
constexpr std::ptrdiff_t kTileColumns = 8192;

// Random heights run from a single row up to this many.
constexpr std::ptrdiff_t kMostRandomRows = 3 * kBlock;

}  // namespace

Tiling TilingFor(std::ptrdiff_t nx, int tileColumns) {
  std::ptrdiff_t width = tileColumns;
  if (tileColumns <= 0) {
    if (nx <= kWidestWholeRow) return {nx, 1};
    // Tiles of equal width, in whole lines.
    const std::ptrdiff_t tiles = (nx + kTileColumns - 1) / kTileColumns;
    width = ((nx + tiles - 1) / tiles + kTileSkew - 1) / kTileSkew * kTileSkew;
  }
  if (width >= nx) return {nx, 1};
  return {width, (nx + width - 1) / width};
}

BandSplit::BandSplit(std::ptrdiff_t rows, int bands, bool random, std::ptrdiff_t *start, double *speed, bool resume)
    : rows_(rows), bands_(bands), random_(random), start_(start), speed_(speed) {
  if (resume && !random) return;
  for (int b = 0; b <= bands; ++b) start_[b] = rows * b / bands;
  std::fill(speed_, speed_ + bands, 0.0);
}

void BandSplit::Adapt(const double *seconds) {
  if (random_) return Shuffle();
  double total = 0.0;
  for (int b = 0; b < bands_; ++b) {
    const double speed = static_cast<double>(End(b) - Begin(b)) / std::max(seconds[b], 1e-9);
    speed_[b] = speed_[b] == 0.0 ? speed : 0.5 * (speed_[b] + speed);
    total += speed_[b];
  }
  double before = 0.0;
  for (int b = 1; b < bands_; ++b) {
    before += speed_[b - 1];
    const auto wanted = static_cast<std::ptrdiff_t>(std::llround(static_cast<double>(rows_) * before / total));
    start_[b] = std::clamp(wanted, start_[b - 1] + 1, rows_ - (bands_ - b));
  }
}

void BandSplit::Shuffle() {
  for (int b = 1; b < bands_; ++b) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    const auto room = static_cast<unsigned long long>(
        std::min<std::ptrdiff_t>(rows_ - (bands_ - b) - start_[b - 1], kMostRandomRows));
    start_[b] = start_[b - 1] + 1 + static_cast<std::ptrdiff_t>((state_ >> 33) % room);
  }
}

}  // namespace cartoon_internal
