// Options parsed with getopt_long, stopping at the first argument that is no option, so that "-" (standard
// input) and a negative lambda reach the checks of the four arguments.
#include "command_line.h"

#include <getopt.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io_png.h"
#include "tvsplit_version.h"

namespace tvsplit {
namespace {

// The help's first paragraph for the tool.
constexpr char kAbout[] =
    "Splits the PNG file image into a cartoon, the TV-L1 minimiser of each colour\n"
    "channel (flat regions, sharp edges), and a texture, the input minus the cartoon\n"
    "mapped onto 0..255, and writes them as the PNG files cartoon and texture; \"-\"\n"
    "reads standard input or writes standard output. lambda, a number >= 0, weighs\n"
    "the distance to the input: details narrower than about 2/lambda pixels go to\n"
    "the texture. 0.3 to 1 suits most images.\n";

// The rest of every command's help, around its own options' lines. A format: %d is the most threads.
constexpr char kKinds[] =
    "Each kind of PNG is split as the colours it shows: grey (1 to 16 bits, 1-, 2-\n"
    "and 4-bit samples stretched to 0..255) gives grey outputs; RGB, and a palette\n"
    "(its entries' colours), give RGB outputs, but a palette of greys gives grey.\n"
    "Alpha and transparency are dropped. Samples are split on the 0..255 scale:\n"
    "16-bit ones are cut to 8 bits, or with --depth 16 taken whole (v / 257).\n";
constexpr char kOptionsHeading[] = "options, before image:\n";
constexpr char kToolOptions[] =
    "  -c, --compression fast|default|small\n"
    "                      how hard the PNG writer compresses: fast, about 1.5\n"
    "                      times as fast for files 5 to 30%% larger; small, 2 to\n"
    "                      10 times as slow, never larger (the pixels are the same)\n"
    "  -d, --depth N       bits per output sample, 8 (default) or 16; 16 also reads\n"
    "                      16-bit inputs at full precision\n"
    "  -i, --iterations N  run at most N solver iterations (default 1000)\n"
    "  -t, --threads N     use N threads, 1 to %d (default one per processor);\n"
    "                      the results are the same for every N\n"
    "  -q, --quiet         print no timing line\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the versions of tvsplit and its libraries, and exit\n"
    "  --                  end the options (before an image whose name starts with -)\n";

void PrintHelp(const CommandSyntax &syntax) {
  std::printf("%s\n\n", UsageLine(syntax).c_str());
  std::fputs(syntax.about.empty() ? kAbout : syntax.about.c_str(), stdout);
  std::printf("\n%s\n%s%s", kKinds, kOptionsHeading, syntax.optionsHelp.c_str());
  std::printf(kToolOptions, kMaxThreads);
}

void PrintVersion(const CommandSyntax &syntax) {
  std::printf("%s %s\n%s\nlibpng %s\nzlib %s\n%s", syntax.program, TVSPLIT_VERSION, io_png_info(),
              png_get_libpng_ver(nullptr), zlibVersion(), syntax.versions.c_str());
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char *SkipBlanks(const char *p) {
  while (IsBlank(*p)) ++p;
  return p;
}

const char *SkipDigits(const char *p, int *count) {
  while (IsDigit(*p)) ++p, ++*count;
  return p;
}

// Optional white space, an optional sign, digits with at most one decimal point (one digit at least), an
// optional exponent, optional white space: strtod's decimal form, without its hexadecimal, infinity and NaN.
bool IsDecimalNumber(const char *text) {
  const char *p = SkipBlanks(text);
  if (*p == '+' || *p == '-') ++p;
  int digits = 0;
  p = SkipDigits(p, &digits);
  if (*p == '.') p = SkipDigits(p + 1, &digits);
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    int exponentDigits = 0;
    p = SkipDigits(p, &exponentDigits);
    if (exponentDigits == 0) return false;
  }
  return *SkipBlanks(p) == '\0';
}

// lambda: a decimal number whose single-precision value is finite and >= 0. The value is strtod's, rounded
// once to float. -0 counts as 0; a number too small for a float becomes 0.
bool ParseLambda(const char *text, float *value) {
  if (!IsDecimalNumber(text)) return false;
  const float v = static_cast<float>(std::strtod(text, nullptr));
  if (!std::isfinite(v) || !(v >= 0.0f)) return false;
  *value = v;
  return true;
}

// A whole number from low to high, digits only, white space around them allowed.
bool ParseWholeNumber(const char *text, long low, long high, int *value) {
  const char *p = SkipBlanks(text);
  int digits = 0;
  const char *end = SkipDigits(p, &digits);
  if (digits == 0 || *SkipBlanks(end) != '\0') return false;
  errno = 0;
  const long v = std::strtol(p, nullptr, 10);
  if (errno == ERANGE || v < low || v > high) return false;
  *value = static_cast<int>(v);
  return true;
}

// The value of option --name from low to high, or a message naming the option and the value it refused.
bool ParseOptionValue(const char *program, const char *name, int low, int high, int *value) {
  if (ParseWholeNumber(optarg, low, high, value)) return true;
  std::fprintf(stderr, "%s: invalid value '%s' for --%s: need a whole number from %d to %d\n", program, optarg, name,
               low, high);
  return false;
}

// The outputs' sample format of each value of --depth.
constexpr struct {
  int depth;
  io_png_sample sample;
} kDepths[] = {{8, IO_PNG_U8}, {16, IO_PNG_U16}};

// The sample format of the value of --depth, or a message like ParseOptionValue's.
bool ParseDepth(const char *program, io_png_sample *value) {
  int depth = 0;
  if (ParseWholeNumber(optarg, 8, 16, &depth))
    for (const auto &entry : kDepths)
      if (entry.depth == depth) {
        *value = entry.sample;
        return true;
      }
  std::fprintf(stderr, "%s: invalid value '%s' for --depth: need 8 or 16\n", program, optarg);
  return false;
}

// The value of --compression: fast, default or small, or a message like ParseOptionValue's.
bool ParseCompression(const char *program, io_png_compression *value) {
  const struct {
    const char *name;
    io_png_compression compression;
  } kChoices[] = {
      {"fast", IO_PNG_COMPRESSION_FAST}, {"default", IO_PNG_COMPRESSION_DEFAULT}, {"small", IO_PNG_COMPRESSION_SMALL}};
  for (const auto &choice : kChoices) {
    if (std::strcmp(optarg, choice.name) == 0) {
      *value = choice.compression;
      return true;
    }
  }
  std::fprintf(stderr, "%s: invalid value '%s' for --compression: need fast, default or small\n", program, optarg);
  return false;
}

// A long option as the user wrote it, up to any "=": the last word getopt_long has taken.
std::string LongOptionName(char **argv) {
  const char *const word = argv[optind - 1];
  return std::string(word, std::strcspn(word, "="));
}

// The option a missing value belongs to: getopt_long has taken its whole word, "--name" or "-...x".
std::string OptionWithoutValue(char **argv) {
  const char *const word = argv[optind - 1];
  return std::strncmp(word, "--", 2) == 0 ? LongOptionName(argv) : std::string("-") + static_cast<char>(optopt);
}

// Where a write to an output path lands: an existing file, or a name to create in a directory. The writer keeps
// a symbolic link and replaces the file it points to, so links are followed, a dangling one to the name it
// would create.
struct WriteTarget {
  bool exists = false;  // dev and ino are the file's; otherwise its directory's, and name is the new file's
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  std::string name;
};

// The text of the symbolic link path; empty when it cannot be read.
std::string ReadLink(const std::string &path) {
  std::vector<char> text(256);
  for (;;) {
    const ssize_t n = readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < text.size()) return std::string(text.data(), static_cast<std::size_t>(n));
    text.resize(text.size() * 2);  // possibly cut short
  }
}

// False when the target cannot be told (a missing directory, a loop of links): the write reports that itself.
bool FindWriteTarget(std::string path, WriteTarget *target) {
  constexpr int kMaxLinkHops = 40;  // the kernel's own limit
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    // A file that exists, reached as opening it would reach it (the links of /proc to pipes included).
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      *target = WriteTarget{true, st.st_dev, st.st_ino, st.st_mode, std::string()};
      return true;
    }
    if (errno != ENOENT) return false;
    // A dangling link: on to the name the write creates, relative to the directory that holds the link.
    if (lstat(path.c_str(), &st) == 0) {
      const std::string link = S_ISLNK(st.st_mode) ? ReadLink(path) : std::string();
      if (link.empty()) return false;
      const std::size_t slash = path.rfind('/');
      path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
      continue;
    }
    if (errno != ENOENT) return false;
    // A new file: its directory and its name there (none in "" or "folder/", which cannot be created).
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1) + ".";
    const std::string name = path.substr(slash + 1);
    struct stat dir;
    if (name.empty() || stat(directory.c_str(), &dir) != 0) return false;
    *target = WriteTarget{false, dir.st_dev, dir.st_ino, 0, name};
    return true;
  }
  return false;
}

