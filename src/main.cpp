// tvsplit: splits a PNG image into a TV-L1 cartoon and a texture.
#include <omp.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "cartoon.h"
#include "io_png.h"

namespace {

constexpr int kIterations = 1000;
constexpr float kTau = 0.35f;
constexpr float kSigma = 0.35f;
constexpr float kTheta = 1.0f;

struct FreeDeleter {
  void operator()(float *p) const { std::free(p); }
};
using MallocPlanes = std::unique_ptr<float, FreeDeleter>;
using Planes = std::unique_ptr<float[]>;

bool IsStdStream(const char *path) { return std::strcmp(path, "-") == 0; }

// Grey and grey+alpha images have one processed channel, colour images three; alpha is never processed.
int ProcessedChannels(std::size_t nc) { return nc <= 2 ? 1 : 3; }

// texture = ((input + 20) - cartoon) * 6.375, clamped to 0..255: differences -20..20 span the 8-bit range.
Planes ComputeTexture(const float *input, const float *cartoon, std::size_t count) {
  Planes texture(new float[count]);
  for (std::size_t i = 0; i < count; ++i) {
    float v = ((input[i] + 20.0f) - cartoon[i]) * 6.375f;
    if (v < 0.0f) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    texture[i] = v;
  }
  return texture;
}

// Runs the solver on the first k planes of the input; returns the k-plane cartoon and the processor seconds.
Planes ComputeCartoon(const float *input, std::size_t nx, std::size_t ny, int k, float lambda, float *seconds) {
  const std::size_t plane = nx * ny;
  Planes cartoon(k == 1 ? nullptr : new float[plane * 3]);
  const float start = static_cast<float>(std::clock());
  for (int c = 0; c < k; ++c) {
    Planes result(Chambolle_TV_L1(input + c * plane, kIterations, kTau, kSigma, lambda, kTheta,
                                  static_cast<int>(nx), static_cast<int>(ny)));
    if (k == 1) {
      cartoon = std::move(result);
    } else {
      std::memcpy(cartoon.get() + c * plane, result.get(), plane * sizeof(float));
    }
  }
  const float end = static_cast<float>(std::clock());
  // clock() ticks are microseconds; the span is taken in single precision.
  *seconds = (end - start) * 1e-6f;
  return cartoon;
}

int Run(const char *const *argv) {
  const char *const inputPath = argv[1];
  const char *const cartoonPath = argv[3];
  const char *const texturePath = argv[4];
  // With "-" as an output, standard output carries PNG bytes only, so every message goes to standard error.
  FILE *const messages = IsStdStream(cartoonPath) || IsStdStream(texturePath) ? stderr : stdout;

  omp_set_num_threads(omp_get_num_procs());

  std::size_t nx = 0, ny = 0, nc = 0;
  MallocPlanes input(io_png_read_f32(inputPath, &nx, &ny, &nc));
  if (!input) {
    std::fprintf(messages, "error :: %s not found  or not a correct png image \n", inputPath);
    return 1;
  }
  const int k = ProcessedChannels(nc);
  const float lambda = static_cast<float>(std::atof(argv[2]));

  Planes cartoon, texture;
  try {
    float seconds = 0.0f;
    cartoon = ComputeCartoon(input.get(), nx, ny, k, lambda, &seconds);
    std::fprintf(messages, "time : %g s   lambda =  %g\n", static_cast<double>(seconds),
                 static_cast<double>(lambda));
    std::fflush(messages);
    texture = ComputeTexture(input.get(), cartoon.get(), nx * ny * k);
  } catch (const std::bad_alloc &) {
    std::fprintf(messages, "error :: not enough memory for %s\n", inputPath);
    return 1;
  }

  const auto width = static_cast<std::uint32_t>(nx);
  const auto height = static_cast<std::uint32_t>(ny);
  const auto channels = static_cast<std::uint8_t>(k);
  bool failed = false;
  // Both writes are attempted; a failure of either is reported in the exit status.
  if (io_png_write_f32(cartoonPath, cartoon.get(), width, height, channels) != 0) {
    std::fprintf(messages, "... failed to save png image %s", cartoonPath);
    failed = true;
  }
  if (io_png_write_f32(texturePath, texture.get(), width, height, channels) != 0) {
    std::fprintf(messages, "... failed to save png image %s", texturePath);
    failed = true;
  }
  std::fflush(messages);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader of standard output that goes away makes that write fail and be reported like any other, instead
  // of ending the process before the other output is written.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 5) {
    std::puts("usage: tvsplit image lambda cartoon texture ");
    return 1;
  }
  return Run(argv);
}
