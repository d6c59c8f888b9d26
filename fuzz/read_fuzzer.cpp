// Fuzz target for one io_png reader, chosen at build time with TVSPLIT_FUZZ_READER (e.g. "read_u8_rgb").
// Any input must give null or a buffer that agrees with io_png_read_u8 on the same file, the general reader
// that the others are checked against; io_png_read_u8 itself must give sizes and a buffer that can be read
// in full.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "io_png.h"
#include "io_png_readers.h"

namespace {

using io_png_readers::kReaders;
using io_png_readers::Layout;
using io_png_readers::Reader;

const Reader &Chosen() {
  for (const Reader &r : kReaders)
    if (std::strcmp(r.name, TVSPLIT_FUZZ_READER) == 0) return r;
  std::abort();
}

// Sample i of what the chosen reader must return, from the planes of io_png_read_u8 (nc of them, n samples
// each). Grey from colour uses the BT.709 weights: 15-bit fixed point truncated, or double rounded to float.
double ExpectedSample(const Reader &r, const unsigned char *planes, size_t n, size_t nc, size_t i) {
  if (r.layout == Layout::kGeneral) return planes[i];
  const bool colour = nc >= 3;
  if (r.layout == Layout::kRgb) return colour ? planes[i] : planes[i % n];
  if (!colour) return planes[i];
  const unsigned red = planes[i], green = planes[n + i], blue = planes[2 * n + i];
  if (!r.f32) return (6969u * red + 23434u * green + 2365u * blue) >> 15;
  return static_cast<float>((red * 0.212671 + green * 0.71516) + blue * 0.072169);
}

size_t PlanesOf(const Reader &r, size_t nc) {
  if (r.layout == Layout::kGeneral) return nc;
  return r.layout == Layout::kRgb ? 3 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const FuzzFile file;
  static const Reader &reader = Chosen();
  file.Fill(data, size);

  size_t nx = 0, ny = 0, nc = 0;
  unsigned char *const planes = io_png_read_u8(file.path(), &nx, &ny, &nc);
  if (planes != nullptr) {
    FUZZ_CHECK(nx >= 1 && ny >= 1 && nc >= 1 && nc <= 4);
    // Every sample must be there to be read: the sanitizers watch the bounds of this pass.
    size_t sum = 0;
    for (size_t i = 0; i < nx * ny * nc; i++) sum += planes[i];
    FUZZ_CHECK(sum <= size_t(255) * nx * ny * nc);
  }
  if (reader.layout != Layout::kGeneral || reader.f32) {
    size_t rx = 0, ry = 0, rc = nc;
    void *const got = reader.read(file.path(), &rx, &ry, &rc);
    FUZZ_CHECK((got == nullptr) == (planes == nullptr));
    if (got != nullptr) {
      FUZZ_CHECK(rx == nx && ry == ny);
      if (reader.layout == Layout::kGeneral) FUZZ_CHECK(rc == nc);
      const size_t n = nx * ny, count = n * PlanesOf(reader, nc);
      for (size_t i = 0; i < count; i++) {
        const double want = ExpectedSample(reader, planes, n, nc, i);
        if (reader.f32) {
          FUZZ_CHECK(static_cast<const float *>(got)[i] == static_cast<float>(want));
        } else {
          FUZZ_CHECK(static_cast<const unsigned char *>(got)[i] == want);
        }
      }
    }
    std::free(got);
  }
  std::free(planes);
  return 0;
}
