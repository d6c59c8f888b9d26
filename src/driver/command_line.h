// The command line of tvsplit: options, the four arguments and their checks, the help and version texts.
#ifndef TVSPLIT_COMMAND_LINE_H
#define TVSPLIT_COMMAND_LINE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// A command built around the tool's options and operands (tvsplit-large): its name, which starts its messages,
// and long options of its own, each taking a value, shown before the tool's in the usage line and the help.
struct CommandSyntax {
  const char *program = "tvsplit";
  // Its own long options (names without "--"), e.g. {"band-rows", ...}.
  std::vector<std::string> options;
  // The usage line's text between the program's name and the operands: "[--band-rows N] ".
  std::string usageOptions;
  // The help's first paragraph (what the command does), and the help lines of its own options.
  std::string about;
  std::string optionsHelp;
  // Lines printed after the tool's by --version.
  std::string versions;
  // Checks the value of one of its options: empty when accepted, else what the option needs ("a whole number
  // from 11 to 99"), which the refusal message quotes.
  std::function<std::string(const std::string &option, const char *value)> check;
};

// The values of the command's own options, in the order given (an option given twice appears twice).
using OptionValues = std::vector<std::pair<std::string, std::string>>;

// Reads `tvsplit [options] image lambda cartoon texture`. Returns true when the split is to run, with *options
// filled in. Otherwise it has printed what the user asked for (help, version) or why the command line is
// refused, and *status is the exit status: 0 after help or version, 1 for a usage error.
bool ParseCommandLine(int argc, char **argv, Options *options, int *status);

// The same for another command: the tool's options and operands, and the command's own options, whose values
// (each accepted by syntax.check) go to *values. Messages start with the command's name.
bool ParseCommandLine(int argc, char **argv, const CommandSyntax &syntax, Options *options, OptionValues *values,
                      int *status);

// The usage line of the command (without its line end).
std::string UsageLine(const CommandSyntax &syntax);

}  // namespace tvsplit

#endif  // TVSPLIT_COMMAND_LINE_H
