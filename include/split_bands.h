// The split of one channel cut into bands of rows, each advanced on its own: the pieces from which a split too
// large for one machine is run band by band, with the same bits as SplitPlanes.
//
// One iteration at row y reads the rows y-1..y+1 only, so a window of rows advanced as if it were a whole plane
// loses one valid row per iteration at each of its edges that is not an edge of the image. A band [b, e) with
// kBandHalo rows more on either side (clipped to the image), advanced by one pass (at most kPassIterations
// iterations), has its rows [b, e) and row e exactly as the whole plane's solve has them. The energy test's sum,
// taken band after band, each band continuing the running sum of the bands before it, has the whole plane's bits.
// Planes are float samples on the 0..255 scale in row order, rows * nx of them.
#ifndef TVSPLIT_SPLIT_BANDS_H
#define TVSPLIT_SPLIT_BANDS_H

#include <cstddef>
#include <memory>

#include "split.h"

namespace cartoon_internal {
class PassSchedule;
}

namespace tvsplit {

constexpr int kPassIterations = 10;             // most iterations in one pass
constexpr int kBandHalo = kPassIterations + 1;  // rows of halo a band needs on each side

// The passes and energy tests of one channel's solve, as the whole-plane solver runs them: passes of
// min(10 - done % 10, iterations - done) iterations, the energy tested only when iterations > 20, at a pass end
// that is a multiple of 10 and before the last iteration; iterations <= 0 runs no pass.
class PassSchedule {
 public:
  PassSchedule(int iterations, std::size_t pixels);
  ~PassSchedule();
  PassSchedule(const PassSchedule &other);
  PassSchedule &operator=(const PassSchedule &other);

  bool Done() const;           // no pass left (the run ended or stopped)
  int NextIterations() const;  // iterations of the next pass (1..10)
  bool NextTested() const;     // whether the energy is tested after it
  // Records the pass; energySum is the ordered sum of all the plane's terms when it was tested (ignored
  // otherwise). After it the schedule may be Done (the test stopped the run).
  void Finish(float energySum);
  int Iterations() const;  // iterations run so far (what SplitReport reports when Done)

 private:
  std::unique_ptr<cartoon_internal::PassSchedule> rule_;
};

// Advances a window of `rows` rows of nx samples (f, ubar, py, px: rows*nx floats each, C order) by `iterations`
// iterations (none when <= 0), the window treated as a whole plane; on the OpenMP team (same bits for every
// thread count). A channel's solve starts from ubar = f and py = px = 0.
void AdvanceWindow(const float *f, float *ubar, float *py, float *px, std::size_t nx, std::size_t rows, int iterations,
                   float lambda);

// The energy terms of window rows [first, first + count): a row with a row below it in the window uses it, the
// window's last row is taken as the image's last (gy = 0). terms: count*nx floats.
void WindowEnergyTerms(const float *f, const float *ubar, std::size_t nx, std::size_t rows, std::size_t first,
                       std::size_t count, float lambda, float *terms);

// ((start + t0) + t1) + ... in single precision, with the bits of that loop, fast (counted in parallel, as the
// solver's energy sum is, from a known start).
float ContinueOrderedSum(float start, const float *terms, std::size_t count);

// SplitPlanes computed band by band in this process: bands of bandRows rows (>= kBandHalo, else
// std::invalid_argument), a last remainder shorter than kBandHalo joining the band before it, one band when the
// image is no taller than bandRows: the same bits, iterations and texture as SplitPlanes. For tests, and the
// reference the Dask split keeps.
SplitReport SplitPlanesBanded(const float *input, std::size_t nx, std::size_t ny, int channels, float lambda,
                              int iterations, std::size_t bandRows, float *cartoon, float *texture);

}  // namespace tvsplit

#endif  // TVSPLIT_SPLIT_BANDS_H
