// The split: one solver run per processed channel, then the texture; from float planes into float planes, or
// from stored samples into stored samples with one channel held as floats at a time.
#include "split.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "cartoon.h"
#include "huge_pages.h"
#include "io_png_output.h"
#include "worker_threads.h"

namespace tvsplit {

int ProcessedChannels(std::size_t channels) { return channels <= 2 ? 1 : 3; }

namespace {

// A thread for every 64 Ki samples at most: fewer samples are not worth waking one.
int ThreadsFor(std::size_t count) { return tvsplit_threads_for(count >> 16); }

// Processor seconds since start, a clock() reading: the time of every thread; its ticks are microseconds, the
// span is taken in floats.
float SecondsSince(float start) { return (static_cast<float>(std::clock()) - start) * 1e-6f; }

}  // namespace

void ComputeTexture(const float *input, const float *cartoon, std::size_t count, float *texture) {
  const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static) num_threads(ThreadsFor(count))
  for (std::ptrdiff_t i = 0; i < n; ++i) texture[i] = TextureSample(input[i], cartoon[i]);
}

SplitReport SplitPlanes(const float *input, std::size_t nx, std::size_t ny, int channels, float lambda, int iterations,
                        float *cartoon, float *texture, const SplitProgress *progress) {
  SplitReport report;
  const std::size_t plane = nx * ny;
  const float start = static_cast<float>(std::clock());
  Chambolle_TV_L1_IntoPlanes(input, cartoon, channels, iterations, kTau, kSigma, lambda, kTheta, static_cast<int>(nx),
                             static_cast<int>(ny), report.iterations, progress != nullptr ? progress->report : nullptr,
                             progress != nullptr ? progress->user : nullptr);
  report.solverSeconds = SecondsSince(start);
  if (texture != nullptr) ComputeTexture(input, cartoon, plane * static_cast<std::size_t>(channels), texture);
  return report;
}

namespace {

// A channel's plane of floats, in huge pages where the kernel allows.
std::unique_ptr<float[]> NewPlane(std::size_t count) {
  std::unique_ptr<float[]> plane(new float[count]);
  tvsplit_advise_huge_pages(plane.get(), count * sizeof(float));
  return plane;
}

// One channel of a split from stored samples: loaded as floats, solved, and stored back as the cartoon's and the
// texture's samples.
template <typename Sample>
class ChannelSplit {
 public:
  ChannelSplit(io_png_sample sample, std::size_t count)
      : sample_(sample), count_(count), f_(NewPlane(count)), u_(NewPlane(count)) {}

  void Load(const Sample *input) {
    const auto n = static_cast<std::ptrdiff_t>(count_);
    float *const f = f_.get();
#pragma omp parallel for schedule(static) num_threads(ThreadsFor(count_))
    for (std::ptrdiff_t i = 0; i < n; ++i) f[i] = StoredSampleValue(input[i]);
  }

  int Solve(Chambolle_TV_L1_Workspace &workspace, std::size_t nx, std::size_t ny, float lambda, int iterations,
            void (*progress)(void *user, int iterations), void *user) {
    return workspace.Solve(f_.get(), u_.get(), iterations, kTau, kSigma, lambda, kTheta, static_cast<int>(nx),
                           static_cast<int>(ny), progress, user);
  }

  // The cartoon's samples, and the texture's when texture is not null. The texture is made over the channel's
  // floats, which the next channel loads anew.
  void Store(Sample *cartoon, Sample *texture) {
    io_png_quantise(u_.get(), count_, sample_, cartoon);
    if (texture == nullptr) return;
    ComputeTexture(f_.get(), u_.get(), count_, f_.get());
    io_png_quantise(f_.get(), count_, sample_, texture);
  }

 private:
  io_png_sample sample_;
  std::size_t count_;
  std::unique_ptr<float[]> f_, u_;
};

// 8-bit samples are the solver's input as they are (their float values are exact), so a channel of them needs no
// plane of floats: the texture is made and stored a block at a time, from the samples and the cartoon.
template <>
class ChannelSplit<unsigned char> {
 public:
  ChannelSplit(io_png_sample sample, std::size_t count) : sample_(sample), count_(count), u_(NewPlane(count)) {}

  void Load(const unsigned char *input) { input_ = input; }

