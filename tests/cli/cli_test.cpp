// End-to-end runs of the tvsplit binary: messages, exit statuses, outputs, standard streams.
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cartoon.h"
#include "child_process.h"
#include "io_png.h"
#include "io_png_output.h"
#include "libpng_decode.h"
#include "png_fixtures.h"
#include "split.h"
#include "test_files.h"

namespace {

using png_fixtures::Chunk;
using png_fixtures::GreyIhdr;
using png_fixtures::kSignature;
using png_fixtures::Zlib;
using test_files::Exists;
using test_files::ReadFile;

using RunOptions = child_process::Options;
using RunResult = child_process::Result;

class TvsplitCli : public ::testing::Test {
 protected:
  // Each run has a folder of its own: test runs of several builds at once must not share their files.
  void SetUp() override { dir_ = test_files::FreshTestDirectory("tvsplit_cli"); }
  // A failed test leaves its files for a look.
  void TearDown() override {
    if (!HasFailure()) test_files::RemoveDirectory(dir_);
  }
  std::string Path(const std::string &name) const { return dir_ + name; }
  static RunResult RunTool(const std::vector<std::string> &args, const RunOptions &options = {}) {
    return child_process::Run(child_process::Tool(args), options);
  }

  // One processor: runs about the streams, where a single thread finishes the split soonest.
  static RunOptions OneCpu() {
    RunOptions options;
    options.oneCpu = true;
    return options;
  }

  // Writes a 9x7 random image of nc channels as in.png, splits it at λ 1 on one processor into c_ref.png and
  // t_ref.png (what a run with unusual streams must write too) and returns the input's path.
  std::string SplitReference(uint8_t nc, unsigned seed) {
    const std::string input = WriteRandomImage("in.png", 9, 7, nc, seed);
    const RunResult reference = RunTool({input, "1", Path("c_ref.png"), Path("t_ref.png")}, OneCpu());
    EXPECT_EQ(reference.status, 0) << reference.err;
    return input;
  }

  // Writes an nc-channel image of random 8-bit samples and returns its path.
  std::string WriteRandomImage(const std::string &name, uint32_t nx, uint32_t ny, uint8_t nc, unsigned seed) {
    const std::vector<unsigned char> data = test_files::RandomBytes(std::size_t{nx} * ny * nc, seed);
    const std::string path = Path(name);
    EXPECT_EQ(io_png_write_u8(path.c_str(), data.data(), nx, ny, nc), 0);
    return path;
  }

  std::string dir_;
};

// True when text is exactly one timing line, "time : <seconds> s   lambda =  <lambda>\n"; *lambda gets the
// text shown for lambda.
bool IsTimingLine(const std::string &text, std::string *lambda = nullptr) {
  const std::string head = "time : ", middle = " s   lambda =  ";
  const std::size_t mid = text.find(middle);
  if (text.rfind(head, 0) != 0 || mid == std::string::npos || text.empty() || text.back() != '\n') return false;
  const std::string seconds = text.substr(head.size(), mid - head.size());
  if (seconds.empty() || seconds.find_first_not_of("0123456789.e+-") != std::string::npos) return false;
  const std::string shown = text.substr(mid + middle.size(), text.size() - 1 - mid - middle.size());
  if (shown.find('\n') != std::string::npos) return false;
  if (lambda != nullptr) *lambda = shown;
  return true;
}

// The 8-bit samples the writer stores for float samples (the quantiser is pinned to worked values in
// io_png_test; here the tool is held to it).
std::vector<unsigned char> Quantised(const float *samples, std::size_t count) {
  std::vector<unsigned char> bytes(count);
  io_png_quantise(samples, count, IO_PNG_U8, bytes.data());
  return bytes;
}

// The texture of an input plane and its cartoon, as the driver's texture step computes it (pinned to worked
// values in outputs_test).
std::vector<float> Texture(const float *input, const float *cartoon, std::size_t count) {
  std::vector<float> texture(count);
  tvsplit::ComputeTexture(input, cartoon, count, texture.data());
  return texture;
}

struct Decoded {
  std::vector<unsigned char> samples;
  std::size_t nx = 0, ny = 0, nc = 0;
};

Decoded Decode(const std::string &path) {
  Decoded d;
  unsigned char *p = io_png_read_u8(path.c_str(), &d.nx, &d.ny, &d.nc);
  if (p != nullptr) d.samples.assign(p, p + d.nx * d.ny * d.nc);
  std::free(p);
  return d;
}

TEST_F(TvsplitCli, FewerThanFourArgumentsPrintUsage) {
  const std::vector<std::vector<std::string>> calls = {{}, {"a.png"}, {"a.png", "1", Path("c.png")}};
  for (const auto &args : calls) {
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, "usage: tvsplit image lambda cartoon texture \n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(Exists(Path("c.png")));
}

TEST_F(TvsplitCli, UnreadableInputPrintsErrorAndWritesNothing) {
  std::ofstream(Path("text.png")) << "not a png at all";
  // A header of width and height 0, over valid image data: libpng warns and fails, and says nothing of it here.
  const std::string zero = Path("zero_size.png");
  ASSERT_TRUE(test_files::WriteFile(
      zero, kSignature + GreyIhdr(0, 0) + Chunk("IDAT", Zlib(std::string(1, '\0'))) + Chunk("IEND", "")));
  for (const std::string &input : {Path("missing.png"), Path("text.png"), zero, std::string("-")}) {
    const RunResult r = RunTool({input, "1", Path("c.png"), Path("t.png")});
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, "error :: " + input + " not found  or not a correct png image \n");
    EXPECT_EQ(r.err, "") << input;
    EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png"))) << input;
  }
}

// The outputs are pinned to the solver run on the processed planes, and the texture formula with its clamps.
TEST_F(TvsplitCli, OutputsMatchSolverAndTextureFormula) {
  struct Case {
    const char *why;
    uint8_t nc;
    int k;
    const char *lambda;
    float lambdaValue;
  };
  const Case cases[] = {
      {"grey", 1, 1, "0.7", 0.7f},
      {"grey with alpha: alpha ignored", 2, 1, "1.5", 1.5f},
      {"RGB", 3, 3, "0.4", 0.4f},
      {"RGB with alpha, lambda 0 drives the texture clamps", 4, 3, "0", 0.0f},
  };
  for (const Case &c : cases) {
    const uint32_t nx = 13, ny = 9;
    const std::string input = WriteRandomImage("in.png", nx, ny, c.nc, 1234u + c.nc);
    const RunResult r = RunTool({input, c.lambda, Path("c.png"), Path("t.png")});
    ASSERT_EQ(r.status, 0) << c.why << "\n" << r.out << r.err;
    std::string shown;
    ASSERT_TRUE(IsTimingLine(r.out, &shown)) << c.why << ": " << r.out;
    EXPECT_EQ(shown, c.lambda);

    const Decoded in = Decode(input), cartoon = Decode(Path("c.png")), texture = Decode(Path("t.png"));
    ASSERT_EQ(cartoon.nc, static_cast<std::size_t>(c.k)) << c.why;
    ASSERT_EQ(texture.nc, static_cast<std::size_t>(c.k)) << c.why;
    ASSERT_TRUE(cartoon.nx == nx && cartoon.ny == ny && texture.nx == nx && texture.ny == ny) << c.why;
    const std::size_t plane = nx * ny;
    int clampedLow = 0, clampedHigh = 0;
    for (int ch = 0; ch < c.k; ++ch) {
      SCOPED_TRACE(std::string(c.why) + ", channel " + std::to_string(ch));
      std::vector<float> f(in.samples.begin() + ch * plane, in.samples.begin() + (ch + 1) * plane);
      std::unique_ptr<float[]> u(Chambolle_TV_L1(f.data(), 1000, 0.35f, 0.35f, c.lambdaValue, 1.0f, nx, ny));
      const std::vector<float> t = Texture(f.data(), u.get(), plane);
      clampedLow += static_cast<int>(std::count(t.begin(), t.end(), 0.0f));
      clampedHigh += static_cast<int>(std::count(t.begin(), t.end(), 255.0f));
      const auto channel = [&](const Decoded &d) {
        return std::vector<unsigned char>(d.samples.begin() + ch * plane, d.samples.begin() + (ch + 1) * plane);
      };
      EXPECT_EQ(channel(cartoon), Quantised(u.get(), plane));
      EXPECT_EQ(channel(texture), Quantised(t.data(), plane));
    }
    if (c.lambdaValue == 0.0f) {
      EXPECT_TRUE(clampedLow > 0 && clampedHigh > 0) << "fixture misses the clamps";
    }
  }
}

TEST_F(TvsplitCli, FlatImageGivesItselfAndMidGreyTexture) {
  std::vector<unsigned char> flat(6 * 4 * 3, 90);
  ASSERT_EQ(io_png_write_u8(Path("flat.png").c_str(), flat.data(), 6, 4, 3), 0);
  const RunResult r = RunTool({Path("flat.png"), "1", Path("c.png"), Path("t.png")});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Decode(Path("c.png")).samples, flat);
  // input == cartoon gives 127.5, stored as 128
  EXPECT_EQ(Decode(Path("t.png")).samples, std::vector<unsigned char>(flat.size(), 128));
}

