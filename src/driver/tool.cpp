// The tvsplit tool's whole run, from its command line to its exit status, for the tool's main() and for
// `python -m tvsplit`.
#include "tool.h"

#include <omp.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "command_line.h"
#include "io_png.h"
#include "output_files.h"
#include "progress.h"
#include "split.h"
#include "worker_threads.h"

namespace {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using MallocSamples = std::unique_ptr<void, FreeDeleter>;
using SampleBuffer = std::unique_ptr<unsigned char[]>;

bool IsStdStream(const char *path) { return std::strcmp(path, "-") == 0; }

void ReportFailedSave(FILE *messages, const char *path, int error) {
  std::fprintf(messages, "... failed to save png image %s: %s\n", path, std::strerror(error));
}

// Reports the failure of an output's write; false for an output whose creation failed (reported then) too.
bool Saved(FILE *messages, const tvsplit::OutputFile &file, const char *path, bool created) {
  if (!created) return false;
  if (file.error() == 0) return true;
  ReportFailedSave(messages, path, file.error());
  return false;
}

// The progress line of a split of `channels` channels.
struct SolvingLine {
  tvsplit::Progress *line;
  int channels;
};

void ShowSolving(void *user, int channel, int iterations) {
  const auto *const solving = static_cast<const SolvingLine *>(user);
  solving->line->Solving(channel, solving->channels, iterations);
}

// A buffer of count samples of the given kind for the split to fill. It stays in small pages: every thread
// writes its share of a channel at once, and threads that write into one 2 MiB page wait in turn for it to be
// cleared, while small pages are faulted in side by side (the buffer is swept only once more, by the writer).
SampleBuffer NewSamples(std::size_t count, io_png_sample sample) {
  return SampleBuffer(new unsigned char[count * io_png_sample_size(sample)]);
}

int Run(const tvsplit::Options &options) {
  const char *const inputPath = options.inputPath;
  const char *const cartoonPath = options.cartoonPath;
  const char *const texturePath = options.texturePath;
  // With "-" as an output, standard output carries PNG bytes only, so every message goes to standard error.
  FILE *const messages = IsStdStream(cartoonPath) || IsStdStream(texturePath) ? stderr : stdout;

  // The worker threads start now, before the large buffers: a lack of memory then shows as a failed
  // allocation, reported below, rather than as a thread that cannot start.
  std::unique_ptr<tvsplit::Progress> progressLine;
  {
    const tvsplit::SignalsHeldOff mainThreadOnly;
    tvsplit_start_worker_threads(options.threads > 0 ? options.threads : omp_get_num_procs());
    progressLine.reset(new tvsplit::Progress(stderr, !options.quiet));
  }
  tvsplit::Progress &progress = *progressLine;

  std::size_t nx = 0, ny = 0, nc = 0;
  errno = 0;
  MallocSamples input(io_png_read(inputPath, {options.output, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}, &nx, &ny, &nc));
  progress.Hide();
  if (!input) {
    if (errno == ENOMEM) {
      std::fprintf(messages, "error :: not enough memory for %s\n", inputPath);
    } else {
      std::fprintf(messages, "error :: %s not found  or not a correct png image \n", inputPath);
    }
    return 1;
  }
  const int k = tvsplit::ProcessedChannels(nc);
  const float lambda = options.lambda;

  // Both outputs exist from now on, as temporary files: one that cannot be created is reported before the
  // split, and when neither can, the split is not worth running.
  tvsplit::OutputFile cartoonFile(cartoonPath), textureFile(texturePath);
  if (cartoonFile.error() != 0) ReportFailedSave(messages, cartoonPath, cartoonFile.error());
  if (textureFile.error() != 0) ReportFailedSave(messages, texturePath, textureFile.error());
  std::fflush(messages);
  if (cartoonFile.error() != 0 && textureFile.error() != 0) return 1;
  progress.Solving(0, k, 0);

  const std::size_t count = nx * ny * static_cast<std::size_t>(k);
  SampleBuffer cartoon;
  // The texture takes the input's place, channel by channel, as the split is done with each.
  void *const texture = input.get();
  try {
    // Every output buffer is obtained before the split, so an image too large for memory is refused before
    // the long part of the run, with nothing printed but the error. The outputs are held as the samples the
    // files store, the image being split one channel at a time.
    cartoon = NewSamples(count, options.output);
    SolvingLine solving{&progress, k};
    const tvsplit::SplitProgress reports{ShowSolving, &solving};
    const tvsplit::SplitReport report = tvsplit::SplitStored(input.get(), options.output, nx, ny, k, lambda,
                                                             options.iterations, cartoon.get(), texture, &reports);
    progress.Hide();
    if (!options.quiet) {
      std::fprintf(messages, "time : %g s   lambda =  %g\n", static_cast<double>(report.solverSeconds),
                   static_cast<double>(lambda));
      std::fflush(messages);
    }
  } catch (const std::bad_alloc &) {
    progress.Hide();
    std::fprintf(messages, "error :: not enough memory for %s\n", inputPath);
    return 1;
  }

  const auto width = static_cast<std::uint32_t>(nx);
  const auto height = static_cast<std::uint32_t>(ny);
  const auto channels = static_cast<std::uint8_t>(k);
  // Both writes are attempted, cartoon first: standard output named twice (or one device) carries the cartoon
  // and then the texture. A failure of either is reported in the exit status.
  const bool cartoonCreated = cartoonFile.error() == 0, textureCreated = textureFile.error() == 0;
  progress.Writing();
  tvsplit::WriteInOrder(cartoonFile, tvsplit::Samples(cartoon.get(), options.output), textureFile,
                        tvsplit::Samples(texture, options.output), width, height, channels,
                        tvsplit::Encoding{options.compression});
  progress.Hide();
  const bool cartoonSaved = Saved(messages, cartoonFile, cartoonPath, cartoonCreated);
  const bool textureSaved = Saved(messages, textureFile, texturePath, textureCreated);
  std::fflush(messages);
  return cartoonSaved && textureSaved ? 0 : 1;
}

}  // namespace

int tvsplit::RunTool(int argc, char **argv) {
  // A reader of standard output that goes away makes that write fail and be reported like any other, instead
  // of ending the process before the other output is written.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit (ulimit -f) fails the write that passes it, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  tvsplit::RemoveOutputsOnSignals();
  tvsplit::Options options;
  int status = 0;
  if (!tvsplit::ParseCommandLine(argc, argv, &options, &status)) return status;
  return Run(options);
}
