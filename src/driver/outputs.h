// The 8-bit samples io_png_write_f32 stores for float samples (which the Python explorer shows), in parallel.
#ifndef TVSPLIT_OUTPUTS_H
#define TVSPLIT_OUTPUTS_H

#include <cstddef>

namespace tvsplit {

// The 8-bit samples io_png_write_f32 would store for count float samples, in parallel.
void QuantiseSamples(const float *samples, std::size_t count, unsigned char *out);

}  // namespace tvsplit

#endif  // TVSPLIT_OUTPUTS_H
