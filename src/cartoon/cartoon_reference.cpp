// The kernel composition: nine planes, one kernel call after the other, the copies and the energy sum on
// the calling thread.
#include "cartoon_reference.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "cartoon.h"
#include "energy_test.h"

namespace cartoon_internal {
namespace {

// Mean over the plane of |grad u| + lambda*|u - f|, summed in index order in single precision.
float MeanEnergy(const float *u, const float *f, const float *gradY, const float *gradX, std::size_t count,
                 float lambda, float reciprocal) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < count; ++k) {
    const float term = std::sqrt(gradX[k] * gradX[k] + gradY[k] * gradY[k]) + lambda * std::fabs(u[k] - f[k]);
    sum += term;
  }
  return sum * reciprocal;
}

}  // namespace

float *Chambolle_TV_L1_reference(const float *f, int iterations, float tau, float sigma, float lambda, float theta,
                                 int nx, int ny, bool energyTest) {
  const std::size_t count = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  std::unique_ptr<float[]> ubarOwner(new float[count]);
  std::unique_ptr<float[]> uPrevOwner(new float[count]);
  std::unique_ptr<float[]> pyOwner(new float[count]());
  std::unique_ptr<float[]> pxOwner(new float[count]());
  std::unique_ptr<float[]> qyOwner(new float[count]);
  std::unique_ptr<float[]> qxOwner(new float[count]);
  std::unique_ptr<float[]> divPOwner(new float[count]);
  std::unique_ptr<float[]> gradYOwner(new float[count]);
  std::unique_ptr<float[]> gradXOwner(new float[count]);
  float *const ubar = ubarOwner.get();
  float *const uPrev = uPrevOwner.get();
  float *const py = pyOwner.get();
  float *const px = pxOwner.get();
  float *const qy = qyOwner.get();
  float *const qx = qxOwner.get();
  float *const uTilde = qy;  // qy is no longer needed once the dual field is projected
  float *const divP = divPOwner.get();
  float *const gradY = gradYOwner.get();
  float *const gradX = gradXOwner.get();

  for (std::size_t k = 0; k < count; ++k) ubar[k] = f[k];
  float previousEnergy = std::numeric_limits<float>::infinity();
  const float reciprocal = 1.0f / static_cast<float>(count);
  const float weight = 1.0f + theta;

  for (int i = 1; i <= iterations; ++i) {
    for (std::size_t k = 0; k < count; ++k) uPrev[k] = ubar[k];
    // p = proj(p + sigma * grad(ubar))
    ComputeImageGradient(ubar, gradY, gradX, nx, ny);
    imageAddition(qy, py, gradY, 1.0f, sigma, nx, ny);
    imageAddition(qx, px, gradX, 1.0f, sigma, nx, ny);
    ProximalF_star(qy, qx, py, px, nx, ny);
    // u = prox_G(ubar + tau * div(p)), then ubar = (1 + theta) * u - theta * uPrev
    ComputeDivergence(divP, py, px, nx, ny);
    imageAddition(uTilde, ubar, divP, 1.0f, tau, nx, ny);
    ProximalG(ubar, uTilde, f, lambda, tau, nx, ny);
    imageAddition(ubar, ubar, uPrev, weight, -theta, nx, ny);

    if (energyTest && i % kEnergyTestPeriod == 0) {
      ComputeImageGradient(ubar, gradY, gradX, nx, ny);
      const float energy = MeanEnergy(ubar, f, gradY, gradX, count, lambda, reciprocal);
      if (EnergySettled(energy, previousEnergy)) break;
      previousEnergy = energy;
    }
  }
  return ubarOwner.release();
}

}  // namespace cartoon_internal
