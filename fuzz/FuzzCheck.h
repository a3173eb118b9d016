// The fuzz targets' invariant check: a breach aborts, which libFuzzer
// reports as a finding with the input that caused it.

#ifndef CONDENGINE_FUZZ_FUZZCHECK_H_
#define CONDENGINE_FUZZ_FUZZCHECK_H_

#include <cstdio>
#include <cstdlib>

inline void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

#endif  // CONDENGINE_FUZZ_FUZZCHECK_H_
