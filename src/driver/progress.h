// The progress line of a long run: on standard error, when it is a terminal, once the run has lasted a second.
#ifndef TVSPLIT_PROGRESS_H
#define TVSPLIT_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tvsplit {

// "tvsplit: reading", "tvsplit: channel 2 of 3, iteration 340", "tvsplit: writing", rewritten in place a few times a
// second by a thread of its own, from one second after the start on. Off unless the stream is a terminal and wanted; a
// thread that cannot start means no line. The line is erased before other messages (Hide) and at the end.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(std::FILE *terminal, bool wanted);
  // The line on `stream`, terminal or not, of a run that started at `start`, with no ticker: the caller draws it
  // with Tick, so that a test can say what the time is.
  Progress(std::FILE *stream, Clock::time_point start);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // What the run is doing: solving channel `channel` (from 0) of `channels`, `iterations` done; or writing.
  void Solving(int channel, int channels, int iterations);
  void Writing();

  // Erases the line and keeps it away, so that messages can be printed, until the next Solving or Writing.
  void Hide();

  // Draws the line as it stands at `now`, as the ticker does a few times a second: not while hidden, nor in the
  // run's first second.
  void Tick(Clock::time_point now);

 private:
  void ShowIfDue(Clock::time_point now);  // with mutex_ held
  void Show();                            // with mutex_ held
  void RunTicker();

  std::FILE *const terminal_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  enum class Stage { kReading, kSolving, kWriting };
  Stage stage_ = Stage::kReading;
  bool stopping_ = false, shown_ = false, hidden_ = false;
  int channel_ = 0, channels_ = 0, iterations_ = 0;
  std::thread ticker_;
};

}  // namespace tvsplit

#endif  // TVSPLIT_PROGRESS_H
