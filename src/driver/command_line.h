// The command line of tvsplit: options, the four arguments and their checks, the help and version texts.
#ifndef TVSPLIT_COMMAND_LINE_H
#define TVSPLIT_COMMAND_LINE_H

#include "io_png_output.h"
#include "split.h"
#include "worker_threads.h"

namespace tvsplit {

// The most threads a run may ask for.
constexpr int kMaxThreads = TVSPLIT_MAX_THREADS;

struct Options {
  int iterations = kIterations;      // the solver's iteration budget
  int threads = 0;                   // 0: one per processor
  bool quiet = false;                // no timing line
  io_png_sample output = IO_PNG_U8;  // the outputs' samples, from --depth (the input is read at their depth)
  io_png_compression compression = IO_PNG_COMPRESSION_DEFAULT;  // the encoder's match search
  const char *inputPath = nullptr;
  const char *cartoonPath = nullptr;
  const char *texturePath = nullptr;
  float lambda = 0.0f;
};

// Reads `tvsplit [options] image lambda cartoon texture`. Returns true when the split is to run, with *options
// filled in. Otherwise it has printed what the user asked for (help, version) or why the command line is
// refused, and *status is the exit status: 0 after help or version, 1 for a usage error.
bool ParseCommandLine(int argc, char **argv, Options *options, int *status);

}  // namespace tvsplit

#endif  // TVSPLIT_COMMAND_LINE_H
