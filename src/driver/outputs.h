// The driver's texture step, and the 8-bit samples io_png_write_f32 stores for float samples (which the Python
// explorer shows), both in parallel.
#ifndef TVSPLIT_OUTPUTS_H
#define TVSPLIT_OUTPUTS_H

#include <cstddef>
#include <cstdint>

namespace tvsplit {

// texture = ((input + 20) - cartoon) * 6.375, clamped to 0..255, for count samples, in parallel.
void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture);

// The 8-bit samples io_png_write_f32 would store for count float samples, in parallel.
void QuantiseSamples(const float *samples, std::size_t count, unsigned char *out);

}  // namespace tvsplit

#endif  // TVSPLIT_OUTPUTS_H
