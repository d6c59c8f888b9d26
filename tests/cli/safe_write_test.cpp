// tvsplit interrupted for real, by signals, file-size limits, a full file system and a concurrent run: every
// output is left as it was or replaced whole, and no temporary file remains.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "io_png.h"
#include "test_files.h"

namespace {

using child_process::Child;
using test_files::DirectoryEntries;
using test_files::ReadFile;
using test_files::WriteFile;

// Temporary files of tvsplit in a directory: hidden names ending in ".tmp".
std::vector<std::string> Temporaries(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &name : DirectoryEntries(dir))
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
  return names;
}

class SafeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::FreshTestDirectory("tvsplit_safe");
    // Noise: at λ = 5 the cartoon keeps it (a PNG of about 80 KB) and the texture is flat; at λ = 0.5 the
    // texture holds it.
    const std::vector<unsigned char> noise = test_files::RandomBytes(std::size_t{nx_} * ny_ * 3, 3u);
    input_ = Path("in.png");
    ASSERT_EQ(io_png_write_u8(input_.c_str(), noise.data(), nx_, ny_, 3), 0);
    // Small, valid PNGs for the files that a run must leave alone.
    const unsigned char grey[4] = {1, 2, 3, 4};
    ASSERT_EQ(io_png_write_u8(Path("old.png").c_str(), grey, 2, 2, 1), 0);
    old_ = ReadFile(Path("old.png"));
    std::remove(Path("old.png").c_str());
  }
  void TearDown() override { test_files::RemoveDirectory(dir_); }

  std::string Path(const std::string &name) const { return dir_ + name; }

  // A run of tvsplit; its standard output is captured, or a pipe of one page that the test reads, so that the
  // child blocks in the middle of writing a PNG to it until the test reads on.
  static Child StartTool(const std::vector<std::string> &args, bool pipeOut, rlim_t fileSizeLimit = 0) {
    child_process::Options options;
    options.stdoutPipe = pipeOut;
    options.fileSizeLimit = fileSizeLimit;
    return child_process::Start(child_process::Tool(args), options);
  }

  // The cartoon and texture that an undisturbed run makes of the input at lambda.
  std::pair<std::string, std::string> Reference(const std::string &lambda) {
    const std::string copy = Path("ref_in.png"), c = Path("ref_c.png"), t = Path("ref_t.png");
    EXPECT_TRUE(WriteFile(copy, ReadFile(input_)));
    EXPECT_EQ(StartTool({copy, lambda, c, t}, false).Wait().status, 0);
    std::pair<std::string, std::string> ref{ReadFile(c), ReadFile(t)};
    for (const std::string &p : {copy, c, t}) std::remove(p.c_str());
    EXPECT_FALSE(ref.first.empty() || ref.second.empty());
    return ref;
  }

  static constexpr uint32_t nx_ = 160, ny_ = 160;
  std::string dir_, input_, old_;
};