// True when both outputs would replace one file, so that the texture would be all that is left. Standard
// output, devices and FIFOs are written directly: named twice, they get both files one after the other.
bool OutputsAreOneFile(const char *cartoon, const char *texture) {
  if (std::strcmp(cartoon, "-") == 0 || std::strcmp(texture, "-") == 0) return false;
  WriteTarget a, b;
  if (!FindWriteTarget(cartoon, &a) || !FindWriteTarget(texture, &b)) return false;
  if (a.exists != b.exists || a.dev != b.dev || a.ino != b.ino || a.name != b.name) return false;
  return !a.exists || S_ISREG(a.mode);
}

bool UsageError(const CommandSyntax &syntax, int *status) {
  std::fprintf(stderr, "%s\n", UsageLine(syntax).c_str());
  *status = 1;
  return false;
}

}  // namespace

std::string UsageLine(const CommandSyntax &syntax) {
  return std::string("usage: ") + syntax.program + " " + syntax.usageOptions + "image lambda cartoon texture ";
}

bool ParseCommandLine(int argc, char **argv, Options *options, int *status) {
  OptionValues none;
  return ParseCommandLine(argc, argv, CommandSyntax(), options, &none, status);
}

bool ParseCommandLine(int argc, char **argv, const CommandSyntax &syntax, Options *options, OptionValues *values,
                      int *status) {
  // The command's own options come back from getopt_long as kOwnOption + their index.
  constexpr int kOwnOption = 256;
  std::vector<option> longOptions = {
      {"compression", required_argument, nullptr, 'c'},
      {"depth", required_argument, nullptr, 'd'},
      {"iterations", required_argument, nullptr, 'i'},
      {"threads", required_argument, nullptr, 't'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
  };
  for (std::size_t i = 0; i < syntax.options.size(); ++i)
    longOptions.push_back({syntax.options[i].c_str(), required_argument, nullptr, kOwnOption + static_cast<int>(i)});
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // "+": stop at the first argument that is no option; ":": report a missing value apart from an unknown option.
  static const char kShortOptions[] = "+:c:d:i:t:qhV";
  const char *const program = syntax.program;
  opterr = 0;
  optind = 0;  // from the first argument, in a process that read a command line before
  for (;;) {
    optopt = 0;
    const int c = getopt_long(argc, argv, kShortOptions, longOptions.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        if (!ParseCompression(program, &options->compression)) return UsageError(syntax, status);
        break;
      case 'd':
        if (!ParseDepth(program, &options->output)) return UsageError(syntax, status);
        break;
      case 'i':
        if (!ParseOptionValue(program, "iterations", 0, INT_MAX, &options->iterations))
          return UsageError(syntax, status);
        break;
      case 't':
        if (!ParseOptionValue(program, "threads", 1, kMaxThreads, &options->threads)) return UsageError(syntax, status);
        break;
      case 'q':
        options->quiet = true;
        break;
      case 'h':
        PrintHelp(syntax);
        *status = 0;
        return false;
      case 'V':
        PrintVersion(syntax);
        *status = 0;
        return false;
      case ':':
        std::fprintf(stderr, "%s: option '%s' needs a value\n", program, OptionWithoutValue(argv).c_str());
        return UsageError(syntax, status);
      case '?':
        // A known letter here comes from a long option given a value it does not take ("--quiet=1"): a known
        // short option is never refused. No letter at all means an unknown long option.
        if (optopt != 0 && std::strchr("cdiqthV", optopt) != nullptr) {
          std::fprintf(stderr, "%s: option '%s' takes no value\n", program, LongOptionName(argv).c_str());
        } else {
          const std::string name = optopt == 0 ? LongOptionName(argv) : std::string("-") + static_cast<char>(optopt);
          std::fprintf(stderr, "%s: unknown option '%s'\n", program, name.c_str());
        }
        return UsageError(syntax, status);
      default: {
        const std::string &name = syntax.options[static_cast<std::size_t>(c - kOwnOption)];
        const std::string need = syntax.check ? syntax.check(name, optarg) : std::string();
        if (!need.empty()) {
          std::fprintf(stderr, "%s: invalid value '%s' for --%s: need %s\n", program, optarg, name.c_str(),
                       need.c_str());
          return UsageError(syntax, status);
        }
        values->emplace_back(name, optarg);
        break;
      }
    }
  }

  char **const arguments = argv + optind;
  if (argc - optind < 4) {
    std::puts(UsageLine(syntax).c_str());
    *status = 1;
    return false;
  }
  if (argc - optind > 4) {
    std::fprintf(stderr, "%s: extra operand '%s'\n", program, arguments[4]);
    return UsageError(syntax, status);
  }
  if (!ParseLambda(arguments[1], &options->lambda)) {
    std::fprintf(stderr, "%s: invalid lambda '%s': need a number >= 0\n", program, arguments[1]);
    *status = 1;
    return false;
  }
  if (OutputsAreOneFile(arguments[2], arguments[3])) {
    std::fprintf(stderr, "%s: the cartoon '%s' and the texture '%s' are the same file\n", program, arguments[2],
                 arguments[3]);
    return UsageError(syntax, status);
  }
  options->inputPath = arguments[0];
  options->cartoonPath = arguments[2];
  options->texturePath = arguments[3];
  return true;
}

}  // namespace tvsplit
