// The driver's last step: the cartoon and texture turned into 8-bit samples in parallel, both PNGs encoded
// at the same time, and the files written one after the other, with the bytes io_png_write_f32 writes.
#ifndef TVSPLIT_OUTPUTS_H
#define TVSPLIT_OUTPUTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvsplit {

// Fills count samples of each 8-bit buffer, in parallel: the cartoon rounded as io_png_write_f32 rounds, and
// the texture ((input + 20) - cartoon) * 6.375, clamped to 0..255 and rounded the same way.
void ConvertOutputs(const float *input, const float *cartoon, std::size_t count, unsigned char *cartoon8,
                    unsigned char *texture8);

// The bytes of one PNG file; ok is false when it could not be encoded.
struct EncodedPng {
  bool ok = false;
  std::vector<unsigned char> bytes;
};

struct EncodedPair {
  EncodedPng cartoon, texture;
};

// Encodes two images of nc 8-bit planes each at the same time (one on another thread).
EncodedPair EncodeBoth(const unsigned char *cartoon8, const unsigned char *texture8, std::uint32_t nx,
                       std::uint32_t ny, std::uint8_t nc);

// Writes the bytes to path, "-" meaning standard output; true when all were written and flushed. Nothing is
// written for a PNG that could not be encoded.
bool WritePng(const char *path, const EncodedPng &png);

}  // namespace tvsplit

#endif  // TVSPLIT_OUTPUTS_H
