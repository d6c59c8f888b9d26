/* Large buffers that are filled once and swept many times fault far less, and miss the TLB less, in 2 MiB pages:
 * an advice to the kernel for the whole 2 MiB pages inside a buffer. For C and C++ alike. */
#ifndef TVSPLIT_HUGE_PAGES_H
#define TVSPLIT_HUGE_PAGES_H

#include <stddef.h>
#include <stdint.h>

#include <sys/mman.h>

/* Asks for huge pages over [p, p + bytes), before the buffer is first written. Only advice: where the kernel
 * refuses it, nothing changes but the speed. Buffers under 4 MiB are left alone. */
static inline void tvsplit_advise_huge_pages(void *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const uintptr_t huge = (uintptr_t)1 << 21;
  if (p == NULL || bytes < 2 * huge) return;
  const uintptr_t start = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  const uintptr_t end = ((uintptr_t)p + bytes) & ~(huge - 1);
  if (end > start) (void)madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

#endif /* TVSPLIT_HUGE_PAGES_H */
