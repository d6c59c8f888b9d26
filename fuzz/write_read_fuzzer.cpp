// Fuzz target for write-then-read round trips: a planar buffer of random size, channel count and samples is
// written with io_png_write_u8 or io_png_write_f32 and read back with io_png_read_u8.
//
// Input: byte 0 picks the writer (bit 0: float) and nc (byte / 2 % 6, so 0 and 5 are refused); bytes 1 and 2
// give nx and ny (1..64); the rest are the samples, repeated as needed (floats from 4 bytes each, any bits).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_file.h"
#include "io_png.h"

namespace {

// The byte a float sample must become: nearest whole number with halves up, clamped to 0..255, NaN to 0.
unsigned char Rounded(float v) {
  if (std::isnan(v) || v < 0.0f) return 0;
  if (v >= 254.5f) return 255;
  return static_cast<unsigned char>(std::floor(static_cast<double>(v) + 0.5));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const FuzzFile file;
  if (size < 3) return 0;
  const bool as_float = data[0] & 1;
  const uint8_t nc = static_cast<uint8_t>(data[0] / 2 % 6);
  const uint32_t nx = 1 + data[1] % 64, ny = 1 + data[2] % 64;
  const uint8_t *const bytes = data + 3;
  const size_t nbytes = size - 3;
  const size_t count = size_t(nx) * ny * nc;

  std::vector<unsigned char> expected(count);
  int status;
  if (as_float) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; i++) {
      uint8_t raw[4] = {0, 0, 0, 0};
      for (size_t b = 0; b < 4 && nbytes > 0; b++) raw[b] = bytes[(i * 4 + b) % nbytes];
      std::memcpy(&samples[i], raw, 4);
      expected[i] = Rounded(samples[i]);
    }
    status = io_png_write_f32(file.path(), samples.data(), nx, ny, nc);
  } else {
    for (size_t i = 0; i < count; i++) expected[i] = nbytes > 0 ? bytes[i % nbytes] : 0;
    status = io_png_write_u8(file.path(), expected.data(), nx, ny, nc);
  }
  if (nc < 1 || nc > 4) {
    FUZZ_CHECK(status == -1);
    return 0;
  }
  FUZZ_CHECK(status == 0);

  size_t rx = 0, ry = 0, rc = 0;
  unsigned char *const back = io_png_read_u8(file.path(), &rx, &ry, &rc);
  FUZZ_CHECK(back != nullptr);
  FUZZ_CHECK(rx == nx && ry == ny && rc == nc);
  FUZZ_CHECK(std::memcmp(back, expected.data(), count) == 0);
  std::free(back);
  return 0;
}
