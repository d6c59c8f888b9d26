// The driver's last step: the texture computed and both images turned into 8-bit samples in parallel, both
// PNGs encoded at the same time, and the files written one after the other, with the bytes that
// io_png_write_f32 writes.
#ifndef TVSPLIT_OUTPUTS_H
#define TVSPLIT_OUTPUTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvsplit {

// texture = ((input + 20) - cartoon) * 6.375, clamped to 0..255, for count samples, in parallel.
void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture);

// The 8-bit samples io_png_write_f32 would store for count float samples, in parallel.
void QuantiseSamples(const float *samples, std::size_t count, unsigned char *out);

// The bytes of one PNG file; ok is false when it could not be encoded.
struct EncodedPng {
  bool ok = false;
  std::vector<unsigned char> bytes;
};

struct EncodedPair {
  EncodedPng cartoon, texture;
};

// Encodes two images of nc 8-bit planes each at the same time (one on another thread).
EncodedPair EncodeBoth(const unsigned char *cartoon8, const unsigned char *texture8, std::uint32_t nx, std::uint32_t ny,
                       std::uint8_t nc);

// Writes the bytes to path, "-" meaning standard output; true when all were written and flushed. Nothing is
// written for a PNG that could not be encoded.
bool WritePng(const char *path, const EncodedPng &png);

}  // namespace tvsplit

#endif  // TVSPLIT_OUTPUTS_H
