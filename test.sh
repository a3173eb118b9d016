#!/usr/bin/env bash
# Builds and runs every test: the normal build with warnings as errors, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer and under
# ThreadSanitizer, each fuzz target for a bounded time, one quick run of the
# benchmarks, and the formatting check.
#   FUZZ_SECONDS=N   how long each fuzz target runs (default 60)
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

build_and_test() {  # directory, then extra CMake arguments
  local dir=$1
  shift
  echo "=== $dir: build"
  cmake -S . -B "$dir" -G Ninja -DCONDENGINE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $dir: test"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

build_and_test build
build_and_test build-asan -DCONDENGINE_SANITIZERS=address,undefined \
  -DCONDENGINE_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" build_and_test build-tsan -DCONDENGINE_SANITIZERS=thread \
  -DCONDENGINE_BUILD_BENCHMARKS=OFF

echo "=== fuzz: ${fuzz_seconds}s a target"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCONDENGINE_WERROR=ON \
  -DCONDENGINE_BUILD_FUZZERS=ON -DCONDENGINE_BUILD_TESTS=OFF -DCONDENGINE_BUILD_DEMO=OFF \
  -DCONDENGINE_BUILD_BENCHMARKS=OFF -DCONDENGINE_INSTALL=OFF -DCONDENGINE_BUILD_TOOLS=ON \
  -DCONDENGINE_SANITIZERS=address,undefined >/dev/null
cmake --build build-fuzz -j "$jobs"
bash scripts/fuzz.sh "$fuzz_seconds"

echo "=== benchmarks: one quick run"
./build/bench/condengine_bench --benchmark_min_time=0.001 >/dev/null
./build/bench/condengine_set_bench --benchmark_min_time=0.001 >/dev/null
echo "benchmarks ran"

echo "=== formatting"
bash scripts/check-format.sh
echo "all checks passed"
