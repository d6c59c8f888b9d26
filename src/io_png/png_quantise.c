/* io_png_quantise: float samples to the samples the writers store for them, on all threads. */
#include "png_quantise.h"

#include <errno.h>

#include "io_png_output.h"
#include "png_samples.h"
#include "worker_threads.h"

/* Samples that make it worth one more thread: waking one costs more than rounding a few thousand. */
#define IO_PNG_QUANTISE_SAMPLES_PER_THREAD ((size_t)1 << 16)

int io_png_quantise(const float *samples, size_t count, io_png_sample sample, void *out) {
  const io_png_sample_kind *const kind = io_png_kind(sample);
  if (kind == NULL || kind->stored != sample || (count > 0 && (samples == NULL || out == NULL))) {
    errno = EINVAL;
    return -1;
  }
  const int threads = tvsplit_threads_for(count / IO_PNG_QUANTISE_SAMPLES_PER_THREAD + 1);
  const long long n = (long long)count;
  if (kind->bits == 16) {
    uint16_t *const o = out;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (long long i = 0; i < n; i++) o[i] = io_png_quantise16_sample(samples[i]);
  } else {
    unsigned char *const o = out;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (long long i = 0; i < n; i++) o[i] = io_png_quantise_sample(samples[i]);
  }
  return 0;
}
