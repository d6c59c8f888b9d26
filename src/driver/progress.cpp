// The progress line, drawn by a ticker thread from the state the run reports.
#include "progress.h"

#include <unistd.h>

#include <system_error>

namespace tvsplit {
namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kPeriod = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(std::FILE *terminal, bool wanted)
    : terminal_(wanted && isatty(fileno(terminal)) ? terminal : nullptr), start_(Clock::now()) {
  // Without a terminal no ticker starts, and Solving and Writing merely record state that is not
  // drawn.
  if (terminal_ == nullptr) return;
  try {
    ticker_ = std::thread(&Progress::RunTicker, this);
  } catch (const std::system_error &) {
    // No thread, no line: the run itself is unaffected.
  }
}

Progress::Progress(std::FILE *stream, Clock::time_point start) : terminal_(stream), start_(start) {}

Progress::~Progress() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the ticker cannot miss the wake-up between testing stopping_ and
    // going to sleep, which would delay the join by up to kPeriod.
    stopping_ = true;
  }
  wake_.notify_one();
  if (ticker_.joinable()) ticker_.join();
  Hide();
}

void Progress::Solving(int channel, int channels, int iterations) {
  const std::lock_guard<std::mutex> lock(mutex_);
  channel_ = channel;
  channels_ = channels;
  iterations_ = iterations;
  stage_ = Stage::kSolving;
  // Undoes an earlier Hide; the drawing itself is left to the next tick, so frequent calls from
  // the solver write nothing to the terminal.
  hidden_ = false;
}

void Progress::Writing() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stage_ = Stage::kWriting;
  hidden_ = false;
}

void Progress::Hide() {
  const std::lock_guard<std::mutex> lock(mutex_);
  hidden_ = true;
  // Also keeps a null terminal_ from being written to, since shown_ is set only by Show.
  if (!shown_) return;
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
  shown_ = false;
}

void Progress::Show() {
  switch (stage_) {
    case Stage::kReading:
      std::fputs("\r\033[Ktvsplit: reading", terminal_);
      break;
    case Stage::kSolving:
      std::fprintf(terminal_, "\r\033[Ktvsplit: channel %d of %d, iteration %d", channel_ + 1, channels_, iterations_);
      break;
    case Stage::kWriting:
      std::fputs("\r\033[Ktvsplit: writing", terminal_);
      break;
  }
  std::fflush(terminal_);
  shown_ = true;
}

void Progress::Tick(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ShowIfDue(now);
}

void Progress::ShowIfDue(Clock::time_point now) {
  // With ticks near 750 and 1000 ms, the first draws nothing and the second draws if a full second
  // has passed.
  if (terminal_ != nullptr && !hidden_ && now - start_ >= kQuietStart) Show();
}

void Progress::RunTicker() {
  // wait_for releases the mutex while asleep and holds it again on return, as ShowIfDue needs;
  // calling Tick here would lock it twice.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kPeriod, [this] { return stopping_; })) ShowIfDue(Clock::now());
}

}  // namespace tvsplit
