/* io_png_quantise: float samples to the samples the writers store for them, on all threads. */
#include "png_quantise.h"

#include <errno.h>
#include <omp.h>

#include "io_png_output.h"
#include "png_samples.h"
#include "worker_threads.h"

/* Samples that make it worth one more thread: waking one costs more than rounding a few thousand. */
#define IO_PNG_QUANTISE_SAMPLES_PER_THREAD ((size_t)1 << 16)

/* Where thread t's share of count samples starts, the count split as evenly as it goes among team threads. */
static size_t share_start(size_t count, size_t team, size_t t) {
  return count / team * t + (t < count % team ? t : count % team);
}

/* Samples [from, to) rounded into out. */
static void quantise_range(const float *samples, size_t from, size_t to, unsigned bits, void *out) {
  if (bits == 16) {
    uint16_t *const o = out;
    for (size_t i = from; i < to; i++) o[i] = io_png_quantise16_sample(samples[i]);
  } else {
    unsigned char *const o = out;
    for (size_t i = from; i < to; i++) o[i] = io_png_quantise_sample(samples[i]);
  }
}

int io_png_quantise(const float *samples, size_t count, io_png_sample sample, void *out) {
  const io_png_sample_kind *const kind = io_png_kind(sample);
  if (kind == NULL || kind->stored != sample || (count > 0 && (samples == NULL || out == NULL))) {
    errno = EINVAL;
    return -1;
  }
  const int threads = tvsplit_threads_for(count / IO_PNG_QUANTISE_SAMPLES_PER_THREAD + 1);
  /* Few samples are rounded on this thread without a parallel region: the split rounds blocks of them from
   * inside its own parallel loops, where even a region of one thread would cost a team's setting-up. */
  if (threads == 1) {
    quantise_range(samples, 0, count, kind->bits, out);
    return 0;
  }
#pragma omp parallel num_threads(threads)
  {
    const size_t t = (size_t)omp_get_thread_num(), team = (size_t)omp_get_num_threads();
    quantise_range(samples, share_start(count, team, t), share_start(count, team, t + 1), kind->bits, out);
  }
  return 0;
}
