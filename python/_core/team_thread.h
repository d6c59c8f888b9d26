// The one thread on which every OpenMP region of tvsplit._core runs.
//
// The OpenMP runtime keeps a team's threads for the thread that started them: regions started from many Python
// threads would each keep a team of their own, and a team that cannot start ends the process. So the module's
// work goes to one thread of its own, one call at a time, whose team is counted before it starts and only ever
// grows to one thread per processor: the module's threads are about one per processor in all, whatever the
// number of callers. Concurrent calls take turns, each on all the processors.
#ifndef TVSPLIT_CORE_TEAM_THREAD_H
#define TVSPLIT_CORE_TEAM_THREAD_H

#include <functional>

namespace tvsplit_core {

// Runs work with at most `threads` OpenMP threads (<= 0: one per processor; never more than the processors) on
// the team thread, and returns when it has ended, rethrowing what it threw. Call without the GIL; work must not
// touch Python objects. Where the team thread cannot run (a child forked after the module was loaded, or a
// thread that could not start), work runs on the calling thread alone, with the same results.
void RunOnTeam(int threads, const std::function<void()> &work);

}  // namespace tvsplit_core

#endif  // TVSPLIT_CORE_TEAM_THREAD_H
