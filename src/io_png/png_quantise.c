/* io_png_quantise and io_png_quantise_16: float samples to the samples the float writers store, on all threads. */
#include "png_quantise.h"
#include "io_png_output.h"
#include "worker_threads.h"

/* Samples that make it worth one more thread: waking one costs more than rounding a few thousand. */
#define IO_PNG_QUANTISE_SAMPLES_PER_THREAD ((size_t)1 << 16)

void io_png_quantise(const float *samples, size_t count, unsigned char *out) {
  const int threads = tvsplit_threads_for(count / IO_PNG_QUANTISE_SAMPLES_PER_THREAD + 1);
  const long long n = (long long)count;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long i = 0; i < n; i++) out[i] = io_png_quantise_sample(samples[i]);
}

void io_png_quantise_16(const float *samples, size_t count, uint16_t *out) {
  const int threads = tvsplit_threads_for(count / IO_PNG_QUANTISE_SAMPLES_PER_THREAD + 1);
  const long long n = (long long)count;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long i = 0; i < n; i++) out[i] = io_png_quantise16_sample(samples[i]);
}
