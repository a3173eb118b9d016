// The replacement of operator new that FailingAllocation.h describes.

#include "tests/support/FailingAllocation.h"

#include <cstdlib>
#include <new>

std::atomic<long> allocationsBeforeFailure{-1};

// GCC takes malloc and free, once inlined, for a mismatched new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The array and nothrow forms call these by default.
void* operator new(std::size_t size) {
  if (allocationsBeforeFailure.load() >= 0 &&
      allocationsBeforeFailure.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
