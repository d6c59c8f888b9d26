/* Starting the OpenMP worker threads of a process (or of one calling thread) without ever asking the runtime for
 * more than can start: the runtime ends the process when it cannot create a team's threads. For C and C++. */
#ifndef TVSPLIT_WORKER_THREADS_H
#define TVSPLIT_WORKER_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The most threads a caller may ask for. */
#define TVSPLIT_MAX_THREADS 1024

/* Starts a team of at most `wanted` threads (the calling thread included; clamped to 1..TVSPLIT_MAX_THREADS) and
 * makes its size the thread count of the calling thread's later parallel regions; returns that size, at least 1.
 * The threads that can really exist at once (with the runtime's stack size) are counted first, and the team has
 * only those. */
int tvsplit_start_worker_threads(int wanted);

#ifdef __cplusplus
}
#endif

#endif /* TVSPLIT_WORKER_THREADS_H */
