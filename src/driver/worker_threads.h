// Starting the OpenMP worker threads before any large buffer is taken.
#ifndef TVSPLIT_WORKER_THREADS_H
#define TVSPLIT_WORKER_THREADS_H

namespace tvsplit {

// Starts a team of at most `wanted` threads (the calling thread included, 1 <= wanted <= kMaxThreads) and makes
// its size the thread count of every later parallel region; returns that size, at least 1. The OpenMP runtime
// ends the process when it cannot create a team's threads, so the threads that can really exist at once (with
// the runtime's stack size) are counted first, and the team has only those.
int StartWorkerThreads(int wanted);

}  // namespace tvsplit

#endif  // TVSPLIT_WORKER_THREADS_H
