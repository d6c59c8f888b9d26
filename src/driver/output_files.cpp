// Output files that survive an interrupted run: temporary files tracked for the signal handlers.
#include "output_files.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

namespace tvsplit {
namespace {

// The handlers read the table without locks: each entry is a fixed buffer holding a temporary file's path, and
// its flag says whether that file may exist. An entry is used by one output only, so a handler never sees a
// path being rewritten. A temporary path is longer than its target's, so one that fits no buffer could not
// have been created.
constexpr int kSlots = 8;
char gPaths[kSlots][PATH_MAX];
std::atomic<bool> gLive[kSlots];
std::atomic<int> gSlotsUsed{0};

// A signal that arrives while an output is being created, before its path is in the table, is handled by the
// creating thread as soon as the path is in (the handler may run on any thread).
std::atomic<int> gCreating{0};
std::atomic<int> gPendingSignal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers need lock-free atomics");

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the process by the signal with its default action: at once outside a handler, on the handler's return
// (when the signal is unblocked again) inside one.
void RemoveTemporariesAndRaise(int signal) {
  for (int i = 0; i < kSlots; ++i)
    if (gLive[i].load()) unlink(gPaths[i]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

extern "C" void OnTerminatingSignal(int signal) {
  gPendingSignal.store(signal);
  if (gCreating.load() != 0) return;
  RemoveTemporariesAndRaise(signal);
}

// Puts a temporary file's path into a fresh entry; -1 when the table is full (the file then goes untracked).
int Track(const char *path) {
  const int slot = gSlotsUsed.fetch_add(1);
  if (slot >= kSlots || std::strlen(path) >= sizeof gPaths[0]) return -1;
  std::strcpy(gPaths[slot], path);
  gLive[slot].store(true);
  return slot;
}

}  // namespace

void RemoveOutputsOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnTerminatingSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kSignals) {
    // A signal ignored from the start stays ignored: nohup's SIGHUP, SIGINT of a job started in the background.
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

SignalsHeldOff::SignalsHeldOff() {
  sigset_t held;
  sigemptyset(&held);
  for (const int s : kSignals) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeldOff::~SignalsHeldOff() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

OutputFile::OutputFile(const char *path) {
  gCreating.fetch_add(1);
  error_ = io_png_output_open(path, &output_);
  if (error_ == 0 && io_png_output_temporary(output_) != nullptr) slot_ = Track(io_png_output_temporary(output_));
  if (gCreating.fetch_sub(1) == 1 && gPendingSignal.load() != 0) RemoveTemporariesAndRaise(gPendingSignal.load());
  if (error_ != 0) output_ = nullptr;
}

OutputFile::~OutputFile() {
  if (output_ == nullptr) return;
  io_png_output_discard(output_);
  if (slot_ >= 0) gLive[slot_].store(false);
}

int OutputFile::Write(Samples samples, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc, const Encoding &encoding) {
  return Encode(samples, nx, ny, nc, encoding) != 0 ? error_ : Commit();
}

int OutputFile::Encode(Samples samples, std::uint32_t nx, std::uint32_t ny, std::uint8_t nc, const Encoding &encoding) {
  if (output_ == nullptr || encoded_) return error_ != 0 ? error_ : (error_ = EINVAL);
  error_ = io_png_output_encode(output_, samples.data, samples.sample, nx, ny, nc, encoding.compression);
  if (error_ == 0) {
    encoded_ = true;
  } else {
    Released();
  }
  return error_;
}

int OutputFile::Commit() {
  if (output_ == nullptr || !encoded_) return error_ != 0 ? error_ : (error_ = EINVAL);
  error_ = io_png_output_commit(output_);
  Released();
  return error_;
}

void OutputFile::Released() {
  output_ = nullptr;
  // The temporary file is gone now, renamed or removed; a handler that still unlinks its name finds nothing.
  if (slot_ >= 0) gLive[slot_].store(false);
}

void WriteInOrder(OutputFile &first, Samples firstSamples, OutputFile &second, Samples secondSamples, std::uint32_t nx,
                  std::uint32_t ny, std::uint8_t nc, const Encoding &encoding) {
  std::thread firstCommit;
  if (first.error() == 0 && first.Encode(firstSamples, nx, ny, nc, encoding) == 0) {
    try {
      const SignalsHeldOff mainThreadOnly;
      if (first.IsReplacement()) firstCommit = std::thread([&first] { first.Commit(); });
    } catch (const std::system_error &) {
      // No thread could start: the commit waits its turn below.
    }
    if (!firstCommit.joinable()) first.Commit();
  }
  if (second.error() == 0) second.Encode(secondSamples, nx, ny, nc, encoding);
  if (firstCommit.joinable()) firstCommit.join();
  if (second.error() == 0) second.Commit();
}

}  // namespace tvsplit
