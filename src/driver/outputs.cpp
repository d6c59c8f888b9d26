// The texture formula, and the 8-bit samples the float writers store, each over all samples in parallel.
#include "outputs.h"

#include <cstddef>

#include "io_png_output.h"

namespace tvsplit {
namespace {

// texture = ((input + 20) - cartoon) * 6.375, clamped to 0..255: differences -20..20 span the 8-bit range.
float TextureSample(float input, float cartoon) {
  float v = ((input + 20.0f) - cartoon) * 6.375f;
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return v;
}

}  // namespace

void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) texture[i] = TextureSample(input[i], cartoon[i]);
}

void QuantiseSamples(const float *samples, std::size_t count, unsigned char *out) {
  io_png_quantise(samples, count, out);
}

}  // namespace tvsplit
