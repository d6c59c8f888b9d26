// The progress line's text and its timing, drawn tick by tick at times the test chooses (no ticker thread, no
// clock): quiet for the run's first second, then what the run is doing, channels counted from 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "progress.h"

namespace {

using Clock = tvsplit::Progress::Clock;
using std::chrono::milliseconds;

const std::string kErase = "\r\033[K";

// A file standing in for the terminal, read back in pieces: each call gives what was written since the last.
class Stream {
 public:
  Stream() : file_(std::tmpfile()) {}
  ~Stream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  std::FILE *file() const { return file_; }
  std::string New() {
    std::fflush(file_);
    std::fseek(file_, static_cast<long>(read_), SEEK_SET);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    read_ += text.size();
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE *file_;
  std::size_t read_ = 0;
};

// An arbitrary start: the line only counts from it.
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(5);

TEST(ProgressLine, QuietForTheFirstSecondThenShowsEachStageWithChannelsFromOne) {
  Stream stream;
  ASSERT_NE(stream.file(), nullptr);
  {
    tvsplit::Progress line(stream.file(), kStart);
    const struct {
      const char *why;
      std::function<void()> report;  // what the run says before the tick
      int at;                        // the tick's time, in milliseconds from the start
      std::string shown;             // what the tick (or the report) writes
    } steps[] = {
        {"the first tick", [] {}, 0, ""},
        {"a later tick within the first second", [] {}, 250, ""},
        {"the last moment of the first second", [] {}, 999, ""},
        {"one second in: still reading", [] {}, 1000, kErase + "tvsplit: reading"},
        {"the first channel", [&] { line.Solving(0, 3, 0); }, 1250, kErase + "tvsplit: channel 1 of 3, iteration 0"},
        {"the second", [&] { line.Solving(1, 3, 340); }, 1500, kErase + "tvsplit: channel 2 of 3, iteration 340"},
        {"the last", [&] { line.Solving(2, 3, 1000); }, 1750, kErase + "tvsplit: channel 3 of 3, iteration 1000"},
        {"hidden for a message", [&] { line.Hide(); }, 2000, kErase},
        {"a grey image's one channel", [&] { line.Solving(0, 1, 10); }, 2250,
         kErase + "tvsplit: channel 1 of 1, iteration 10"},
        {"writing", [&] { line.Writing(); }, 2500, kErase + "tvsplit: writing"},
    };
    for (const auto &step : steps) {
      SCOPED_TRACE(step.why);
      step.report();
      line.Tick(kStart + milliseconds(step.at));
      EXPECT_EQ(stream.New(), step.shown);
    }
  }
  EXPECT_EQ(stream.New(), kErase) << "the end erases the line";
}

TEST(ProgressLine, ARunWithinItsFirstSecondShowsNothing) {
  Stream stream;
  ASSERT_NE(stream.file(), nullptr);
  {
    tvsplit::Progress line(stream.file(), kStart);
    line.Tick(kStart + milliseconds(250));
    line.Solving(0, 3, 20);
    line.Tick(kStart + milliseconds(500));
    line.Hide();
    line.Writing();
    line.Tick(kStart + milliseconds(750));
  }
  EXPECT_EQ(stream.New(), "") << "not even an erase";
}

}  // namespace
