// The split cut into bands: the pass schedule and the window steps as the cartoon unit runs them, and the
// in-process banded split that drives them as a cluster would, band by band.
#include "split_bands.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cartoon_fused.h"
#include "huge_pages.h"
#include "ordered_sum.h"
#include "pass_schedule.h"
#include "worker_threads.h"

namespace tvsplit {

static_assert(kPassIterations == cartoon_internal::kPassIterations, "a pass of the bands is a pass of the solver");

PassSchedule::PassSchedule(int iterations, std::size_t pixels)
    : rule_(new cartoon_internal::PassSchedule(iterations, pixels)) {}
PassSchedule::~PassSchedule() = default;
PassSchedule::PassSchedule(const PassSchedule &other) : rule_(new cartoon_internal::PassSchedule(*other.rule_)) {}
PassSchedule &PassSchedule::operator=(const PassSchedule &other) {
  *rule_ = *other.rule_;
  return *this;
}

bool PassSchedule::Done() const { return rule_->Done(); }
int PassSchedule::NextIterations() const { return rule_->NextIterations(); }
bool PassSchedule::NextTested() const { return rule_->NextTested(); }
void PassSchedule::Finish(float energySum) { rule_->Finish(energySum); }
int PassSchedule::Iterations() const { return rule_->Iterations(); }

namespace {

// Advances a window with the split's parameters, the solver's own planes taken from workspace.
void Advance(cartoon_internal::SolverWorkspace &workspace, const float *f, float *ubar, float *py, float *px,
             std::size_t nx, std::size_t rows, int iterations, float lambda) {
  cartoon_internal::AdvanceFused(cartoon_internal::SolveOptions{}, workspace, f, ubar, py, px, iterations, kTau, kSigma,
                                 lambda, kTheta, static_cast<std::ptrdiff_t>(nx), static_cast<std::ptrdiff_t>(rows));
}

}  // namespace

void AdvanceWindow(const float *f, float *ubar, float *py, float *px, std::size_t nx, std::size_t rows, int iterations,
                   float lambda) {
  cartoon_internal::SolverWorkspace workspace;
  Advance(workspace, f, ubar, py, px, nx, rows, iterations, lambda);
}

void WindowEnergyTerms(const float *f, const float *ubar, std::size_t nx, std::size_t rows, std::size_t first,
                       std::size_t count, float lambda, float *terms) {
  cartoon_internal::FusedEnergyTerms(f, ubar, static_cast<std::ptrdiff_t>(nx), static_cast<std::ptrdiff_t>(rows),
                                     static_cast<std::ptrdiff_t>(first), static_cast<std::ptrdiff_t>(count), lambda,
                                     terms);
}

float ContinueOrderedSum(float start, const float *terms, std::size_t count) {
  return cartoon_internal::ContinuedSum(start, terms, count);
}

namespace {

// Rows [begin, end) of a plane.
struct Rows {
  std::size_t begin, end;
  std::size_t Count() const { return end - begin; }
};

// Bands of bandRows rows, the last remainder shorter than a halo joined to the band before it.
std::vector<Rows> BandsOf(std::size_t ny, std::size_t bandRows) {
  if (bandRows < static_cast<std::size_t>(kBandHalo))
    throw std::invalid_argument("SplitPlanesBanded: bands must be at least kBandHalo rows high");
  std::vector<Rows> bands;
  for (std::size_t b = 0; b < ny; b += bandRows) bands.push_back({b, std::min(ny, b + bandRows)});
  if (bands.size() > 1 && bands.back().Count() < static_cast<std::size_t>(kBandHalo)) {
    bands[bands.size() - 2].end = ny;
    bands.pop_back();
  }
  return bands;
}

// to[0, n) = from[0, n) on the team, a thread for every 64 Ki floats at most: the windows are copied in and out
// on every pass.
void CopyFloats(const float *from, std::size_t n, float *to) {
  const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for schedule(static) num_threads(tvsplit_threads_for(n >> 16))
  for (std::ptrdiff_t i = 0; i < count; ++i) to[i] = from[i];
}

// A plane swept on every pass, in huge pages.
std::unique_ptr<float[]> NewPlane(std::size_t count) {
  std::unique_ptr<float[]> plane(new float[count]);
  tvsplit_advise_huge_pages(plane.get(), count * sizeof(float));
  return plane;
}

// A band with its halo on each side, clipped to the plane.
Rows WindowOf(Rows band, std::size_t ny) {
  const auto halo = static_cast<std::size_t>(kBandHalo);
  return {band.begin > halo ? band.begin - halo : 0, std::min(ny, band.end + halo)};
}

// The state of one channel (ubar, py, px), swept band after band in each pass: a band's window is copied from
// the state as the pass found it, advanced, and its own rows written back. A band's halo above comes from the
// band before it, already written back by then: its rows as they were are kept aside first.
class BandedChannel {
 public:
  BandedChannel(const float *f, float *ubar, std::size_t nx, std::size_t ny, std::size_t bandRows, float lambda)
      : f_(f), ubar_(ubar), nx_(nx), ny_(ny), lambda_(lambda), bands_(BandsOf(ny, bandRows)) {
    const std::size_t plane = nx * ny;
    py_ = NewPlane(plane);
    px_ = NewPlane(plane);
    std::fill_n(py_.get(), plane, 0.0f);
    std::fill_n(px_.get(), plane, 0.0f);
    CopyFloats(f, plane, ubar);
    std::size_t window = 0, band = 0;
    for (const Rows &b : bands_) {
      window = std::max(window, WindowOf(b, ny).Count());
      band = std::max(band, b.Count());
    }
    for (std::unique_ptr<float[]> &w : window_) w = NewPlane(window * nx);
    for (std::unique_ptr<float[]> &k : kept_) k = NewPlane(static_cast<std::size_t>(kBandHalo) * nx);
    terms_ = NewPlane(band * nx);
  }

