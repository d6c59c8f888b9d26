/* io_png's thread policy: OpenMP's setting, no more threads than tasks, and a watch on forks. */
#include "png_threads.h"

#include <omp.h>
#include <pthread.h>
#include <signal.h>

/* A child forked from a process whose OpenMP threads had started inherits their pool but not the threads, and
 * its first parallel region would wait for them forever: in such a child io_png runs on its thread alone.
 * Set only in the child, while it has one thread. */
static volatile sig_atomic_t in_forked_child = 0;

static void note_fork(void)
{
    in_forked_child = 1;
}

__attribute__((constructor)) static void watch_forks(void)
{
    pthread_atfork(NULL, NULL, note_fork);
}

int io_png_threads_for(size_t tasks)
{
    const int most = in_forked_child ? 1 : omp_get_max_threads();
    return tasks < (size_t)most ? (int)tasks : most;
}
