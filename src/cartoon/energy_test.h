// When the solver tests the energy and when a test ends the run; one definition for the fused solver and the
// kernel composition it is held to.
#ifndef CARTOON_ENERGY_TEST_H
#define CARTOON_ENERGY_TEST_H

#include <cmath>

namespace cartoon_internal {

// The mean energy is tested after every kEnergyTestPeriod-th iteration.
inline constexpr int kEnergyTestPeriod = 10;

// A test ends the run when the mean energy moved by less than this since the previous test.
inline constexpr double kEnergyTolerance = 0.001;

// The change is taken in single precision, made absolute, and compared in double, strictly below the
// tolerance; a NaN energy never ends a run.
inline bool EnergySettled(float energy, float previousEnergy) {
  return static_cast<double>(std::fabs(energy - previousEnergy)) < kEnergyTolerance;
}

}  // namespace cartoon_internal

#endif  // CARTOON_ENERGY_TEST_H
