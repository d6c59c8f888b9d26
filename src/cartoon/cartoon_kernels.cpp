// The sweep and the energy terms built for each instruction set, and the table of them. Each build inlines the
// same row updates (cartoon_rows.h) into its own copy of the wavefront (cartoon_wavefront.h); wider vectors are
// the only difference: the same IEEE square roots, quotients and selects lane by lane (no fused multiply-add,
// floating-point contraction is off everywhere; no approximate reciprocals, which only fast-math would allow).
// A new instruction set adds its build and its entry of the table here.
#include "cartoon_kernels.h"

#include <iterator>

#include "cartoon_wavefront.h"

namespace cartoon_internal {
namespace {

// The portable baseline: whatever the target's default vectors are.
void SweepBaseline(const BandPass &pass, TermsCollector *terms) { pass.Sweep(terms); }
void TermsBaseline(const void *context, std::size_t begin, std::size_t end, float *out) {
  TermsBody(context, begin, end, out);
}

#if defined(__x86_64__)
#define TVSPLIT_AVX2_TARGET __attribute__((target("avx2")))
TVSPLIT_AVX2_TARGET void SweepAvx2(const BandPass &pass, TermsCollector *terms) { pass.Sweep(terms); }
TVSPLIT_AVX2_TARGET void TermsAvx2(const void *context, std::size_t begin, std::size_t end, float *out) {
  TermsBody(context, begin, end, out);
}

// Vectors of 512 bits even where the compiler's tuning would stop at 256: the loops are bound by square roots
// and quotients, which a 512-bit vector does twice as many of at a time.
#define TVSPLIT_AVX512_TARGET __attribute__((target("avx512f,prefer-vector-width=512")))
TVSPLIT_AVX512_TARGET void SweepAvx512(const BandPass &pass, TermsCollector *terms) { pass.Sweep(terms); }
TVSPLIT_AVX512_TARGET void TermsAvx512(const void *context, std::size_t begin, std::size_t end, float *out) {
  TermsBody(context, begin, end, out);
}

// __builtin_cpu_init first: the table may be filled before the runtime's own constructors have run.
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}
#endif

const RowKernels *Table(std::size_t *count) {
  static const RowKernels table[] = {
#if defined(__x86_64__)
    {"baseline x86-64", true, SweepBaseline, TermsBaseline},
    {"AVX2", HasAvx2(), SweepAvx2, TermsAvx2},
    {"AVX-512", HasAvx512(), SweepAvx512, TermsAvx512},
#else
    {"baseline", true, SweepBaseline, TermsBaseline},
#endif
  };
  *count = std::size(table);
  return table;
}

const RowKernels &ChooseBest() {
  const RowKernelTable all = AllRowKernels();
  const RowKernels *best = all.begin();
  for (const RowKernels &kernels : all)
    if (kernels.supported) best = &kernels;
  return *best;
}

}  // namespace

RowKernelTable AllRowKernels() {
  std::size_t count = 0;
  const RowKernels *const entries = Table(&count);
  return {entries, count};
}

const RowKernels &BestRowKernels() {
  static const RowKernels &best = ChooseBest();
  return best;
}

}  // namespace cartoon_internal
