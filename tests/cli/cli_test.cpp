// End-to-end runs of the tvsplit binary: messages, exit statuses, outputs, standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cartoon.h"
#include "io_png.h"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  long maxRssKb = 0;  // peak resident memory of the child
};

// By default standard input is /dev/null and standard output and error are captured.
struct RunOptions {
  std::string stdinPath;          // empty: /dev/null
  bool stdinPipe = false;         // standard input is a pipe carrying the bytes of stdinPath
  bool closeStdin = false;        // descriptor 0 closed, as by <&-
  bool closeStdout = false;       // descriptor 1 closed, as by >&-
  std::string stdoutPath;         // non-empty: standard output goes there (e.g. /dev/full), not captured
  bool stdoutBrokenPipe = false;  // standard output is a pipe that nobody reads
  bool oneCpu = false;            // pin the child to one processor
  rlim_t addressLimit = 0;        // 0: no limit
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Sets up the child's standard streams as the options say, then runs tvsplit in it.
[[noreturn]] void ExecTool(const std::vector<std::string> &args, const RunOptions &options, int stdinFd,
                           int stdoutFd, const std::string &errPath) {
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(stdinFd, 0);
  dup2(stdoutFd, 1);
  dup2(errFd, 2);
  // tvsplit starts with the three standard descriptors only, as from a shell.
  for (int fd : {stdinFd, stdoutFd, errFd})
    if (fd > 2) close(fd);
  if (options.closeStdin) close(0);
  if (options.closeStdout) close(1);
  if (options.oneCpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  if (options.addressLimit != 0) {
    const rlimit limit{options.addressLimit, options.addressLimit};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::vector<char *> argv{const_cast<char *>(TVSPLIT_EXE)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(TVSPLIT_EXE, argv.data());
  _exit(127);
}

// Runs tvsplit with the given arguments; standard output and error are captured through files in dir.
RunResult RunToolIn(const std::string &dir, const std::vector<std::string> &args, const RunOptions &options) {
  const std::string outPath = dir + "stdout";
  const std::string errPath = dir + "stderr";
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (options.stdinPipe && pipe(inPipe) != 0) return {};
  if (options.stdoutBrokenPipe) {
    if (pipe(outPipe) != 0) return {};
    close(outPipe[0]);  // no reader, ever
  }
  std::remove(outPath.c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = options.stdinPipe ? inPipe[0]
                                     : open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(),
                                            O_RDONLY);
    const int out = options.stdoutBrokenPipe    ? outPipe[1]
                    : options.stdoutPath.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                                 : open(options.stdoutPath.c_str(), O_WRONLY);
    if (options.stdinPipe) close(inPipe[1]);
    ExecTool(args, options, in, out, errPath);
  }
  if (options.stdoutBrokenPipe) close(outPipe[1]);
  if (options.stdinPipe) {
    close(inPipe[0]);
    // Small inputs only: they fit in the pipe buffer, so this never waits for the child.
    const std::string bytes = ReadFile(options.stdinPath);
    const ssize_t written = write(inPipe[1], bytes.data(), bytes.size());
    EXPECT_EQ(written, static_cast<ssize_t>(bytes.size()));
    close(inPipe[1]);
  }
  RunResult r;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.maxRssKb = usage.ru_maxrss;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

class TvsplitCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tvsplit_cli_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
  }
  std::string Path(const std::string &name) const { return dir_ + name; }
  RunResult RunTool(const std::vector<std::string> &args, const RunOptions &options = {}) const {
    return RunToolIn(dir_, args, options);
  }

  // Writes an nc-channel image of random 8-bit samples and returns its path.
  std::string WriteRandomImage(const std::string &name, uint32_t nx, uint32_t ny, uint8_t nc, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> data(static_cast<std::size_t>(nx) * ny * nc);
    for (unsigned char &v : data) v = static_cast<unsigned char>(gen() & 0xff);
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

// The nearest whole number, halves up, clamped to the 8-bit range; NaN gives 0.
unsigned char Quantise(float v) {
  const float r = static_cast<float>(std::floor(static_cast<double>(v) + 0.5));
  if (!(r >= 0.0f)) return 0;
  return r > 255.0f ? 255 : static_cast<unsigned char>(r);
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
  for (const std::string &input : {Path("missing.png"), Path("text.png"), std::string("-")}) {
    const RunResult r = RunTool({input, "1", Path("c.png"), Path("t.png")});
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, "error :: " + input + " not found  or not a correct png image \n");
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
      std::vector<float> f(in.samples.begin() + ch * plane, in.samples.begin() + (ch + 1) * plane);
      std::unique_ptr<float[]> u(Chambolle_TV_L1(f.data(), 1000, 0.35f, 0.35f, c.lambdaValue, 1.0f, nx, ny));
      for (std::size_t i = 0; i < plane; ++i) {
        float v = ((f[i] + 20.0f) - u[i]) * 6.375f;
        clampedLow += v < 0.0f;
        clampedHigh += v > 255.0f;
        v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
        ASSERT_EQ(cartoon.samples[ch * plane + i], Quantise(u[i])) << c.why << " cartoon " << ch << "," << i;
        ASSERT_EQ(texture.samples[ch * plane + i], Quantise(v)) << c.why << " texture " << ch << "," << i;
      }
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

TEST_F(TvsplitCli, LambdaTextIsParsedLikeAtof) {
  const std::string input = WriteRandomImage("in.png", 5, 5, 1, 3u);
  struct Case {
    const char *arg, *shown;
  };
  for (const Case c : {Case{"abc", "0"}, Case{"1e-7", "1e-07"}, Case{"0.80", "0.8"}, Case{"2.5xyz", "2.5"},
                       Case{"-1", "-1"}}) {
    const RunResult r = RunTool({input, c.arg, Path("c.png"), Path("t.png")});
    EXPECT_EQ(r.status, 0) << c.arg;
    std::string shown;
    ASSERT_TRUE(IsTimingLine(r.out, &shown)) << r.out;
    EXPECT_EQ(shown, c.shown) << c.arg;
  }
}

TEST_F(TvsplitCli, ExtraArgumentsAreIgnored) {
  const std::string input = WriteRandomImage("in.png", 8, 3, 3, 4u);
  const RunResult r = RunTool({input, "1", Path("c.png"), Path("t.png"), "extra", Path("never.png")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Exists(Path("c.png")) && Exists(Path("t.png")));
  EXPECT_FALSE(Exists(Path("never.png")));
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
      {"a cartoon that cannot be created is reported before the split", bad, Path("t.png"), missing, "", true,
       false, true},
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

  // A name that merely starts with a hyphen is an ordinary file.
  const RunResult dashName = RunTool({input, "1", Path("-c.png"), Path("t3.png")});
  EXPECT_EQ(dashName.status, 0);
  EXPECT_EQ(ReadFile(Path("-c.png")), ReadFile(Path("c.png")));
  EXPECT_TRUE(IsTimingLine(dashName.out));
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
// (AddressSanitizer reserves far more address space than any such limit, so this runs in plain builds.)
TEST_F(TvsplitCli, ImageTooLargeForMemoryIsReported) {
  const uint32_t side = 4096;
  std::vector<unsigned char> flat(static_cast<std::size_t>(side) * side, 17);
  ASSERT_EQ(io_png_write_u8(Path("big.png").c_str(), flat.data(), side, side, 1), 0);
  RunOptions limited;
  limited.addressLimit = 400u << 20;  // reading needs ~100 MB, the solver's planes ~600 MB
  const RunResult r = RunTool({Path("big.png"), "1", Path("c.png"), Path("t.png")}, limited);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "error :: not enough memory for " + Path("big.png") + "\n");
  EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png")));
}
#endif

// ---------------------------------------------------------------------------------------------------------------
// Hostile files: a header that claims a huge image, or a chunk that claims a gigabyte, behind a few hundred bytes.

std::string DataPath(const std::string &name) { return std::string(TVSPLIT_TEST_DATA) + "/" + name; }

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
  RunOptions oneCpu;
  oneCpu.oneCpu = true;
  const RunResult r =
      RunTool({DataPath("hostile/text_ztxt_20MB_grey8_8x1.png"), "1", Path("c.png"), Path("t.png")}, oneCpu);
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
  for (const Case &c : {Case{"empty (< /dev/null)", empty}, Case{"closed (<&-)", closed},
                        Case{"a pipe closed at once", emptyPipe}}) {
    SCOPED_TRACE(c.why);
    const RunResult r = RunTool({"-", "1", Path("c.png"), Path("t.png")}, c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error :: - not found  or not a correct png image \n");
    EXPECT_FALSE(Exists(Path("c.png")) || Exists(Path("t.png")));
  }
}

TEST_F(TvsplitCli, UnwritableStandardOutputIsAFailedWrite) {
  // One processor: these runs are about the streams, and a single thread finishes the split soonest.
  RunOptions oneCpu;
  oneCpu.oneCpu = true;
  const std::string input = WriteRandomImage("in.png", 9, 7, 3, 11u);
  const RunResult reference = RunTool({input, "1", Path("c_ref.png"), Path("t_ref.png")}, oneCpu);
  ASSERT_EQ(reference.status, 0);
  struct Case {
    const char *why;
    RunOptions options;
    const char *reason;
  };
  RunOptions closed = oneCpu, full = oneCpu, broken = oneCpu;
  closed.closeStdout = true;
  full.stdoutPath = "/dev/full";
  broken.stdoutBrokenPipe = true;
  for (const Case &c : {Case{"closed (>&-)", closed, "Bad file descriptor"},
                        Case{"a full device", full, "No space left on device"},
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
  RunOptions oneCpu;
  oneCpu.oneCpu = true;
  const std::string input = WriteRandomImage("in.png", 9, 7, 1, 12u);
  const RunResult reference = RunTool({input, "1", Path("c_ref.png"), Path("t_ref.png")}, oneCpu);
  ASSERT_EQ(reference.status, 0);
  RunOptions closed = oneCpu;
  closed.closeStdin = closed.closeStdout = true;
  const RunResult r = RunTool({input, "1", Path("c.png"), Path("t.png")}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("c.png")), ReadFile(Path("c_ref.png")));
  EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("t_ref.png")));
}

}  // namespace