TEST_F(SafeWrite, SignalsEndTheRunAndLeaveEveryFileWhole) {
  const auto refLargeLambda = Reference("5"), refSmallLambda = Reference("0.5");
  struct Case {
    const char *why;
    int signal;
    const char *lambda;
    bool cartoonToStdout;  // the other output is the file below
    std::string file;      // holds old_ before the run, or is the input
    bool replaced;         // whether the file holds its new PNG when the signal comes
  };
  const Case cases[] = {
      {"SIGINT while writing the cartoon: the texture's temporary file, created before the split, goes", SIGINT, "5",
       true, "t.png", false},
      {"SIGTERM with the input as the texture: the input stays", SIGTERM, "5", true, "in.png", false},
      {"SIGHUP likewise: the texture's temporary file goes", SIGHUP, "0.5", true, "t.png", false},
      {"SIGTERM while writing the texture: the cartoon is already replaced, whole", SIGTERM, "0.5", false, "c.png",
       true},
      {"SIGHUP likewise", SIGHUP, "0.5", false, "c.png", true},
  };
  const std::string input = ReadFile(input_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = Path(c.file);
    const std::string before = c.file == "in.png" ? input : old_;
    ASSERT_TRUE(WriteFile(file, before));
    const auto &ref = std::string(c.lambda) == "5" ? refLargeLambda : refSmallLambda;
    Child run = StartTool({input_, c.lambda, c.cartoonToStdout ? "-" : file, c.cartoonToStdout ? file : "-"}, true);
    // The child writes its first PNG to a pipe of one page and blocks there until this test reads on: the
    // file's temporary file exists, and stays until the signal.
    ASSERT_TRUE(run.WaitForOutput()) << run.ErrorsSoFar();
    if (c.replaced) {
      // The cartoon's commit runs beside the texture's first bytes: wait for its rename (a minute at the most).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (ReadFile(file) != ref.first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      EXPECT_EQ(Temporaries(dir_).size(), 1u) << "the file's temporary file exists until its write";
    }
    run.Signal(c.signal);
    EXPECT_EQ(run.Wait().status, -c.signal) << "the run ends by the signal";
    EXPECT_EQ(ReadFile(file), c.replaced ? ref.first : before);
    EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
    for (const std::string &left : Temporaries(dir_)) std::remove(Path(left).c_str());  // for the next case
    if (c.file == "in.png") {
      ASSERT_TRUE(WriteFile(input_, input));
    }
  }
}

TEST_F(SafeWrite, ASignalIgnoredFromTheStartStaysIgnored) {
  ASSERT_TRUE(WriteFile(Path("t.png"), old_));
  child_process::Options nohup;
  nohup.stdoutPipe = true;
  nohup.ignoredSignals = {SIGHUP};
  Child run = child_process::Start(child_process::Tool({input_, "5", "-", Path("t.png")}), nohup);
  ASSERT_TRUE(run.WaitForOutput());
  // Both are pending together if SIGHUP is not ignored, and the lower-numbered SIGHUP is then delivered first.
  run.Signal(SIGHUP);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().status, -SIGTERM) << "SIGHUP, ignored as under nohup, did not end the run";
  EXPECT_EQ(ReadFile(Path("t.png")), old_);
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
}

TEST_F(SafeWrite, AFileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  const auto ref = Reference("5");
  ASSERT_GT(ref.first.size(), 16384u);
  ASSERT_LT(ref.second.size(), 8192u);
  ASSERT_TRUE(WriteFile(Path("c.png"), old_));
  ASSERT_TRUE(WriteFile(Path("t.png"), old_));
  // The cartoon passes the limit, the texture stays below it.
  const child_process::Result run = StartTool({input_, "5", Path("c.png"), Path("t.png")}, false, 8192).Wait();
  EXPECT_EQ(run.status, 1);
  const std::string &out = run.out;
  const std::string timing = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(timing.rfind("time : ", 0), 0u) << out;
  EXPECT_EQ(out.substr(timing.size()), "... failed to save png image " + Path("c.png") + ": File too large\n");
  EXPECT_EQ(ReadFile(Path("c.png")), old_);
  EXPECT_EQ(ReadFile(Path("t.png")), ref.second) << "the other output is still written";
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
}

// A PNG small enough to stay in the output's buffer until its last flush: the limit fails only that flush, which
// must count like any other write.
TEST_F(SafeWrite, AFailedLastFlushFailsTheWrite) {
  // Noise that the cartoon keeps at λ 5: a PNG of about 1 KiB, above the limit below and within one page of
  // buffer; the texture is flat, a PNG of about 100 bytes, and the messages stay within the limit too.
  const std::vector<unsigned char> noise = test_files::RandomBytes(32 * 32, 9u);
  const std::string small = Path("small.png");
  ASSERT_EQ(io_png_write_u8(small.c_str(), noise.data(), 32, 32, 1), 0);
  ASSERT_EQ(StartTool({"-q", small, "5", Path("ref_c.png"), Path("ref_t.png")}, false).Wait().status, 0);
  const rlim_t limit = 512;
  ASSERT_GT(ReadFile(Path("ref_c.png")).size(), limit);
  ASSERT_LT(ReadFile(Path("ref_c.png")).size(), 4096u);
  ASSERT_LT(ReadFile(Path("ref_t.png")).size(), limit);
  ASSERT_TRUE(WriteFile(Path("c.png"), old_));
  ASSERT_TRUE(WriteFile(Path("t.png"), old_));
  const child_process::Result run = StartTool({"-q", small, "5", Path("c.png"), Path("t.png")}, false, limit).Wait();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "... failed to save png image " + Path("c.png") + ": File too large\n");
  EXPECT_EQ(ReadFile(Path("c.png")), old_);
  EXPECT_EQ(ReadFile(Path("t.png")), ReadFile(Path("ref_t.png")));
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
}

