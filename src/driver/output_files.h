// The driver's output files: each is created (as a temporary file beside its target) before the long part of the
// run, so that an output that cannot be written is known at once, and replaced only when it is complete. A run
// ended by SIGINT, SIGTERM or SIGHUP removes the temporary files first and leaves every target as it was.
#ifndef TVSPLIT_OUTPUT_FILES_H
#define TVSPLIT_OUTPUT_FILES_H

#include <cstdint>

#include "png_output.h"

namespace tvsplit {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (those not ignored when the process started): they remove
// the temporary file of every OutputFile still being written, then end the process by the same signal with its
// default action, so that the exit status still shows it. The first eight outputs of a process are tracked.
void RemoveOutputsOnSignals();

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

  // Encodes nc planes of float samples as the PNG of io_png_write_f32 and replaces the target with it. Returns
  // error(): 0 when the file was written, the reason otherwise. An output that failed to be created stays
  // failed; each output is written once.
  int Write(const float *samples, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc);

 private:
  io_png_output *output_ = nullptr;
  int slot_ = -1;  // its entry in the signal handlers' table, or -1
  int error_ = 0;
};

}  // namespace tvsplit

#endif  // TVSPLIT_OUTPUT_FILES_H