  int Solve(Chambolle_TV_L1_Workspace &workspace, std::size_t nx, std::size_t ny, float lambda, int iterations,
            void (*progress)(void *user, int iterations), void *user) {
    return workspace.Solve(input_, u_.get(), iterations, kTau, kSigma, lambda, kTheta, static_cast<int>(nx),
                           static_cast<int>(ny), progress, user);
  }

  // Block by block, each block's samples read before its outputs are written: either output may be the input.
  void Store(unsigned char *cartoon, unsigned char *texture) {
    if (texture == nullptr) {
      io_png_quantise(u_.get(), count_, sample_, cartoon);
      return;
    }
    const float *const u = u_.get();
    const auto blocks = static_cast<std::ptrdiff_t>((count_ + kBlock - 1) / kBlock);
#pragma omp parallel for schedule(static) num_threads(ThreadsFor(count_))
    for (std::ptrdiff_t b = 0; b < blocks; ++b) {
      const std::size_t begin = static_cast<std::size_t>(b) * kBlock, n = std::min(kBlock, count_ - begin);
      float made[kBlock];
      for (std::size_t i = 0; i < n; ++i) made[i] = TextureSample(StoredSampleValue(input_[begin + i]), u[begin + i]);
      io_png_quantise(u + begin, n, sample_, cartoon + begin);
      io_png_quantise(made, n, sample_, texture + begin);
    }
  }

 private:
  // Fewer samples than one thread of io_png_quantise takes, so that it runs on the calling thread.
  static constexpr std::size_t kBlock = 4096;

  io_png_sample sample_;
  std::size_t count_;
  const unsigned char *input_ = nullptr;
  std::unique_ptr<float[]> u_;
};

// The solver's progress of one channel, passed on with the channel's number.
struct ChannelProgress {
  const SplitProgress *progress;
  int channel;
};

void ReportChannelProgress(void *user, int iterations) {
  const auto *const current = static_cast<const ChannelProgress *>(user);
  current->progress->report(current->progress->user, current->channel, iterations);
}

template <typename Sample>
SplitReport SplitSamples(io_png_sample sample, const void *in, std::size_t nx, std::size_t ny, int channels,
                         float lambda, int iterations, void *cartoonOut, void *textureOut,
                         const SplitProgress *progress) {
  const auto *const input = static_cast<const Sample *>(in);
  auto *const cartoon = static_cast<Sample *>(cartoonOut);
  auto *const texture = static_cast<Sample *>(textureOut);
  SplitReport report;
  const std::size_t plane = nx * ny;
  ChannelSplit<Sample> channel(sample, plane);
  auto workspace = std::make_unique<Chambolle_TV_L1_Workspace>();
  float seconds = 0.0f;
  for (int c = 0; c < channels; ++c) {
    const std::size_t offset = static_cast<std::size_t>(c) * plane;
    ChannelProgress current{progress, c};
    if (progress != nullptr) progress->report(progress->user, c, 0);
    channel.Load(input + offset);
    const float start = static_cast<float>(std::clock());
    report.iterations[c] = channel.Solve(*workspace, nx, ny, lambda, iterations,
                                         progress != nullptr ? ReportChannelProgress : nullptr, &current);
    seconds += SecondsSince(start);
    // The dual field is not needed for the last channel's samples: they can take its place.
    if (c == channels - 1) workspace.reset();
    channel.Store(cartoon + offset, texture != nullptr ? texture + offset : nullptr);
  }
  report.solverSeconds = seconds;
  return report;
}

// The stored sample kinds a split takes, each with the split of its C type.
struct StoredKind {
  io_png_sample sample;
  SplitReport (*split)(io_png_sample sample, const void *input, std::size_t nx, std::size_t ny, int channels,
                       float lambda, int iterations, void *cartoon, void *texture, const SplitProgress *progress);
};
constexpr StoredKind kStoredKinds[] = {{IO_PNG_U8, SplitSamples<unsigned char>},
                                       {IO_PNG_U16, SplitSamples<std::uint16_t>}};

}  // namespace

SplitReport SplitStored(const void *input, io_png_sample sample, std::size_t nx, std::size_t ny, int channels,
                        float lambda, int iterations, void *cartoon, void *texture, const SplitProgress *progress) {
  for (const StoredKind &kind : kStoredKinds)
    if (kind.sample == sample)
      return kind.split(sample, input, nx, ny, channels, lambda, iterations, cartoon, texture, progress);
  throw std::invalid_argument("SplitStored: the samples must be IO_PNG_U8 or IO_PNG_U16");
}

}  // namespace tvsplit
