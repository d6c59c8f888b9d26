// Conversion, concurrent encoding and ordered writing of the driver's two PNGs.
#include "outputs.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "io_png_internal.h"

namespace tvsplit {
namespace {

// texture = ((input + 20) - cartoon) * 6.375, clamped to 0..255: differences -20..20 span the 8-bit range.
float TextureSample(float input, float cartoon) {
  float v = ((input + 20.0f) - cartoon) * 6.375f;
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return v;
}

// Appends the encoder's bytes; a lack of memory abandons the encoding instead of throwing through libpng.
int AppendBytes(void *user, const unsigned char *bytes, std::size_t size) {
  try {
    auto *out = static_cast<std::vector<unsigned char> *>(user);
    out->insert(out->end(), bytes, bytes + size);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

EncodedPng Encode(const unsigned char *samples, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc) {
  EncodedPng png;
  png.ok = io_png_encode_u8(samples, nx, ny, nc, AppendBytes, &png.bytes) == 0;
  if (!png.ok) png.bytes = {};
  return png;
}

}  // namespace

void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) texture[i] = TextureSample(input[i], cartoon[i]);
}

void QuantiseSamples(const float *samples, std::size_t count, unsigned char *out) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = io_png_quantise_f32(samples[i]);
}

EncodedPair EncodeBoth(const unsigned char *cartoon8, const unsigned char *texture8, std::uint32_t nx, std::uint32_t ny,
                       std::uint8_t nc) {
  EncodedPair pair;
  try {
    std::thread texture([&] { pair.texture = Encode(texture8, nx, ny, nc); });
    pair.cartoon = Encode(cartoon8, nx, ny, nc);
    texture.join();
  } catch (const std::system_error &) {
    // No second thread to be had: one after the other.
    pair.cartoon = Encode(cartoon8, nx, ny, nc);
    pair.texture = Encode(texture8, nx, ny, nc);
  }
  return pair;
}

bool WritePng(const char *path, const EncodedPng &png) {
  if (!png.ok) return false;
  const std::size_t size = png.bytes.size();
  if (std::strcmp(path, "-") == 0) {
    // Standard output is flushed, never closed.
    const bool written = std::fwrite(png.bytes.data(), 1, size, stdout) == size;
    return std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  }
  FILE *const fp = std::fopen(path, "wb");
  if (fp == nullptr) return false;
  const bool written = std::fwrite(png.bytes.data(), 1, size, fp) == size;
  // Buffered bytes reach the file only now: a full disk shows up here.
  return std::fclose(fp) == 0 && written;
}

}  // namespace tvsplit
