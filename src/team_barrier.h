// A barrier for the threads of one parallel region that waits by spinning briefly and then by yielding the
// processor: on a machine busy with other work a waiting thread lets the late one run, instead of spinning
// through its time slice as the runtime's own barrier may.
#ifndef TEAM_BARRIER_H
#define TEAM_BARRIER_H

#include <sched.h>

#include <atomic>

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
      generation_.store(generation + 1, std::memory_order_release);
      return;
    }
    for (int spins = 0; generation_.load(std::memory_order_acquire) == generation;) {
      if (spins < kSpins) {
        ++spins;
        Pause();
      } else {
        sched_yield();
      }
    }
  }

 private:
  // A few tens of microseconds: longer than a barrier takes on a quiet machine.
  static constexpr int kSpins = 2000;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<int> arrived_{0};
  std::atomic<unsigned> generation_{0};
};

}  // namespace cartoon_internal

#endif  // TEAM_BARRIER_H