  // One pass of `iterations`; returns the running sum of the energy terms over all bands when tested.
  float Pass(int iterations, bool tested) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < bands_.size(); ++k) {
      const Rows band = bands_[k], window = WindowOf(band, ny_);
      const std::size_t above = band.begin - window.begin;
      float *const state[3] = {ubar_, py_.get(), px_.get()};
      for (int p = 0; p < 3; ++p) {
        float *const w = window_[p].get();
        // Above the band: the rows kept aside when the band before was written back.
        CopyFloats(kept_[p].get() + (kBandHalo - above) * nx_, above * nx_, w);
        CopyFloats(state[p] + band.begin * nx_, (window.end - band.begin) * nx_, w + above * nx_);
        // The rows the next band's halo needs, before they are written back.
        if (k + 1 < bands_.size()) CopyFloats(state[p] + (band.end - kBandHalo) * nx_, kBandHalo * nx_, kept_[p].get());
      }
      const float *const f = f_ + window.begin * nx_;
      Advance(workspace_, f, window_[0].get(), window_[1].get(), window_[2].get(), nx_, window.Count(), iterations,
              lambda_);
      if (tested) {
        WindowEnergyTerms(f, window_[0].get(), nx_, window.Count(), above, band.Count(), lambda_, terms_.get());
        sum = ContinueOrderedSum(sum, terms_.get(), band.Count() * nx_);
      }
      for (int p = 0; p < 3; ++p)
        CopyFloats(window_[p].get() + above * nx_, band.Count() * nx_, state[p] + band.begin * nx_);
    }
    return sum;
  }

 private:
  const float *const f_;
  float *const ubar_;
  const std::size_t nx_, ny_;
  const float lambda_;
  const std::vector<Rows> bands_;
  std::unique_ptr<float[]> py_, px_;
  std::unique_ptr<float[]> window_[3], kept_[3];  // ubar, py, px
  std::unique_ptr<float[]> terms_;
  cartoon_internal::SolverWorkspace workspace_;
};

// Processor seconds since start, as SplitPlanes takes them.
float SecondsSince(float start) { return (static_cast<float>(std::clock()) - start) * 1e-6f; }

}  // namespace

SplitReport SplitPlanesBanded(const float *input, std::size_t nx, std::size_t ny, int channels, float lambda,
                              int iterations, std::size_t bandRows, float *cartoon, float *texture) {
  BandsOf(ny, bandRows);  // the band height is checked even for an empty image
  SplitReport report;
  const std::size_t plane = nx * ny;
  if (plane == 0) return report;
  const float start = static_cast<float>(std::clock());
  for (int c = 0; c < channels; ++c) {
    const std::size_t offset = static_cast<std::size_t>(c) * plane;
    BandedChannel channel(input + offset, cartoon + offset, nx, ny, bandRows, lambda);
    PassSchedule schedule(iterations, plane);
    while (!schedule.Done()) schedule.Finish(channel.Pass(schedule.NextIterations(), schedule.NextTested()));
    report.iterations[c] = schedule.Iterations();
  }
  report.solverSeconds = SecondsSince(start);
  if (texture != nullptr) ComputeTexture(input, cartoon, plane * static_cast<std::size_t>(channels), texture);
  return report;
}

}  // namespace tvsplit
