// The split: one solver run per processed channel, straight into the caller's cartoon, then the texture.
#include "split.h"

#include <cstddef>
#include <ctime>

#include "cartoon.h"
#include "worker_threads.h"

namespace tvsplit {

int ProcessedChannels(std::size_t channels) { return channels <= 2 ? 1 : 3; }

void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture) {
  const auto n = static_cast<std::ptrdiff_t>(count);
  // A thread for every 64 Ki samples at most: fewer samples are not worth waking one.
#pragma omp parallel for schedule(static) num_threads(tvsplit_threads_for(count >> 16))
  for (std::ptrdiff_t i = 0; i < n; ++i) texture[i] = TextureSample(input[i], cartoon[i]);
}

SplitReport SplitPlanes(const float *input, std::size_t nx, std::size_t ny, int channels, float lambda, int iterations,
                        float *cartoon, float *texture, const SplitProgress *progress) {
  SplitReport report;
  const std::size_t plane = nx * ny;
  // clock() is the processor time of every thread; its ticks are microseconds, the span is taken in floats.
  const float start = static_cast<float>(std::clock());
  Chambolle_TV_L1_IntoPlanes(input, cartoon, channels, iterations, kTau, kSigma, lambda, kTheta, static_cast<int>(nx),
                             static_cast<int>(ny), report.iterations, progress != nullptr ? progress->report : nullptr,
                             progress != nullptr ? progress->user : nullptr);
  const float end = static_cast<float>(std::clock());
  report.solverSeconds = (end - start) * 1e-6f;
  if (texture != nullptr) ComputeTexture(input, cartoon, plane * static_cast<std::size_t>(channels), texture);
  return report;
}

}  // namespace tvsplit
