// A barrier for the threads of one parallel region that spins briefly and then sleeps until the last thread
// arrives. On a quiet machine no thread sleeps; on a machine busy with other work a waiting thread gives its
// processor away and, being woken rather than yielding over and over, is back as soon as the team can go on.
#ifndef TEAM_BARRIER_H
#define TEAM_BARRIER_H

#include <atomic>
#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <sched.h>
#endif

namespace cartoon_internal {

class TeamBarrier {
 public:
  // Returns once `threads` threads (all of the team, each passing the same count) have arrived. Everything a
  // thread wrote before arriving is visible to every thread after it returns.
  void Wait(int threads) {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
      // No thread leaves before the generation moves on, so none can arrive early at the next wait.
      arrived_.store(0, std::memory_order_relaxed);
      generation_.store(generation + 1, std::memory_order_seq_cst);
      if (sleepers_.load(std::memory_order_seq_cst) > 0) WakeAll();
      return;
    }
    for (int spins = 0; spins < kSpins; ++spins) {
      if (generation_.load(std::memory_order_acquire) != generation) return;
      Pause();
    }
    // A sleeper counted before the last thread looks is woken; one counted after sees the new generation.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (generation_.load(std::memory_order_seq_cst) == generation) Sleep(generation);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  // Some tens of microseconds: longer than the threads of a pass arrive apart on a quiet machine.
  static constexpr int kSpins = 4000;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Sleeps while the generation still reads `generation` (returns at once otherwise, or spuriously).
  void Sleep(unsigned generation) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<unsigned *>(&generation_), FUTEX_WAIT_PRIVATE, generation, nullptr, nullptr, 0);
#else
    (void)generation;
    sched_yield();
#endif
  }

  void WakeAll() {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<unsigned *>(&generation_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#endif
  }

  std::atomic<int> arrived_{0};
  std::atomic<unsigned> generation_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace cartoon_internal

#endif  // TEAM_BARRIER_H
