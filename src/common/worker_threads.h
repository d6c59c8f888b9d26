/* The OpenMP threads of every unit: how many a region may have, and starting them without ever asking the runtime
 * for more than can start (it ends the process when it cannot create a team's threads). For C and C++. */
#include <stddef.h>

#ifndef TVSPLIT_WORKER_THREADS_H
#define TVSPLIT_WORKER_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The most threads a caller may ask for. */
#define TVSPLIT_MAX_THREADS 1024

/* 1 in a child forked after this library was loaded, 0 otherwise. Such a child inherits the OpenMP runtime's
 * record of the parent's threads but not the threads, and its first parallel region with more than one thread
 * could wait for them forever: every unit runs its regions on the calling thread alone there. */
int tvsplit_in_forked_child(void);

/* Threads for a parallel region of this many tasks: 1 for a single task (or none) and in a forked child, else
 * the count OpenMP is set to use. A region never gets a team of another size on purpose: the runtime ends the
 * threads that a smaller team leaves out, and starting them again for a later, larger team can fail (with too
 * little memory for their stacks) and end the process. A region run with this count (num_threads, or an if
 * clause when it is 1) is safe in a forked child, and once a calling thread's team has started it is never
 * started again. */
int tvsplit_threads_for(size_t tasks);

/* Starts a team of at most `wanted` threads (the calling thread included; clamped to 1..TVSPLIT_MAX_THREADS) and
 * makes its size the thread count of the calling thread's later parallel regions; returns that size, at least 1.
 * The threads that can really exist at once (with the runtime's stack size) are counted first, and the team has
 * only those; when not all could (and three or more could), one fewer, so that the run keeps a stack's worth of
 * room for its memory. In a forked child it starts nothing, sets the count to 1 and returns 1. */
int tvsplit_start_worker_threads(int wanted);

#ifdef __cplusplus
}
#endif

#endif /* TVSPLIT_WORKER_THREADS_H */
