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
#include "ordered_sum.h"
#include "pass_schedule.h"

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
    py_.assign(plane, 0.0f);
    px_.assign(plane, 0.0f);
    std::copy(f, f + plane, ubar);
    std::size_t window = 0, band = 0;
    for (const Rows &b : bands_) {
      window = std::max(window, WindowOf(b, ny).Count());
      band = std::max(band, b.Count());
    }
    for (std::vector<float> &w : window_) w.resize(window * nx);
    for (std::vector<float> &k : kept_) k.resize(static_cast<std::size_t>(kBandHalo) * nx);
    terms_.resize(band * nx);
  }

  // One pass of `iterations`; returns the running sum of the energy terms over all bands when tested.
  float Pass(int iterations, bool tested) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < bands_.size(); ++k) {
      const Rows band = bands_[k], window = WindowOf(band, ny_);
      float *const state[3] = {ubar_, py_.data(), px_.data()};
      for (int p = 0; p < 3; ++p) {
        float *const w = window_[p].data();
        // Above the band: the rows kept aside when the band before was written back.
        const std::size_t above = band.begin - window.begin;
        std::copy_n(kept_[p].data() + (kBandHalo - above) * nx_, above * nx_, w);
        std::copy(state[p] + band.begin * nx_, state[p] + window.end * nx_, w + above * nx_);
        // The rows the next band's halo needs, before they are written back.
        if (k + 1 < bands_.size())
          std::copy(state[p] + (band.end - kBandHalo) * nx_, state[p] + band.end * nx_, kept_[p].data());
      }
      const float *const f = f_ + window.begin * nx_;
      Advance(workspace_, f, window_[0].data(), window_[1].data(), window_[2].data(), nx_, window.Count(), iterations,
              lambda_);
      const std::size_t own = band.begin - window.begin;
      if (tested) {
        WindowEnergyTerms(f, window_[0].data(), nx_, window.Count(), own, band.Count(), lambda_, terms_.data());
        sum = ContinueOrderedSum(sum, terms_.data(), band.Count() * nx_);
      }
      for (int p = 0; p < 3; ++p)
        std::copy_n(window_[p].data() + own * nx_, band.Count() * nx_, state[p] + band.begin * nx_);
    }
    return sum;
  }

 private:
  const float *const f_;
  float *const ubar_;
  const std::size_t nx_, ny_;
  const float lambda_;
  const std::vector<Rows> bands_;
  std::vector<float> py_, px_;
  std::vector<float> window_[3], kept_[3];  // ubar, py, px
  std::vector<float> terms_;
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
