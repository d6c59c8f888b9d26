// The threads on which every OpenMP region of tvsplit._core runs.
//
// The OpenMP runtime keeps a team's threads for the thread that started them: regions started from many Python
// threads would each keep a team of their own, and a team that cannot start ends the process. So the module's
// work goes to a team thread of its own, one call at a time in the whole process, one team thread for each team
// size asked for (one per processor unless a caller asks for fewer). A team thread counts the threads that can
// start and starts its team once, when it is made; its regions then run on one thread or on that whole team
// (tvsplit_threads_for), so the team is never ended and started again. The teams of one thread and of one per
// processor start when the module is loaded, before the caller's own threads and buffers take their room. Concurrent
// calls take turns, each on the processors it asked for: the module's threads stay about one per processor.
#ifndef TVSPLIT_CORE_TEAM_THREAD_H
#define TVSPLIT_CORE_TEAM_THREAD_H

#include <functional>

namespace tvsplit_core {

// Runs work with at most `threads` OpenMP threads (<= 0: one per processor; never more than the processors) on
// the team thread, and returns when it has ended, rethrowing what it threw. Call without the GIL, which it takes
// for a moment when it starts a team; work must not touch Python objects. Where a team of that size cannot
// start, the largest started team of fewer threads runs it (the team of one starts at import); where no team
// thread can run (a child forked after the module was loaded, or no thread could start), work runs on the
// calling thread alone, with the same results.
void RunOnTeam(int threads, const std::function<void()> &work);

// Starts the team threads of one thread and of one per processor, and their teams; called when the module is
// loaded.
void StartTeams();

}  // namespace tvsplit_core

#endif  // TVSPLIT_CORE_TEAM_THREAD_H