// ---------------------------------------------------------------------------------------------------------------
// Options, help and version, and the check of lambda.

const std::string kUsage = "usage: tvsplit image lambda cartoon texture ";

// A refused command line: the reason, then the usage line, on standard error.
std::string Refused(const std::string &reason) { return "tvsplit: " + reason + "\n" + kUsage + "\n"; }

std::string BadLambda(const std::string &text) {
  return "tvsplit: invalid lambda '" + text + "': need a number >= 0\n";
}

// What a run prints on standard output.
enum class Shown { kNothing, kTiming, kUsageLine, kHelp, kVersion };

// True when text is the help: the usage line first, then every option in its short and long form.
bool IsHelp(const std::string &text) {
  if (text.rfind(kUsage + "\n", 0) != 0) return false;
  for (const char *option :
       {"-d, --depth N", "-i, --iterations N", "-t, --threads N", "-q, --quiet", "-h, --help", "-V, --version"})
    if (text.find(option) == std::string::npos) return false;
  return true;
}

std::string VersionText() {
  return std::string("tvsplit ") + TVSPLIT_VERSION + "\n" + io_png_info() + "\nlibpng " + png_get_libpng_ver(nullptr) +
         "\nzlib " + zlibVersion() + "\n";
}

TEST_F(TvsplitCli, OptionsAndLambdaAreCheckedBeforeAnythingIsRead) {
  // The image comes from standard input, so that its offset afterwards tells whether it was read.
  const std::string input = WriteRandomImage("in.png", 12, 9, 3, 21u);
  const long inputSize = static_cast<long>(ReadFile(input).size());
  const std::string c = Path("c.png"), t = Path("t.png");
  struct Case {
    const char *why;
    std::vector<std::string> args;
    int status;
    Shown out;
    std::string err;               // all of standard error
    bool readsAndWrites;           // the image read and both outputs written; otherwise neither
    std::string lambdaShown = "";  // on the timing line
  };
  const Case cases[] = {
      {"help", {"-h"}, 0, Shown::kHelp, "", false},
      {"help, long form", {"--help"}, 0, Shown::kHelp, "", false},
      {"help, abbreviated", {"--he"}, 0, Shown::kHelp, "", false},
      {"help before a whole command line", {"-h", "-", "1", c, t}, 0, Shown::kHelp, "", false},
      {"version", {"-V"}, 0, Shown::kVersion, "", false},
      {"version, long form", {"--version"}, 0, Shown::kVersion, "", false},
      {"version after another option", {"-q", "--version", "-", "1", c, t}, 0, Shown::kVersion, "", false},

      {"no options", {"-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"iterations", {"-i", "10", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"iterations joined to the letter", {"-i10", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"iterations, long form with =", {"--iterations=10", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"iterations 0: no step at all", {"--iterations", "0", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"iterations with spaces around", {"-i", " 7 ", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"threads", {"-t", "1", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"depth 16", {"--depth", "16", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"compression fast", {"--compression", "fast", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"compression small, joined", {"-csmall", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"compression default, with =", {"--compression=default", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"depth 8, joined", {"-d8", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"depth 16, long form with =", {"--depth=16", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"threads, most allowed", {"--threads", "1024", "-", "0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"quiet: nothing printed", {"-q", "-", "0.5", c, t}, 0, Shown::kNothing, "", true},
      {"quiet, long form", {"--quiet", "-", "0.5", c, t}, 0, Shown::kNothing, "", true},
      {"letters in one word", {"-qt2", "-", "0.5", c, t}, 0, Shown::kNothing, "", true},
      {"-- ends the options", {"-q", "--", "-", "0.5", c, t}, 0, Shown::kNothing, "", true},
      {"options stop at the image: a later -q is an extra operand",
       {"-", "0.5", c, t, "-q"},
       1,
       Shown::kNothing,
       Refused("extra operand '-q'"),
       false},
      {"a fifth operand",
       {"-", "0.5", c, t, "b.png", "-q"},
       1,
       Shown::kNothing,
       Refused("extra operand 'b.png'"),
       false},
      {"an empty fifth operand", {"-", "0.5", c, t, ""}, 1, Shown::kNothing, Refused("extra operand ''"), false},

      {"iterations not a number",
       {"-i", "abc", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value 'abc' for --iterations: need a whole number from 0 to 2147483647"),
       false},
      {"iterations negative",
       {"-i", "-1", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '-1' for --iterations: need a whole number from 0 to 2147483647"),
       false},
      {"iterations not whole",
       {"--iterations=1.5", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '1.5' for --iterations: need a whole number from 0 to 2147483647"),
       false},
      {"iterations empty",
       {"-i", "", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '' for --iterations: need a whole number from 0 to 2147483647"),
       false},
      {"iterations beyond int",
       {"-i", "2147483648", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '2147483648' for --iterations: need a whole number from 0 to 2147483647"),
       false},
      {"threads 0",
       {"-t", "0", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '0' for --threads: need a whole number from 1 to 1024"),
       false},
      {"threads beyond the most",
       {"--threads", "1025", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '1025' for --threads: need a whole number from 1 to 1024"),
       false},
      {"threads with a trailing letter",
       {"-t", "2x", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '2x' for --threads: need a whole number from 1 to 1024"),
       false},
      {"depth neither 8 nor 16",
       {"--depth", "12", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '12' for --depth: need 8 or 16"),
       false},
      {"depth 32",
       {"-d", "32", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '32' for --depth: need 8 or 16"),
       false},
      {"depth not a number",
       {"-d", "x", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value 'x' for --depth: need 8 or 16"),
       false},
      {"depth not whole",
       {"--depth=16.0", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '16.0' for --depth: need 8 or 16"),
       false},
      {"depth empty",
       {"--depth=", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '' for --depth: need 8 or 16"),
       false},
      {"depth value missing", {"--depth"}, 1, Shown::kNothing, Refused("option '--depth' needs a value"), false},
      {"compression unknown",
       {"--compression", "best", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value 'best' for --compression: need fast, default or small"),
       false},
      {"compression in capitals",
       {"-c", "FAST", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value 'FAST' for --compression: need fast, default or small"),
       false},
      {"compression empty",
       {"--compression=", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("invalid value '' for --compression: need fast, default or small"),
       false},
      {"value missing at the end", {"-i"}, 1, Shown::kNothing, Refused("option '-i' needs a value"), false},
      {"value missing, long form",
       {"-q", "--threads"},
       1,
       Shown::kNothing,
       Refused("option '--threads' needs a value"),
       false},
      {"unknown letter", {"-x", "-", "1", c, t}, 1, Shown::kNothing, Refused("unknown option '-x'"), false},
      {"unknown letter after a known one",
       {"-qx", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("unknown option '-x'"),
       false},
      {"unknown letter before a known one, after a long option",
       {"--quiet", "-xq", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("unknown option '-x'"),
       false},
      {"unknown long option",
       {"--fast", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("unknown option '--fast'"),
       false},
      {"unknown long option with a value",
       {"--fast=2", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("unknown option '--fast'"),
       false},
      {"a value for an option that takes none",
       {"--quiet=yes", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("option '--quiet' takes no value"),
       false},
      {"a negative number where the image belongs",
       {"-1", "-", "1", c, t},
       1,
       Shown::kNothing,
       Refused("unknown option '-1'"),
       false},
      {"fewer than four arguments after the options", {"-q", "-", "1", c}, 1, Shown::kUsageLine, "", false},

      {"lambda: letters", {"-", "abc", c, t}, 1, Shown::kNothing, BadLambda("abc"), false},
      {"lambda: a decimal comma", {"-", "0,5", c, t}, 1, Shown::kNothing, BadLambda("0,5"), false},
      {"lambda: empty", {"-", "", c, t}, 1, Shown::kNothing, BadLambda(""), false},
      {"lambda: a number, then letters", {"-", "0.5abc", c, t}, 1, Shown::kNothing, BadLambda("0.5abc"), false},
      {"lambda: spaces around", {"-", " 0.5 ", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"lambda: a plus sign", {"-", "+0.5", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"lambda: a capital exponent", {"-", "5E-1", c, t}, 0, Shown::kTiming, "", true, "0.5"},
      {"lambda: a signed exponent, a trailing point", {"-", "5.e+0", c, t}, 0, Shown::kTiming, "", true, "5"},
      {"lambda: digits after the point only", {"-", ".25", c, t}, 0, Shown::kTiming, "", true, "0.25"},
      {"lambda: an exponent without digits", {"-", "5e", c, t}, 1, Shown::kNothing, BadLambda("5e"), false},
      {"lambda: a point alone", {"-", ".", c, t}, 1, Shown::kNothing, BadLambda("."), false},
      {"lambda: negative", {"-", "-1", c, t}, 1, Shown::kNothing, BadLambda("-1"), false},
      {"lambda: minus zero is zero", {"-", "-0", c, t}, 0, Shown::kTiming, "", true, "-0"},
      {"lambda: not a number", {"-", "nan", c, t}, 1, Shown::kNothing, BadLambda("nan"), false},
      {"lambda: infinite", {"-", "inf", c, t}, 1, Shown::kNothing, BadLambda("inf"), false},
      {"lambda: beyond a double", {"-", "1e999", c, t}, 1, Shown::kNothing, BadLambda("1e999"), false},
      {"lambda: beyond a float", {"-", "1e39", c, t}, 1, Shown::kNothing, BadLambda("1e39"), false},
      {"lambda: zero", {"-", "0", c, t}, 0, Shown::kTiming, "", true, "0"},
      {"lambda: large but a float", {"-", "1e30", c, t}, 0, Shown::kTiming, "", true, "1e+30"},
      {"lambda: hexadecimal is not decimal", {"-", "0x1p-1", c, t}, 1, Shown::kNothing, BadLambda("0x1p-1"), false},
      {"lambda: shown with %g", {"-", "1e-7", c, t}, 0, Shown::kTiming, "", true, "1e-07"},
      {"lambda: no trailing zeros", {"-", "0.80", c, t}, 0, Shown::kTiming, "", true, "0.8"},
      {"lambda after options", {"-q", "--", "-", "-1", c, t}, 1, Shown::kNothing, BadLambda("-1"), false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    std::remove(c.c_str());
    std::remove(t.c_str());
    RunOptions options;
    options.stdinPath = input;
    const RunResult r = RunTool(k.args, options);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.err, k.err);
    switch (k.out) {
      case Shown::kNothing:
        EXPECT_EQ(r.out, "");
        break;
      case Shown::kUsageLine:
        EXPECT_EQ(r.out, kUsage + "\n");
        break;
      case Shown::kHelp:
        EXPECT_TRUE(IsHelp(r.out)) << r.out;
        break;
      case Shown::kVersion:
        EXPECT_EQ(r.out, VersionText());
        break;
      case Shown::kTiming: {
        std::string shown;
        EXPECT_TRUE(IsTimingLine(r.out, &shown)) << r.out;
        EXPECT_EQ(shown, k.lambdaShown);
        break;
      }
    }
    EXPECT_EQ(r.stdinOffset, k.readsAndWrites ? inputSize : 0);
    EXPECT_EQ(Exists(c), k.readsAndWrites);
    EXPECT_EQ(Exists(t), k.readsAndWrites);
  }
}

// The folder's files (their size and a hash of their bytes), links as the text they hold: what a refused run must
// leave as it was.
std::string Fingerprint(const std::string &bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

std::vector<std::pair<std::string, std::string>> FolderState(const std::string &dir) {
  std::vector<std::pair<std::string, std::string>> state;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string relative = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink())
      state.emplace_back(relative, "-> " + std::filesystem::read_symlink(entry.path()).string());
    else if (entry.is_regular_file())
      state.emplace_back(relative, Fingerprint(ReadFile(entry.path().string())));
    else
      state.emplace_back(relative, "folder");
  }
  std::sort(state.begin(), state.end());
  return state;
}

TEST_F(TvsplitCli, OneFileNamedForBothOutputsIsRefused) {
  // Run in the test's folder, which holds old.png (an old output), a hard link to it, symbolic links to it, to
  // a file not there yet and to a subfolder. The image comes from standard input: its offset tells whether it
  // was read.
  const std::string input = WriteRandomImage("in.png", 10, 8, 3, 31u);
  ASSERT_TRUE(test_files::WriteFile(Path("old.png"), "old bytes"));
  namespace fs = std::filesystem;
  fs::create_directory(Path("sub"));
  fs::create_hard_link(Path("old.png"), Path("hard.png"));
  fs::create_symlink("old.png", Path("link.png"));
  fs::create_symlink("new.png", Path("dangling.png"));
  fs::create_symlink("sub", Path("sublink"));
  fs::create_symlink("link.png", Path("link_of_link.png"));
  const struct {
    const char *why;
    std::string cartoon, texture;
  } refused[] = {
      {"a new name twice", "new.png", "new.png"},
      {"an old file twice", "old.png", "old.png"},
      {"with ./ before it", "new.png", "./new.png"},
      {"through a subfolder and ..", "sub/../old.png", "old.png"},
      {"a relative and an absolute path", "new.png", Path("new.png")},
      {"a symbolic link to the file", "link.png", "old.png"},
      {"a link to a link to the file", "old.png", "link_of_link.png"},
      {"a dangling link and the file it would create", "dangling.png", "new.png"},
      {"a link to the folder", "sub/x.png", "sublink/x.png"},
      {"a hard link", "hard.png", "old.png"},
  };
  RunOptions options;
  options.stdinPath = input;
  options.workingDirectory = dir_;
  const auto before = FolderState(dir_);
  for (const auto &k : refused) {
    SCOPED_TRACE(k.why);
    const RunResult r = RunTool({"-", "0.5", k.cartoon, k.texture}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Refused("the cartoon '" + k.cartoon + "' and the texture '" + k.texture + "' are the same file"));
    EXPECT_EQ(r.stdinOffset, 0);
    EXPECT_EQ(FolderState(dir_), before);
  }

  // Alike names of two files are two outputs.
  const RunResult apart = RunTool({"-q", "-", "0.5", "x.png", "sub/x.png"}, options);
  ASSERT_EQ(apart.status, 0) << apart.err;
  EXPECT_NE(ReadFile(Path("x.png")), ReadFile(Path("sub/x.png")));

  // Standard output and a device are written directly, not replaced: named twice, each gets both files in turn.
  const RunResult toOutput = RunTool({"-q", "-", "0.5", "-", "-"}, options);
  EXPECT_EQ(toOutput.status, 0) << toOutput.err;
  EXPECT_EQ(toOutput.out, ReadFile(Path("x.png")) + ReadFile(Path("sub/x.png")));
  const RunResult toNull = RunTool({"-", "0.5", "/dev/null", "/dev/null"}, options);
  EXPECT_EQ(toNull.status, 0) << toNull.err;
  EXPECT_TRUE(IsTimingLine(toNull.out)) << toNull.out;
}

// The lines OMP_DISPLAY_AFFINITY makes the OpenMP runtime print as a team starts, set to show the team's size.
const std::pair<std::string, std::string> kShowTeam[] = {{"OMP_DISPLAY_AFFINITY", "true"},
                                                         {"OMP_AFFINITY_FORMAT", "team of %N"}};

// The team sizes in such lines, one entry per line and thread; *other gets every other line. Each region
// whose team differs from the one before shows its threads again.
std::vector<int> TeamSizes(const std::string &err, std::string *other = nullptr) {
  std::vector<int> sizes;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    int size = 0;
    char end = 0;
    if (std::sscanf(line.c_str(), "team of %d%c", &size, &end) == 1) {
      sizes.push_back(size);
    } else if (other != nullptr) {
      *other += line + "\n";
    }
  }
  return sizes;
}

// True when the first team shown has `team` threads and no later one has more; a team of one shows nothing.
bool StartedTeamOf(const std::vector<int> &sizes, int team) {
  if (team == 1) return sizes.empty();
  if (static_cast<int>(sizes.size()) < team) return false;
  for (int i = 0; i < team; ++i)
    if (sizes[i] != team) return false;
  return *std::max_element(sizes.begin(), sizes.end()) == team;
}

int ProcessorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

TEST_F(TvsplitCli, ThreadCountIsHonouredAndChangesNoByte) {
  // Tall enough for the solver to split its rows among several threads.
  const std::string input = WriteRandomImage("in.png", 40, 301, 3, 22u);
  RunOptions showTeam;
  showTeam.environment.assign(std::begin(kShowTeam), std::end(kShowTeam));
  const RunResult byDefault = RunTool({input, "0.6", Path("c.png"), Path("t.png")}, showTeam);
  ASSERT_EQ(byDefault.status, 0) << byDefault.err;
  // One thread per processor by default.
  EXPECT_TRUE(StartedTeamOf(TeamSizes(byDefault.err), ProcessorsAvailable())) << byDefault.err;

  struct Case {
    const char *why, *threads;
    int team;
  };
  for (const Case &k :
       {Case{"one thread", "1", 1}, Case{"three threads", "3", 3}, Case{"more threads than processors", "17", 17}}) {
    SCOPED_TRACE(k.why);
    const RunResult r = RunTool({"--threads", k.threads, input, "0.6", Path("c_n.png"), Path("t_n.png")}, showTeam);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(StartedTeamOf(TeamSizes(r.err), k.team)) << r.err;
    EXPECT_EQ(ReadFile(Path("c_n.png")), ReadFile(Path("c.png")));
    EXPECT_EQ(ReadFile(Path("t_n.png")), ReadFile(Path("t.png")));
  }
}

// The spin count of idle threads as the runtime prints it when it loads, once per program image the run went
// through (0: they sleep at once).
std::vector<std::string> RuntimeSpinCounts(const std::string &err) {
  std::vector<std::string> counts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("GOMP_SPINCOUNT = ") != std::string::npos) counts.push_back(line.substr(line.find('=') + 2));
  return counts;
}

TEST_F(TvsplitCli, IdleThreadsSleepUnlessTheUserChoseAPolicy) {
  const std::string input = WriteRandomImage("in.png", 23, 31, 3, 24u);
  struct Case {
    const char *why, *variable, *value;
    std::vector<std::string> spinCounts;  // as each loaded image printed it
  };
  for (const Case &k : {Case{"no policy: started again with the passive one", nullptr, nullptr, {"'300000'", "'0'"}},
                        Case{"the user's policy is kept", "OMP_WAIT_POLICY", "active", {"'30000000000'"}},
                        Case{"a spin count of the user's is kept", "GOMP_SPINCOUNT", "1000", {"'1000'"}}}) {
    SCOPED_TRACE(k.why);
    RunOptions options;
    options.unsetVariables = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"};
    options.environment.emplace_back("OMP_DISPLAY_ENV", "verbose");
    if (k.variable != nullptr) options.environment.emplace_back(k.variable, k.value);
    const RunResult r = RunTool({"-q", input, "0.7", Path("c.png"), Path("t.png")}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RuntimeSpinCounts(r.err), k.spinCounts) << r.err;
    // The same bytes as a run that starts once.
    const RunResult once = RunTool({"-q", input, "0.7", Path("c1.png"), Path("t1.png")});
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(ReadFile(Path("c.png")), ReadFile(Path("c1.png")));
    EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t1.png")));
  }
}

TEST_F(TvsplitCli, IterationsOptionSetsTheSolversBudget) {
  const uint32_t nx = 17, ny = 12;
  const std::string input = WriteRandomImage("in.png", nx, ny, 1, 23u);
  const Decoded in = Decode(input);
  std::vector<float> f(in.samples.begin(), in.samples.end());
  const float lambda = 0.45f;
  std::unique_ptr<float[]> full(Chambolle_TV_L1(f.data(), 1000, 0.35f, 0.35f, lambda, 1.0f, nx, ny));
  struct Case {
    const char *why;
    int iterations;
  };
  for (const Case &k : {Case{"none: the cartoon is the input", 0}, Case{"fewer than the first energy test", 10},
                        Case{"past energy tests, before the run would stop", 40}}) {
    SCOPED_TRACE(k.why);
    const RunResult r = RunTool({"-i", std::to_string(k.iterations), input, "0.45", Path("c.png"), Path("t.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::unique_ptr<float[]> u(Chambolle_TV_L1(f.data(), k.iterations, 0.35f, 0.35f, lambda, 1.0f, nx, ny));
    const std::size_t plane = std::size_t{nx} * ny;
    const std::vector<unsigned char> cartoon = Quantised(u.get(), plane);
    const std::vector<unsigned char> texture = Quantised(Texture(f.data(), u.get(), plane).data(), plane);
    EXPECT_NE(cartoon, Quantised(full.get(), plane)) << "fixture cannot tell this budget from the default";
    EXPECT_EQ(Decode(Path("c.png")).samples, cartoon);
    EXPECT_EQ(Decode(Path("t.png")).samples, texture);
    if (k.iterations == 0) {
      EXPECT_EQ(cartoon, in.samples);
    }
  }
}

TEST_F(TvsplitCli, FailedWritesAreReportedAndTheOtherStillWritten) {
  const std::string input = WriteRandomImage("in.png", 7, 7, 1, 5u);
  const std::string bad = Path("no/such/dir.png"), dir = Path("a_directory");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string missing = "... failed to save png image " + bad + ": No such file or directory\n";
  struct Case {
    const char *why;
    std::string cartoon, texture;
    std::string before, after;  // messages before and after the timing line
    bool split;                 // whether the split ran (and printed the timing line)
    bool cartoonWritten, textureWritten;
  };
  const Case cases[] = {
      {"a cartoon that cannot be created is reported before the split", bad, Path("t.png"), missing, "", true, false,
       true},
      {"likewise the texture", Path("c.png"), bad, missing, "", true, true, false},
      {"neither can be created: no split at all", bad, dir,
       missing + "... failed to save png image " + dir + ": Is a directory\n", "", false, false, false},
      {"a device that fails only when written is reported after the split", "/dev/full", Path("t.png"), "",
       "... failed to save png image /dev/full: No space left on device\n", true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::remove(Path("c.png").c_str());
    std::remove(Path("t.png").c_str());
    const RunResult r = RunTool({input, "1", c.cartoon, c.texture});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.out.substr(0, c.before.size()), c.before) << r.out;
    const std::string rest = r.out.substr(c.before.size());
    const std::string timing = rest.substr(0, rest.find('\n') + 1);
    EXPECT_EQ(IsTimingLine(timing), c.split) << r.out;
    EXPECT_EQ(rest.substr(c.split ? timing.size() : 0), c.after);
    EXPECT_EQ(Exists(Path("c.png")), c.cartoonWritten);
    EXPECT_EQ(Exists(Path("t.png")), c.textureWritten);
  }
  EXPECT_FALSE(Exists(Path("no")));
}

TEST_F(TvsplitCli, StandardStreamsCarryOnlyPngBytes) {
  const std::string input = WriteRandomImage("in.png", 11, 6, 3, 6u);
  const RunResult files = RunTool({input, "1", Path("c.png"), Path("t.png")});
  ASSERT_EQ(files.status, 0);

  // Input from standard input, cartoon to standard output: messages move to standard error.
  RunOptions fromInput;
  fromInput.stdinPath = input;
  const RunResult piped = RunTool({"-", "1", "-", Path("t2.png")}, fromInput);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, ReadFile(Path("c.png")));
  EXPECT_EQ(ReadFile(Path("t2.png")), ReadFile(Path("t.png")));
  EXPECT_TRUE(IsTimingLine(piped.err)) << piped.err;

  // Texture to standard output, failed cartoon write reported on standard error.
  const std::string bad = Path("no/dir.png");
  const RunResult texOut = RunTool({input, "1", bad, "-"});
  EXPECT_EQ(texOut.status, 1);
  EXPECT_EQ(texOut.out, ReadFile(Path("t.png")));
  EXPECT_EQ(texOut.err.substr(0, texOut.err.find('\n') + 1),
            "... failed to save png image " + bad + ": No such file or directory\n");
  EXPECT_TRUE(IsTimingLine(texOut.err.substr(texOut.err.find('\n') + 1))) << texOut.err;

  // A name that merely starts with a hyphen is an ordinary file, and messages stay on standard output.
  RunOptions inDirectory;
  inDirectory.workingDirectory = dir_;
  const RunResult dashName = RunTool({input, "1", "-c.png", "-t.png"}, inDirectory);
  EXPECT_EQ(dashName.status, 0) << dashName.err;
  EXPECT_EQ(ReadFile(Path("-c.png")), ReadFile(Path("c.png")));
  EXPECT_EQ(ReadFile(Path("-t.png")), ReadFile(Path("t.png")));
  EXPECT_TRUE(IsTimingLine(dashName.out)) << dashName.out;
  EXPECT_EQ(dashName.err, "");
}

TEST_F(TvsplitCli, SameOutputOnOneProcessorAndOnAll) {
  const std::string input = WriteRandomImage("in.png", 45, 31, 3, 8u);
  const RunResult all = RunTool({input, "0.6", Path("c_all.png"), Path("t_all.png")});
  RunOptions one;
  one.oneCpu = true;
  const RunResult single = RunTool({input, "0.6", Path("c_one.png"), Path("t_one.png")}, one);
  ASSERT_EQ(all.status, 0);
  ASSERT_EQ(single.status, 0);
  EXPECT_EQ(ReadFile(Path("c_all.png")), ReadFile(Path("c_one.png")));
  EXPECT_EQ(ReadFile(Path("t_all.png")), ReadFile(Path("t_one.png")));
}

#if !defined(__SANITIZE_ADDRESS__)
// An address-space limit lets the image be read but not solved: the tool reports it and writes nothing.
// (AddressSanitizer's shadow memory needs terabytes of address space, far beyond any such limit, so these run
// in builds without it.)
TEST_F(TvsplitCli, ImageTooLargeForMemoryIsReported) {
  const uint32_t side = 4096;
  std::vector<unsigned char> flat(static_cast<std::size_t>(side) * side, 17);
  ASSERT_EQ(io_png_write_u8(Path("big.png").c_str(), flat.data(), side, side, 1), 0);
  RunOptions limited;
  // Reading needs about 110 MB; the split about 300 MB (the input, which the texture replaces, and the cartoon
  // as bytes, the channel being split, its cartoon and the dual field as floats: 18 bytes a pixel); the threads'
  // stacks up to 8 MB each, on as many processors as there are: the limit lies between the two on one processor
  // and on fifteen.
  limited.addressLimit = 300u << 20;
  const RunResult r = RunTool({Path("big.png"), "1", Path("c.png"), Path("t.png")}, limited);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "error :: not enough memory for " + Path("big.png") + "\n");
  EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png")));
}

// Runs of 16 threads of 8 MB stacks (128 MB of address space) on a 2048x2048 RGB image of random samples (a
// 12 MB file): the stages then fall at the same limits on any machine, whatever its processor count. Measured
// (strace, the allocation that fails first): up to about 128 MB the team cannot start in full and the
// compressed file does not fit; then the reader's rows and 8-bit planes (12 MB), the driver's cartoon samples
// (12 MB; the texture takes the input's place), the channel's cartoon as floats (16 MB; the solver reads the
// 8-bit samples as they are), and last the solver's dual field (two times 16 MB) and smaller buffers; from about
// 220 MB the run succeeds.
TEST_F(TvsplitCli, RunningOutOfMemoryAtAnyStageIsReported) {
  const std::string input = WriteRandomImage("big.png", 2048, 2048, 3, 24u);
  enum class Team { kFewer, kFull, kEither };
  struct Case {
    rlim_t megabytes;
    Team team;
    const char *stage;
  };
  const Case cases[] = {
      {16, Team::kFewer, "thread start: room for one more thread at most; the read"},
      {48, Team::kFewer, "thread start, then the compressed file"},
      {96, Team::kFewer, "thread start, then the compressed file"},
      {128, Team::kEither, "the last threads or the compressed file"},
      {144, Team::kFull, "the reader's planes"},
      {160, Team::kFull, "the reader's rows"},
      {176, Team::kFull, "the driver's cartoon"},
      {192, Team::kFull, "the channel's cartoon and the solver's dual field"},
      {208, Team::kFull, "the solver's smaller buffers"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.megabytes) + " MB: " + k.stage);
    RunOptions limited;
    limited.addressLimit = k.megabytes << 20;
    limited.environment.assign(std::begin(kShowTeam), std::end(kShowTeam));
    limited.environment.emplace_back("OMP_STACKSIZE", "8M");
    const RunResult r = RunTool({"--threads", "16", input, "0.5", Path("c.png"), Path("t.png")}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error :: not enough memory for " + input + "\n");
    EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png")));
    // Nothing from a runtime, nor from libpng.
    std::string other;
    const std::vector<int> team = TeamSizes(r.err, &other);
    EXPECT_TRUE(other.empty()) << other;
    ASSERT_FALSE(team.empty());
    if (k.team == Team::kFewer) {
      EXPECT_LT(team[0], 16);
    } else if (k.team == Team::kFull) {
      EXPECT_TRUE(StartedTeamOf(team, 16)) << r.err;
    }
  }
}

// Threads the system cannot create are left out: the run goes on with the others, to the same bytes.
TEST_F(TvsplitCli, ThreadsThatCannotStartAreLeftOut) {
  const std::string input = WriteRandomImage("in.png", 40, 301, 3, 25u);
  const RunResult reference = RunTool({"-t", "1", input, "0.6", Path("c_ref.png"), Path("t_ref.png")});
  ASSERT_EQ(reference.status, 0);
  // 64 threads of 16 MB stacks would need 1 GB; the probe must count with the runtime's stack size, not the
  // system's default, or the runtime fails to create the threads counted. The size is read as the runtime
  // reads it, in each of its spellings: a number alone is kilobytes.
  const struct {
    const char *variable, *value;
  } settings[] = {{"OMP_STACKSIZE", "16M"},
                  {"OMP_STACKSIZE", "16384"},
                  {"OMP_STACKSIZE", " 16384 k "},
                  {"OMP_STACKSIZE", "16777216B"},
                  {"GOMP_STACKSIZE", "16384"}};
  for (const auto &setting : settings) {
    SCOPED_TRACE(std::string(setting.variable) + "='" + setting.value + "'");
    RunOptions limited;
    limited.addressLimit = 160u << 20;
    limited.environment.assign(std::begin(kShowTeam), std::end(kShowTeam));
    limited.environment.emplace_back(setting.variable, setting.value);
    const RunResult r = RunTool({"-t", "64", input, "0.6", Path("c.png"), Path("t.png")}, limited);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(IsTimingLine(r.out)) << r.out;
    std::string other;
    const std::vector<int> team = TeamSizes(r.err, &other);
    EXPECT_EQ(other, "");
    ASSERT_FALSE(team.empty());
    EXPECT_TRUE(team[0] > 1 && team[0] < 64) << r.err;
    EXPECT_TRUE(StartedTeamOf(team, team[0])) << r.err;
    EXPECT_EQ(ReadFile(Path("c.png")), ReadFile(Path("c_ref.png")));
    EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t_ref.png")));
  }
}
#endif

// ---------------------------------------------------------------------------------------------------------------
// Every kind of PNG, split as its colours; 16-bit outputs with --depth 16.

namespace fs = std::filesystem;

std::string DataPath(const std::string &name) { return std::string(TVSPLIT_TEST_DATA) + "/" + name; }

// The colours of a PngSuite file as pypng decodes them (png_reference.py, at build time): nc planes at 16 bits,
// from a file of `bits` (8: every sample a multiple of 257).
struct Colours {
  bool image = false;
  std::size_t nx = 0, ny = 0, nc = 0;
  int bits = 0;
  std::vector<uint16_t> samples;
};

Colours LoadColours(const std::string &name) {
  Colours r;
  const std::string bytes = ReadFile((fs::path(TVSPLIT_PNG_REFERENCE) / (name + ".colours")).string());
  const std::size_t eol = bytes.find('\n');
  std::istringstream head(bytes.substr(0, eol == std::string::npos ? 0 : eol));
  std::string kind;
  if (!(head >> kind) || kind != "colours" || !(head >> r.nx >> r.ny >> r.nc >> r.bits)) return r;
  const std::size_t count = r.nx * r.ny * r.nc;
  if (bytes.size() != eol + 1 + 2 * count) return r;
  r.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    r.samples[i] = uint16_t(static_cast<unsigned char>(bytes[eol + 1 + 2 * i]) |
                            static_cast<unsigned char>(bytes[eol + 2 + 2 * i]) << 8);
  r.image = true;
  return r;
}

// A tool output as plain libpng decodes it: grey or RGB of `channels`, at `depth` bits, Adam7; samples planar,
// 16-bit ones from their two bytes.
std::vector<unsigned> DecodeOutput(const std::string &path, std::size_t nx, std::size_t ny, int channels, int depth) {
  const libpng_decode::Decoded d = libpng_decode::DecodeFileWithLibpng(path);
  EXPECT_TRUE(d.ok) << path;
  EXPECT_TRUE(d.w == nx && d.h == ny) << path;
  EXPECT_EQ(d.bit_depth, depth) << path;
  EXPECT_EQ(d.colour_type, libpng_decode::kColourTypeOf[channels]) << path;
  EXPECT_EQ(d.interlace, PNG_INTERLACE_ADAM7) << path;
  const std::size_t n = nx * ny, bytes = std::size_t(depth) / 8;
  std::vector<unsigned> planes(n * channels);
  if (d.pixels.size() != planes.size() * bytes) return {};
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      const unsigned char *p = &d.pixels[(i * channels + c) * bytes];
      planes[c * n + i] = depth == 16 ? unsigned(p[0] << 8 | p[1]) : p[0];
    }
  return planes;
}

// The samples the tool must write for float results: 8-bit, or 16-bit (v * 257), through io_png's quantisers.
std::vector<unsigned> Stored(const std::vector<float> &samples, int depth) {
  std::vector<unsigned> out(samples.size());
  if (depth == 16) {
    std::vector<uint16_t> q(samples.size());
    io_png_quantise(samples.data(), samples.size(), IO_PNG_U16, q.data());
    std::copy(q.begin(), q.end(), out.begin());
  } else {
    const std::vector<unsigned char> q = Quantised(samples.data(), samples.size());
    std::copy(q.begin(), q.end(), out.begin());
  }
  return out;
}

// The split of planes (k of nx by ny) at λ through the library, as the tool's outputs must hold it.
struct ExpectedSplit {
  std::vector<unsigned> cartoon, texture;
};

ExpectedSplit SplitThroughTheLibrary(const std::vector<float> &input, std::size_t nx, std::size_t ny, int k,
                                     float lambda, int depth) {
  std::vector<float> cartoon(input.size()), texture(input.size());
  tvsplit::SplitPlanes(input.data(), nx, ny, k, lambda, tvsplit::kIterations, cartoon.data(), texture.data());
  return {Stored(cartoon, depth), Stored(texture, depth)};
}

std::vector<std::string> PngSuiteImages() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(DataPath("pngsuite")))
    if (entry.path().extension() == ".png" && entry.path().filename().string()[0] != 'x')
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The whole PNG test suite (every colour type and bit depth, interlaced or not, with and without transparency),
// at both depths: the outputs are the split of the image's colours as pypng decodes them, alpha dropped; the
// input is those colours on 0..255, at 16 bits with --depth 16 (v / 257). The 8-bit grey, grey+alpha, RGB and
// RGBA files also give the very bytes of the stored samples' reader, split and written as before.
TEST_F(TvsplitCli, EveryKindOfPngIsSplitAsItsColours) {
  const std::vector<std::string> names = PngSuiteImages();
  ASSERT_GT(names.size(), 150u);
  const float lambda = 0.5f;
  int palettes = 0, lowBitGrey = 0, sixteen = 0, unchanged = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const Colours colours = LoadColours(name);
    ASSERT_TRUE(colours.image) << "no reference colours";
    const int k = tvsplit::ProcessedChannels(colours.nc);
    const std::size_t n = colours.nx * colours.ny;
    const std::string file = DataPath("pngsuite/" + name);
    for (const int depth : {8, 16}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth);
      std::vector<float> input(n * k);
      for (std::size_t i = 0; i < input.size(); ++i) {
        const uint16_t v = colours.samples[i];
        input[i] = depth == 16 && colours.bits == 16 ? float(v) / 257.0f : float(v >> 8);
      }
      const ExpectedSplit expected = SplitThroughTheLibrary(input, colours.nx, colours.ny, k, lambda, depth);
      const RunResult r =
          RunTool({"-q", "-t", "1", "--depth", std::to_string(depth), file, "0.5", Path("c.png"), Path("t.png")});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(DecodeOutput(Path("c.png"), colours.nx, colours.ny, k, depth), expected.cartoon);
      EXPECT_EQ(DecodeOutput(Path("t.png"), colours.nx, colours.ny, k, depth), expected.texture);
    }
    const std::string head = ReadFile(file).substr(24, 2);
    const int bits = head[0], colourType = head[1];
    palettes += colourType == 3;
    lowBitGrey += colourType == 0 && bits < 8;
    sixteen += bits == 16;
    if (bits == 8 && colourType != 3) {
      // What the stored samples' reader gives, split and written by io_png_write_f32.
      std::size_t nx = 0, ny = 0, nc = 0;
      std::unique_ptr<float, decltype(&std::free)> stored(io_png_read_f32(file.c_str(), &nx, &ny, &nc), &std::free);
      ASSERT_NE(stored, nullptr);
      std::vector<float> cartoon(n * k), texture(n * k);
      tvsplit::SplitPlanes(stored.get(), nx, ny, k, lambda, tvsplit::kIterations, cartoon.data(), texture.data());
      ASSERT_EQ(io_png_write_f32(Path("c_stored.png").c_str(), cartoon.data(), nx, ny, k), 0);
      ASSERT_EQ(io_png_write_f32(Path("t_stored.png").c_str(), texture.data(), nx, ny, k), 0);
      ASSERT_EQ(RunTool({"-q", "-t", "1", file, "0.5", Path("c.png"), Path("t.png")}).status, 0);
      EXPECT_EQ(ReadFile(Path("c.png")), ReadFile(Path("c_stored.png"))) << "the cartoon's bytes changed";
      EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t_stored.png"))) << "the texture's bytes changed";
      ++unchanged;
    }
  }
  // The table covers what it claims to.
  EXPECT_GT(palettes, 20);
  EXPECT_GT(lowBitGrey, 10);
  EXPECT_GT(sixteen, 20);
  EXPECT_GT(unchanged, 40);
}

// The samples of a 16-bit grey image whose detail lies in 1000..1200 of 65535: a disc of 1200 on 1000, with a
// ripple of 0..40 across it.
std::vector<uint16_t> NarrowRangeImage(uint32_t nx, uint32_t ny) {
  std::vector<uint16_t> v(std::size_t{nx} * ny);
  for (uint32_t y = 0; y < ny; ++y)
    for (uint32_t x = 0; x < nx; ++x) {
      const int dx = int(x) - int(nx) / 2, dy = int(y) - int(ny) / 2;
      const bool disc = dx * dx + dy * dy < int(nx * nx) / 9;
      v[std::size_t{y} * nx + x] = uint16_t((disc ? 1160 : 1000) + (x * 7 + y * 3) % 41);
    }
  return v;
}

std::size_t DistinctValues(std::vector<unsigned> v) {
  std::sort(v.begin(), v.end());
  return std::size_t(std::unique(v.begin(), v.end()) - v.begin());
}

// A narrow-range 16-bit image keeps its detail with --depth 16: both outputs are the split of v / 257 in floats,
// stored at 16 bits; they decode so with libpng, PIL and pngcheck. At 8 bits the same image holds two values.
TEST_F(TvsplitCli, DepthSixteenKeepsTheDetailOfANarrowRange) {
  const uint32_t nx = 48, ny = 36;
  const std::vector<uint16_t> samples = NarrowRangeImage(nx, ny);
  ASSERT_EQ(io_png_write(Path("narrow.png").c_str(), samples.data(), IO_PNG_U16, nx, ny, 1, IO_PNG_COMPRESSION_DEFAULT),
            0);
  std::vector<float> input(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) input[i] = float(samples[i]) / 257.0f;
  const float lambda = 0.4f;
  const ExpectedSplit expected = SplitThroughTheLibrary(input, nx, ny, 1, lambda, 16);

  const RunResult r = RunTool({"--depth", "16", Path("narrow.png"), "0.4", Path("c.png"), Path("t.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsTimingLine(r.out)) << r.out;
  const std::vector<unsigned> cartoon = DecodeOutput(Path("c.png"), nx, ny, 1, 16);
  const std::vector<unsigned> texture = DecodeOutput(Path("t.png"), nx, ny, 1, 16);
  EXPECT_EQ(cartoon, expected.cartoon);
  EXPECT_EQ(texture, expected.texture);
  EXPECT_GT(DistinctValues(cartoon), 100u) << "the cartoon lost the detail";
  EXPECT_GT(DistinctValues(texture), 100u) << "the texture lost the detail";
  for (const char *output : {"c.png", "t.png"}) {
    SCOPED_TRACE(output);
    const std::vector<unsigned> &want = std::string(output) == "c.png" ? cartoon : texture;
    std::string raw;
    for (unsigned v : want) raw += {char(v >> 8), char(v & 0xff)};
    ASSERT_TRUE(test_files::WriteFile(Path("expected.raw"), raw));
    EXPECT_EQ(std::system(("pngcheck -q " + Path(output) + " > /dev/null").c_str()), 0) << "pngcheck";
    const std::string pil = std::string(TVSPLIT_REFERENCE_PYTHON) + " " + TVSPLIT_ACCEPT_SCRIPT + " " + Path(output) +
                            " " + Path("expected.raw") + " - 16";
    EXPECT_EQ(std::system(pil.c_str()), 0) << pil;
  }

  // Without the option the samples lose their low byte: the image is 3s and 4s, its cartoon a few grey levels.
  const RunResult eight = RunTool({"-q", Path("narrow.png"), "0.4", Path("c8.png"), Path("t8.png")});
  ASSERT_EQ(eight.status, 0) << eight.err;
  const std::vector<unsigned> flat = DecodeOutput(Path("c8.png"), nx, ny, 1, 8);
  EXPECT_LE(DistinctValues(flat), 3u);
  EXPECT_LE(*std::max_element(flat.begin(), flat.end()), 5u);
}

// 16-bit outputs, encoded in several pieces, have the same bytes at 1, 2 and all threads; an 8-bit input with
// --depth 16 splits as at 8 bits, each output sample stored times 257.
TEST_F(TvsplitCli, DepthSixteenOutputsAreTheSameAtEveryThreadCount) {
  const uint32_t nx = 300, ny = 200;
  // 16-bit RGB rows of 300 pixels: 360 kB to deflate, two pieces.
  ASSERT_GT(std::size_t{nx} * ny * 3 * 2, std::size_t{1} << 18);
  const std::string input = WriteRandomImage("in.png", nx, ny, 3, 41u);
  const RunResult all = RunTool({"-q", "-d", "16", input, "0.6", Path("c.png"), Path("t.png")});
  ASSERT_EQ(all.status, 0) << all.err;
  for (const char *threads : {"1", "2"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const RunResult r = RunTool({"-q", "-d", "16", "-t", threads, input, "0.6", Path("c_n.png"), Path("t_n.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Path("c_n.png")), ReadFile(Path("c.png")));
    EXPECT_EQ(ReadFile(Path("t_n.png")), ReadFile(Path("t.png")));
  }
  const Decoded in = Decode(input);
  const std::vector<float> f(in.samples.begin(), in.samples.end());
  const ExpectedSplit expected = SplitThroughTheLibrary(f, in.nx, in.ny, 3, 0.6f, 16);
  EXPECT_EQ(DecodeOutput(Path("c.png"), in.nx, in.ny, 3, 16), expected.cartoon);
  EXPECT_EQ(DecodeOutput(Path("t.png"), in.nx, in.ny, 3, 16), expected.texture);
}

// ---------------------------------------------------------------------------------------------------------------
// Hostile files: a header that claims a huge image, or a chunk that claims a gigabyte, behind a few hundred bytes.

constexpr long kMaxRssKb = 64 * 1024;

TEST_F(TvsplitCli, HostileFilesAreRefusedInLittleMemory) {
  const char *const files[] = {
      "hostile/header_grey8_100000x100000.png",  // 10 GB of rows claimed
      "hostile/header_rgba16_1000000x1000000_interlaced.png",
      "hostile/header_grey1_1000000x1000000.png",
      "hostile/header_palette1_1x1000000.png",  // a million tiny rows
      "crashers/huge_tEXt_chunk.png",           // 1 GiB text buffers
      "crashers/huge_zTXt_chunk.png",
      "crashers/huge_iTXt_chunk.png",
      "crashers/huge_sPLT_chunk.png",
  };
  for (const char *file : files) {
    const std::string input = DataPath(file);
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(file) + (piped ? " through a pipe" : ""));
      RunOptions options;
      options.stdinPath = input;
      options.stdinPipe = piped;
      const std::string shown = piped ? "-" : input;
      const RunResult r = RunTool({shown, "1", Path("c.png"), Path("t.png")}, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "error :: " + shown + " not found  or not a correct png image \n");
      EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png")));
      EXPECT_LT(r.maxRssKb, kMaxRssKb);
    }
  }
}

TEST_F(TvsplitCli, CompressedTextBeyondTheLimitIsDroppedInLittleMemory) {
  // 20 KB of zTXt inflating to 20 MB in front of a valid 8x1 ramp.
  const RunResult r =
      RunTool({DataPath("hostile/text_ztxt_20MB_grey8_8x1.png"), "1", Path("c.png"), Path("t.png")}, OneCpu());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(IsTimingLine(r.out)) << r.out;
  EXPECT_EQ(Decode(Path("c.png")).nx, 8u);
  EXPECT_LT(r.maxRssKb, kMaxRssKb);
}

// ---------------------------------------------------------------------------------------------------------------
// Standard streams that are empty, closed, full or abandoned: the documented failure, never a crash or a hang.

TEST_F(TvsplitCli, UnusableStandardInputIsAnUnreadableInput) {
  struct Case {
    const char *why;
    RunOptions options;
  };
  RunOptions empty, closed, emptyPipe;
  closed.closeStdin = true;
  emptyPipe.stdinPath = "/dev/null";
  emptyPipe.stdinPipe = true;
  for (const Case &c :
       {Case{"empty (< /dev/null)", empty}, Case{"closed (<&-)", closed}, Case{"a pipe closed at once", emptyPipe}}) {
    SCOPED_TRACE(c.why);
    const RunResult r = RunTool({"-", "1", Path("c.png"), Path("t.png")}, c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error :: - not found  or not a correct png image \n");
    EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png")));
  }
}

TEST_F(TvsplitCli, UnwritableStandardOutputIsAFailedWrite) {
  const RunOptions oneCpu = OneCpu();
  const std::string input = SplitReference(3, 11u);
  struct Case {
    const char *why;
    RunOptions options;
    const char *reason;
  };
  RunOptions closed = oneCpu, full = oneCpu, broken = oneCpu;
  closed.closeStdout = true;
  full.stdoutPath = "/dev/full";
  broken.stdoutBrokenPipe = true;
  for (const Case &c :
       {Case{"closed (>&-)", closed, "Bad file descriptor"}, Case{"a full device", full, "No space left on device"},
        Case{"a pipe nobody reads", broken, "Broken pipe"}}) {
    for (const bool cartoonToStdout : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (cartoonToStdout ? ", cartoon to -" : ", texture to -"));
      std::remove(Path("c.png").c_str());
      std::remove(Path("t.png").c_str());
      const std::string cartoon = cartoonToStdout ? "-" : Path("c.png");
      const std::string texture = cartoonToStdout ? Path("t.png") : "-";
      const RunResult r = RunTool({input, "1", cartoon, texture}, c.options);
      EXPECT_EQ(r.status, 1);
      const std::string timing = r.err.substr(0, r.err.find('\n') + 1);
      EXPECT_TRUE(IsTimingLine(timing)) << r.err;
      EXPECT_EQ(r.err.substr(timing.size()), std::string("... failed to save png image -: ") + c.reason + "\n");
      // The other output is written in full.
      if (cartoonToStdout) {
        EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t_ref.png")));
      } else {
        EXPECT_EQ(ReadFile(Path("c.png")), ReadFile(Path("c_ref.png")));
      }
    }
  }
}

TEST_F(TvsplitCli, ClosedStandardStreamsDoNotMixWithFiles) {
  // Files opened while a standard descriptor is closed take its number; nothing meant for the stream may land
  // in them.
  const std::string input = SplitReference(1, 12u);
  RunOptions closed = OneCpu();
  closed.closeStdin = closed.closeStdout = true;
  const RunResult r = RunTool({input, "1", Path("c.png"), Path("t.png")}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("c.png")), ReadFile(Path("c_ref.png")));
  EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t_ref.png")));
}

// A run that lasts (its cartoon goes to a FIFO that nobody reads yet) shows a progress line on a terminal, and
// erases it at the end; on a file, or with -q, it shows none.
TEST_F(TvsplitCli, ProgressLineOnlyOnATerminal) {
  const std::string input = SplitReference(3, 31u);
  const std::string fifo = Path("cartoon.fifo");
  const struct {
    const char *why;
    bool terminal, quiet;
  } cases[] = {{"a terminal", true, false}, {"a terminal, -q", true, true}, {"a file", false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions options = OneCpu();
    options.stderrTerminal = c.terminal;
    std::vector<std::string> args{input, "1", fifo, Path("t.png")};
    if (c.quiet) args.insert(args.begin(), "-q");
    child_process::Child tool = child_process::Start(child_process::Tool(args), options);
    const bool shown = c.terminal && !c.quiet;
    if (shown) {
      // Blocked on the FIFO, the run goes on for as long as the test likes: the line comes after a second.
      ASSERT_TRUE(tool.ReadTerminalUntil("tvsplit: writing")) << tool.ErrorsSoFar();
    } else {
      // Long enough for the line to have come, had it been wanted.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const std::string cartoon = ReadFile(fifo);  // lets the run end
    const RunResult r = tool.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cartoon, ReadFile(Path("c_ref.png")));
    EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t_ref.png")));
    if (shown) {
      // Each showing rewrites the line in place, and the last thing shown erases it.
      EXPECT_EQ(r.err.rfind("\r\033[K"), r.err.size() - 4) << r.err;
      EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out.empty(), c.quiet) << r.out;
    ASSERT_EQ(unlink(fifo.c_str()), 0);
  }
}

}  // namespace
