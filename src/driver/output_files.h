// The driver's output files: each is created (as a temporary file beside its target) before the long part of the
// run, so that an output that cannot be written is known at once, and replaced only when it is complete. A run
// ended by SIGINT, SIGTERM or SIGHUP removes the temporary files first and leaves every target as it was.
#ifndef TVSPLIT_OUTPUT_FILES_H
#define TVSPLIT_OUTPUT_FILES_H

#include <signal.h>

#include <cstdint>

#include "io_png_output.h"

namespace tvsplit {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (those not ignored when the process started): they remove
// the temporary file of every OutputFile still being written, then end the process by the same signal with its
// default action, so that the exit status still shows it. The first eight outputs of a process are tracked.
void RemoveOutputsOnSignals();

// While one lives, the calling thread holds SIGINT, SIGTERM and SIGHUP back (a signal that comes meanwhile waits
// for its end). Threads started meanwhile keep them held back for good, so that these signals reach the main
// thread only and one handler deals with them one at a time, whichever comes first: start every thread of a run
// under one.
class SignalsHeldOff {
 public:
  SignalsHeldOff();
  ~SignalsHeldOff();
  SignalsHeldOff(const SignalsHeldOff &) = delete;
  SignalsHeldOff &operator=(const SignalsHeldOff &) = delete;

 private:
  sigset_t saved_;
};

// How the outputs are encoded: how hard the encoder compresses.
struct Encoding {
  io_png_compression compression = IO_PNG_COMPRESSION_DEFAULT;
};

// The samples of an output and their kind, which gives the file's bit depth: floats on 0..255, rounded as
// io_png_write does (a float pointer converts, as IO_PNG_F32), or samples stored as they are.
struct Samples {
  Samples(const float *floats) : data(floats) {}  // implicit, so that a float pointer converts
  Samples(const void *samples, io_png_sample kind) : data(samples), sample(kind) {}
  const void *data;
  io_png_sample sample = IO_PNG_F32;
};

// One output PNG, from its creation to its replacement of the target.
class OutputFile {
 public:
  // Creates the output for path ("-" for standard output); error() says whether that failed.
  explicit OutputFile(const char *path);
  // An output that was not written is abandoned: its temporary file is removed, the target stays untouched.
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // 0, or the errno value that made the creation or the last write fail.
  int error() const { return error_; }

  // Encodes nc planes of samples as the PNG io_png_write makes of them, with the encoding's compression, and
  // replaces the target with it. Returns error(): 0 when the file was
  // written, the reason otherwise. An output that failed to be created stays failed; each output is written once.
  int Write(Samples samples, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc, const Encoding &encoding = {});

  // Write in two halves, so that the commit, mostly a wait for the disk, can run on another thread beside other
  // work: Encode writes the bytes to the temporary file, Commit replaces the target with it. Each returns
  // error(); a failed write of the bytes shows at the commit. Commit after anything but a successful Encode
  // fails with EINVAL.
  int Encode(Samples samples, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc, const Encoding &encoding = {});
  int Commit();

  // Whether the target is replaced through a temporary file (not standard output, a device or a FIFO).
  bool IsReplacement() const { return output_ != nullptr && io_png_output_temporary(output_) != nullptr; }

 private:
  void Released();  // after io_png released output_

  io_png_output *output_ = nullptr;
  bool encoded_ = false;
  int slot_ = -1;  // its entry in the signal handlers' table, or -1
  int error_ = 0;
};

// Writes first, then second, each from nc planes of nx by ny samples, as the encoding says. First's
// commit, mostly a wait for the disk, runs on a thread of its own beside second's encoding (in turn for an output
// that is not a replacement: second may share its stream) and ends before second's commit, so that outputs naming
// the same file end as second.
// Each file's error() then says how its write went; one whose creation failed stays as it was.
void WriteInOrder(OutputFile &first, Samples firstSamples, OutputFile &second, Samples secondSamples, std::uint32_t nx,
                  std::uint32_t ny, std::uint8_t nc, const Encoding &encoding = {});

}  // namespace tvsplit

#endif  // TVSPLIT_OUTPUT_FILES_H
