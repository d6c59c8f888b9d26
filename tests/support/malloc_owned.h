// Buffers from malloc, as io_png's readers return them, freed when their owner goes out of scope.
#ifndef TVSPLIT_TESTS_MALLOC_OWNED_H
#define TVSPLIT_TESTS_MALLOC_OWNED_H

#include <cstdlib>
#include <memory>

namespace malloc_owned {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// A malloc array of T.
template <class T>
using Owned = std::unique_ptr<T[], FreeDeleter>;

}  // namespace malloc_owned

#endif  // TVSPLIT_TESTS_MALLOC_OWNED_H
