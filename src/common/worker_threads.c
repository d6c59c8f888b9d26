/* Counts the threads that can start, then starts the OpenMP team with that many. */
#include "worker_threads.h"

#include <ctype.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

/* Set only in the child, while it has one thread. */
static volatile sig_atomic_t in_forked_child = 0;

static void note_fork(void) { in_forked_child = 1; }

__attribute__((constructor)) static void watch_forks(void) { pthread_atfork(NULL, NULL, note_fork); }

int tvsplit_in_forked_child(void) { return in_forked_child; }

int tvsplit_threads_for(size_t tasks) { return tasks <= 1 || in_forked_child ? 1 : omp_get_max_threads(); }

/* The size of a stack setting as the OpenMP runtime reads it: a number of kilobytes, or of bytes, kilobytes,
 * megabytes or gigabytes with the suffix B, K, M or G; 0 for no setting or one the runtime would ignore. */
static size_t parse_stack_size(const char *text) {
  if (text == NULL) return 0;
  char *end = NULL;
  const unsigned long long size = strtoull(text, &end, 10);
  if (end == text) return 0;
  while (isspace((unsigned char)*end)) ++end;
  unsigned long long unit = 1024;
  switch (toupper((unsigned char)*end)) {
    case 'B':
      unit = 1, ++end;
      break;
    case 'K':
      unit = 1024, ++end;
      break;
    case 'M':
      unit = 1024 * 1024, ++end;
      break;
    case 'G':
      unit = 1024 * 1024 * 1024, ++end;
      break;
    default:
      break;
  }
  while (isspace((unsigned char)*end)) ++end;
  if (*end != '\0' || size == 0 || size > SIZE_MAX / unit) return 0;
  return (size_t)(size * unit);
}

/* The runtime's threads get OMP_STACKSIZE (or else GOMP_STACKSIZE) when set, else the system's default. */
static size_t runtime_stack_size(void) {
  const size_t size = parse_stack_size(getenv("OMP_STACKSIZE"));
  return size != 0 ? size : parse_stack_size(getenv("GOMP_STACKSIZE"));
}

/* A counted thread lives until the gate opens, so that all of them exist at the same time. */
static void *wait_at_gate(void *gate) {
  pthread_mutex_lock((pthread_mutex_t *)gate);
  pthread_mutex_unlock((pthread_mutex_t *)gate);
  return NULL;
}

/* How many threads, the caller included, can exist at once, up to wanted (at most TVSPLIT_MAX_THREADS); when not all
 * of them could and three or more could, one fewer, so that the run keeps a thread's stack of room for its own
 * memory. */
static int count_startable_threads(int wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 1;
  const size_t stack = runtime_stack_size();
  if (stack != 0) pthread_attr_setstacksize(&attributes, stack);
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gate);
  pthread_t started[TVSPLIT_MAX_THREADS];
  int count = 0;
  while (count + 1 < wanted && pthread_create(&started[count], &attributes, wait_at_gate, &gate) == 0) ++count;
  pthread_mutex_unlock(&gate);
  for (int i = 0; i < count; ++i) pthread_join(started[i], NULL);
  pthread_attr_destroy(&attributes);
  return count + 1 < wanted && count > 1 ? count : count + 1;
}

int tvsplit_start_worker_threads(int wanted) {
  if (in_forked_child) {
    omp_set_num_threads(1);
    return 1;
  }
  if (wanted < 1) wanted = 1;
  if (wanted > TVSPLIT_MAX_THREADS) wanted = TVSPLIT_MAX_THREADS;
  omp_set_num_threads(count_startable_threads(wanted));
  /* A region with a result the caller uses, which the compiler cannot drop: the runtime creates its threads
   * here. The stacks just released are still free (or cached by the C library) for it. */
  int members = 0;
#pragma omp parallel reduction(+ : members)
  members += 1;
  return members;
}
