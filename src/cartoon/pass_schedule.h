// The passes of one plane's solve and the energy tests between them: the one rule the fused solver runs by and
// that a solve cut into bands (split_bands.h) follows, so that both stop at the same iteration.
#ifndef CARTOON_PASS_SCHEDULE_H
#define CARTOON_PASS_SCHEDULE_H

#include <algorithm>
#include <cstddef>
#include <limits>

#include "energy_test.h"

namespace cartoon_internal {

// Iterations per pass at most: a pass ends on every energy test's iteration.
inline constexpr int kPassIterations = kEnergyTestPeriod;

// Passes of min(10 - done % 10, iterations - done) iterations. The energy is tested only at a pass end that is a
// multiple of 10 and before the last iteration (only such a test can change the result), and only when the
// first test that can end a run (at 20) comes before it. iterations <= 0 runs no pass.
class PassSchedule {
 public:
  PassSchedule(int iterations, std::size_t pixels)
      : iterations_(std::max(iterations, 0)),
        tested_(iterations > 2 * kEnergyTestPeriod),
        reciprocal_(1.0f / static_cast<float>(pixels)) {}

  // The same passes with no energy test: a state advanced by a number of iterations.
  static PassSchedule Untested(int iterations) {
    PassSchedule schedule(iterations, 1);
    schedule.tested_ = false;
    return schedule;
  }

  // Whether any pass may be tested.
  bool TestsEnergy() const { return tested_; }
  bool Done() const { return stopped_ || done_ >= iterations_; }
  int NextIterations() const { return PassAfter(done_); }
  // The iterations of the pass after the next, should the next not end the run (0: it ends the run anyway).
  int IterationsAfterNext() const { return PassAfter(done_ + NextIterations()); }
  bool NextTested() const {
    const int end = done_ + NextIterations();
    return tested_ && end % kEnergyTestPeriod == 0 && end < iterations_;
  }

  // Records the pass; energySum, the plane's terms summed in index order, is read only after a tested pass:
  // the run stops when the mean energy has settled.
  void Finish(float energySum) {
    const bool tested = NextTested();
    done_ += NextIterations();
    if (!tested) return;
    const float energy = energySum * reciprocal_;
    if (EnergySettled(energy, previousEnergy_)) {
      stopped_ = true;
      return;
    }
    previousEnergy_ = energy;
  }

  int Iterations() const { return done_; }

 private:
  // The iterations of the pass that starts after `done` of them: up to the next multiple of kPassIterations.
  int PassAfter(int done) const { return std::min(kPassIterations - done % kPassIterations, iterations_ - done); }
  int iterations_;
  bool tested_;
  float reciprocal_;
  int done_ = 0;
  bool stopped_ = false;
  float previousEnergy_ = std::numeric_limits<float>::infinity();
};

}  // namespace cartoon_internal

#endif  // CARTOON_PASS_SCHEDULE_H
