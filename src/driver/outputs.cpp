// The 8-bit samples the float writers store, over all samples in parallel.
#include "outputs.h"

#include <cstddef>

#include "io_png_internal.h"

namespace tvsplit {

void QuantiseSamples(const float *samples, std::size_t count, unsigned char *out) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = io_png_quantise_f32(samples[i]);
}

}  // namespace tvsplit
