/* How many threads io_png's parallel regions run on, for the encoder, the readers and the quantiser alike.
 * Internal to io_png, not installed. */
#ifndef PNG_THREADS_H
#define PNG_THREADS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Threads for a parallel region of this many tasks: no more than the tasks or than OpenMP is set to use, and 1
 * in a child forked after the process's threads started (its first parallel region would wait forever for
 * threads it does not have). Regions run serially, with an if clause, when this gives 1. */
int io_png_threads_for(size_t tasks);

#ifdef __cplusplus
}
#endif

#endif /* PNG_THREADS_H */
