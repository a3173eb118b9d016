#!/usr/bin/env bash
# Builds the demonstration program alone, with only its build tools, and
# starts it.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh --demo
cmake -S . -B build-demo -G Ninja -DCONDENGINE_BUILD_DEMO=ON -DCONDENGINE_BUILD_TESTS=OFF \
  -DCONDENGINE_BUILD_TOOLS=OFF -DCONDENGINE_BUILD_BENCHMARKS=OFF -DCONDENGINE_BUILD_PYTHON=OFF \
  -DCONDENGINE_BUILD_FUZZERS=OFF -DCONDENGINE_INSTALL=OFF >/dev/null
cmake --build build-demo --target condemo >/dev/null
exec ./build-demo/demo/condemo
