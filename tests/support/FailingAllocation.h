// Test support: the global operator new replaced by one that fails on
// request, for tests of what code does when memory runs out. Compile
// FailingAllocation.cc into the test binary itself, which it replaces
// operator new for.

#ifndef CONDENGINE_TESTS_SUPPORT_FAILINGALLOCATION_H_
#define CONDENGINE_TESTS_SUPPORT_FAILINGALLOCATION_H_

#include <atomic>

// The allocation that fails, with std::bad_alloc: the count of allocations
// before it (0: the next one), or -1 for none.
extern std::atomic<long> allocationsBeforeFailure;

#endif  // CONDENGINE_TESTS_SUPPORT_FAILINGALLOCATION_H_