// What a run asks of the file system, seen by strace: each temporary file gets its last bytes, is flushed to
// disk and closed before it is renamed over its target, and the directory is flushed after the rename.
TEST_F(SafeWrite, EachOutputReachesTheDiskBeforeItReplacesItsTarget) {
  const std::string log = Path("strace.log");
  const std::vector<std::string> command{"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-y",
                                         "-s",
                                         "0",
                                         "-o",
                                         log,
                                         "-e",
                                         "trace=write,fsync,fdatasync,close,rename,renameat,renameat2",
                                         TVSPLIT_EXE,
                                         "-q",
                                         input_,
                                         "5",
                                         Path("c.png"),
                                         Path("t.png")};
  const child_process::Result run = child_process::Run(command);
  if (run.status != 0 && run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(run.status, 0) << run.err;
  // One entry per call, in the order the calls began: the call's name and its first argument's path.
  struct Call {
    std::string name, path, second;
  };
  std::vector<Call> calls;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('(');
    const std::size_t name = line.find(' ');
    if (open == std::string::npos || line.find("resumed>") != std::string::npos) continue;
    Call call{line.substr(line.find_first_not_of(' ', name), open - line.find_first_not_of(' ', name)), "", ""};
    // A descriptor shows its file as 3</dir/name>; a path argument is quoted.
    const std::size_t lt = line.find('<', open), quote = line.find('"', open);
    if (lt != std::string::npos && (quote == std::string::npos || lt < quote) && line.compare(open + 1, 1, "\"") != 0) {
      call.path = line.substr(lt + 1, line.find('>', lt) - lt - 1);
    } else if (quote != std::string::npos) {
      const std::size_t end = line.find('"', quote + 1), next = line.find('"', end + 1);
      call.path = line.substr(quote + 1, end - quote - 1);
      if (next != std::string::npos) call.second = line.substr(next + 1, line.find('"', next + 1) - next - 1);
    }
    calls.push_back(call);
  }
  auto last = [&](const std::string &name, const std::string &path, std::size_t before) {
    std::ptrdiff_t found = -1;
    for (std::size_t i = 0; i < before; ++i)
      if (calls[i].name.find(name) == 0 && calls[i].path == path) found = static_cast<std::ptrdiff_t>(i);
    return found;
  };
  int renames = 0;
  for (std::size_t r = 0; r < calls.size(); ++r) {
    if (calls[r].name.rfind("rename", 0) != 0) continue;
    ++renames;
    const std::string temporary = calls[r].path, target = calls[r].second;
    SCOPED_TRACE(temporary + " -> " + target);
    const std::ptrdiff_t written = last("write", temporary, r), synced = last("fsync", temporary, r),
                         closed = last("close", temporary, r);
    EXPECT_GE(written, 0) << "the temporary file was written";
    EXPECT_GT(synced, written) << "flushed to disk after its last bytes";
    EXPECT_GT(closed, synced) << "closed after the flush, before the rename";
    const std::string directory = target.substr(0, target.rfind('/'));
    bool directorySynced = false;
    for (std::size_t i = r + 1; i < calls.size(); ++i)
      directorySynced |= calls[i].name == "fsync" && calls[i].path == directory;
    EXPECT_TRUE(directorySynced) << "the directory is flushed after the rename";
  }
  EXPECT_EQ(renames, 2) << ReadFile(log);
}

