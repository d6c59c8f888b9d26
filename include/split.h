// The split of an image into a cartoon and a texture, as tvsplit makes it: the solver's parameters, which
// channels are processed, the texture formula, and the split of a planar image. The tool and the Python
// package both split through here.
//
// Images are planar buffers of float samples on the 0..255 scale: channel after channel, each row after row,
// sample (x, y, c) at c*nx*ny + y*nx + x.
#ifndef TVSPLIT_SPLIT_H
#define TVSPLIT_SPLIT_H

#include <cstddef>
#include <cstdint>

#include "io_png.h"

namespace tvsplit {

// The solver's parameters: at most kIterations primal-dual iterations (unless the caller says otherwise), steps
// tau = sigma = 0.35 and over-relaxation theta = 1.
constexpr int kIterations = 1000;
constexpr float kTau = 0.35f;
constexpr float kSigma = 0.35f;
constexpr float kTheta = 1.0f;

// The most processed channels an image has.
constexpr int kMaxProcessedChannels = 3;

// Grey and grey+alpha images (1 or 2 channels) have one processed channel, colour images (3 or 4) three: alpha
// is never processed.
int ProcessedChannels(std::size_t channels);

// ((input + 20) - cartoon) * 6.375, each operation rounded to float, clamped to 0..255: differences from -20 to
// +20 span the 8-bit range, and 127.5 means "no texture".
inline float TextureSample(float input, float cartoon) {
  float v = ((input + 20.0f) - cartoon) * 6.375f;
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return v;
}

// texture[i] = TextureSample(input[i], cartoon[i]) for count samples, on the OpenMP threads; texture may be input.
void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture);

// How a split went.
struct SplitReport {
  int iterations[kMaxProcessedChannels] = {};  // the iterations each processed channel ran
  float solverSeconds = 0.0f;                  // processor seconds of the solves, all threads summed
};

// Told how a split advances, on the thread that called SplitPlanes: the channel being solved (from 0) and the
// iterations it has run, at the channel's start and then after every few iterations.
struct SplitProgress {
  void (*report)(void *user, int channel, int iterations);
  void *user;
};

// Splits the first `channels` planes (1 or 3) of input, nx by ny: plane c of cartoon is the TV-L1 cartoon of
// plane c of input with weight lambda, at most `iterations` iterations; then texture, when not null, gets the
// texture of every processed sample. cartoon and texture are the caller's buffers of channels*nx*ny floats; the
// input is only read. nx*ny must fit the solver's int. The result is the same for every thread count. progress,
// when not null, is told how the split advances. Throws std::bad_alloc when the solver's planes cannot be had.
SplitReport SplitPlanes(const float *input, std::size_t nx, std::size_t ny, int channels, float lambda, int iterations,
                        float *cartoon, float *texture, const SplitProgress *progress = nullptr);

// The float value on the 0..255 scale of a stored sample: v itself for 8-bit samples, v / 257 (one float division)
// for 16-bit ones; what io_png's float readers give for the same file.
inline float StoredSampleValue(unsigned char v) { return static_cast<float>(v); }
inline float StoredSampleValue(std::uint16_t v) { return static_cast<float>(v) / 257.0f; }

// SplitPlanes for an image held as the samples a PNG stores, planar as above, of kind `sample`: IO_PNG_U8
// (unsigned char) or IO_PNG_U16 (uint16_t), read as StoredSampleValue says. cartoon and texture (when not null),
// channels*nx*ny samples of the caller's of the same kind, receive what io_png's writers store for the float
// cartoon and texture of SplitPlanes: io_png_quantise of them to that kind. Only the channel being solved is held
// as floats, with the solver's own planes: about 12 bytes a pixel besides the caller's samples for 8-bit ones (the
// solver reads them as they are), 16 for 16-bit ones. One of the outputs
// may be the input itself: a channel's samples are replaced only once they have been read. Another kind throws
// std::invalid_argument; otherwise as SplitPlanes.
SplitReport SplitStored(const void *input, io_png_sample sample, std::size_t nx, std::size_t ny, int channels,
                        float lambda, int iterations, void *cartoon, void *texture,
                        const SplitProgress *progress = nullptr);

}  // namespace tvsplit

#endif  // TVSPLIT_SPLIT_H
