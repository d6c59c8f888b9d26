// The builds of the fused solver's kernels, one per instruction set, and the choice among them: the solver takes
// the fastest this processor supports; the tests and benchmarks go through them all. Every build gives the same
// bits.
#ifndef CARTOON_KERNELS_H
#define CARTOON_KERNELS_H

#include <cstddef>

#include "ordered_sum.h"

namespace cartoon_internal {

class BandPass;
class TermsCollector;

// One instruction set's build of the kernels.
struct RowKernels {
  const char *name;  // the instruction set, as reports print it: "baseline x86-64", "AVX2", …
  bool supported;    // whether this processor runs it
  // One pass of the wavefront over a band, handing the last iteration's energy terms to terms when not null.
  void (*sweep)(const BandPass &pass, TermsCollector *terms);
  TermsFn terms;  // the energy terms; the context is the run's Field
};

// Every build, the portable baseline first (supported everywhere) and faster ones after it.
struct RowKernelTable {
  const RowKernels *entries;
  std::size_t count;
  const RowKernels *begin() const { return entries; }
  const RowKernels *end() const { return entries + count; }
};
RowKernelTable AllRowKernels();

// The last supported build of the table, chosen once: what Chambolle_TV_L1 runs.
const RowKernels &BestRowKernels();

}  // namespace cartoon_internal

#endif  // CARTOON_KERNELS_H