// A tmpfs of 64 KiB, most of it taken, mounted for the test when it may mount one (as root).
class FullFileSystem : public SafeWrite {
 protected:
  void SetUp() override {
    SafeWrite::SetUp();
    small_ = Path("small/");
    ASSERT_EQ(mkdir(small_.c_str(), 0755), 0);
    mounted_ = mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  void TearDown() override {
    if (mounted_) umount(small_.c_str());
    SafeWrite::TearDown();
  }
  std::string small_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, AFullFileSystemFailsTheWriteAndKeepsTheOldFile) {
  const auto ref = Reference("5");
  const std::string cartoon = small_ + "c.png";
  ASSERT_TRUE(WriteFile(cartoon, old_));
  rlim_t fileSizeLimit = 0;
  std::string reason = "No space left on device";
  if (mounted_) {
    ASSERT_TRUE(WriteFile(small_ + "filler", std::string(40 * 1024, 'x')));  // leaves less room than the cartoon needs
  } else {
    // Without the right to mount, a file-size limit makes the same write fail half-way.
    fileSizeLimit = 16384;
    reason = "File too large";
  }
  const child_process::Result run = StartTool({input_, "5", cartoon, Path("t.png")}, false, fileSizeLimit).Wait();
  EXPECT_EQ(run.status, 1);
  const std::string &out = run.out;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "... failed to save png image " + cartoon + ": " + reason + "\n");
  EXPECT_EQ(ReadFile(cartoon), old_);
  EXPECT_EQ(ReadFile(Path("t.png")), ref.second);
  EXPECT_EQ(Temporaries(small_), std::vector<std::string>{});
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
}

TEST_F(SafeWrite, ConcurrentRunsOnOnePathLeaveOneWholeFile) {
  // Two inputs: the noise and its negative, with different textures.
  const auto refA = Reference("0.5");
  size_t nx, ny, nc;
  unsigned char *samples = io_png_read_u8(input_.c_str(), &nx, &ny, &nc);
  ASSERT_NE(samples, nullptr);
  for (std::size_t i = 0; i < nx * ny * nc; ++i) samples[i] = static_cast<unsigned char>(255 - samples[i]);
  const std::string inputA = ReadFile(input_);
  ASSERT_EQ(io_png_write_u8(input_.c_str(), samples, nx, ny, nc), 0);
  std::free(samples);
  const std::string inputB = ReadFile(input_);
  const auto refB = Reference("0.5");
  ASSERT_NE(refA.second, refB.second);
  ASSERT_TRUE(WriteFile(Path("a.png"), inputA));
  ASSERT_TRUE(WriteFile(Path("b.png"), inputB));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string shared = Path("shared.png");
    ASSERT_TRUE(WriteFile(shared, old_));
    // Both runs write their cartoon to a pipe first and block there, each with a temporary file for the shared
    // texture live; then both are let go at once.
    Child a = StartTool({Path("a.png"), "0.5", "-", shared}, true);
    Child b = StartTool({Path("b.png"), "0.5", "-", shared}, true);
    ASSERT_TRUE(a.WaitForOutput() && b.WaitForOutput());
    EXPECT_EQ(Temporaries(dir_).size(), 2u) << "both writers of the shared path are under way";
    std::string outA, outB;
    std::thread readA([&] { outA = a.ReadOutput(); });
    outB = b.ReadOutput();
    readA.join();
    EXPECT_EQ(a.Wait().status, 0);
    EXPECT_EQ(b.Wait().status, 0);
    EXPECT_EQ(outA, refA.first);
    EXPECT_EQ(outB, refB.first);
    const std::string result = ReadFile(shared);
    EXPECT_TRUE(result == refA.second || result == refB.second) << "the shared file is one run's texture, whole";
    EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
  }
}

TEST_F(SafeWrite, TheInputCanBeAnOutput) {
  const auto ref = Reference("5");
  EXPECT_EQ(StartTool({input_, "5", input_, Path("t.png")}, false).Wait().status, 0);
  EXPECT_EQ(ReadFile(input_), ref.first) << "read whole first, then replaced whole";
  EXPECT_EQ(ReadFile(Path("t.png")), ref.second);
  EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
}

}  // namespace
