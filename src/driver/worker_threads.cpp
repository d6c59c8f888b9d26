// Counts the threads that can start, then starts the OpenMP team with that many.
#include "worker_threads.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_line.h"

namespace tvsplit {
namespace {

// The size of a stack setting as the OpenMP runtime reads it: a number of kilobytes, or of bytes, kilobytes,
// megabytes or gigabytes with the suffix B, K, M or G; 0 for no setting or one the runtime would ignore.
std::size_t ParseStackSize(const char *text) {
  if (text == nullptr) return 0;
  char *end = nullptr;
  const unsigned long long size = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  unsigned long long unit = 1024;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'B': unit = 1, ++end; break;
    case 'K': unit = 1024, ++end; break;
    case 'M': unit = 1024 * 1024, ++end; break;
    case 'G': unit = 1024 * 1024 * 1024, ++end; break;
    default: break;
  }
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || size == 0 || size > SIZE_MAX / unit) return 0;
  return static_cast<std::size_t>(size * unit);
}

// The runtime's threads get OMP_STACKSIZE (or else GOMP_STACKSIZE) when set, else the system's default.
std::size_t RuntimeStackSize() {
  const std::size_t size = ParseStackSize(std::getenv("OMP_STACKSIZE"));
  return size != 0 ? size : ParseStackSize(std::getenv("GOMP_STACKSIZE"));
}

// A counted thread lives until the gate opens, so that all of them exist at the same time.
void *WaitAtGate(void *gate) {
  pthread_mutex_lock(static_cast<pthread_mutex_t *>(gate));
  pthread_mutex_unlock(static_cast<pthread_mutex_t *>(gate));
  return nullptr;
}

// How many threads, the caller included, can exist at once, up to wanted (at most kMaxThreads).
int CountStartableThreads(int wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 1;
  const std::size_t stack = RuntimeStackSize();
  if (stack != 0) pthread_attr_setstacksize(&attributes, stack);
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gate);
  pthread_t started[kMaxThreads];
  int count = 0;
  while (count + 1 < wanted && pthread_create(&started[count], &attributes, WaitAtGate, &gate) == 0) ++count;
  pthread_mutex_unlock(&gate);
  for (int i = 0; i < count; ++i) pthread_join(started[i], nullptr);
  pthread_attr_destroy(&attributes);
  return count + 1;
}

}  // namespace

int StartWorkerThreads(int wanted) {
  omp_set_num_threads(CountStartableThreads(std::clamp(wanted, 1, kMaxThreads)));
  // A region with a result the caller uses, which the compiler cannot drop: the runtime creates its threads
  // here. The stacks just released are still free (or cached by the C library) for it.
  int members = 0;
#pragma omp parallel reduction(+ : members)
  members += 1;
  return members;
}

}  // namespace tvsplit
