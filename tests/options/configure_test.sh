#!/usr/bin/env bash
# Configures the project with each row of option combinations below in a
# temporary folder: a combination that cannot build must stop at configure
# time with a message naming the option to change; the others must configure.
# Usage: configure_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
off="-DCONDENGINE_BUILD_TESTS=OFF -DCONDENGINE_BUILD_DEMO=OFF -DCONDENGINE_BUILD_TOOLS=OFF"
off+=" -DCONDENGINE_BUILD_BENCHMARKS=OFF -DCONDENGINE_BUILD_PYTHON=OFF"

# expected outcome | option named in the refusal | CMake arguments
rows=(
  "ok||"
  "ok||$off"
  "ok||$off -DCONDENGINE_BUILD_DEMO=ON -DCONDENGINE_INSTALL=OFF"
  "ok||-DCONDENGINE_SHARED=ON"
  "ok||-DBUILD_SHARED_LIBS=ON -DCONDENGINE_BUILD_CAPI=OFF"
  "ok||-DCONDENGINE_BUILD_DEMO=OFF -DCONDENGINE_BUILD_TOOLS=OFF -DCONDENGINE_BUILD_BENCHMARKS=OFF"
  "ok||-DCONDENGINE_SANITIZERS=address,undefined -DCONDENGINE_BUILD_BENCHMARKS=OFF"
  "ok||-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCONDENGINE_BUILD_FUZZERS=ON"
  "refused|CONDENGINE_BUILD_FUZZERS|-DCMAKE_CXX_COMPILER=g++ -DCONDENGINE_BUILD_FUZZERS=ON"
  "refused|CONDENGINE_BUILD_BENCHMARKS|-DCONDENGINE_BUILD_DEMO=OFF"
  "refused|CONDENGINE_BUILD_PYTHON|-DCONDENGINE_SANITIZERS=thread -DCONDENGINE_BUILD_PYTHON=ON"
  "refused|CONDENGINE_BUILD_PYTHON|-DCMAKE_CXX_COMPILER=clang++ -DCONDENGINE_BUILD_FUZZERS=ON -DCONDENGINE_BUILD_PYTHON=ON"
)

failures=0
index=0
for row in "${rows[@]}"; do
  IFS='|' read -r expected option arguments <<<"$row"
  index=$((index + 1))
  # shellcheck disable=SC2086
  if output=$(cmake -S "$source" -B "$work/$index" -G Ninja $arguments 2>&1); then
    outcome=ok
  else
    outcome=refused
  fi
  if [ "$outcome" != "$expected" ]; then
    echo "FAIL ($outcome, expected $expected): $arguments"
    echo "$output" | tail -20
    failures=$((failures + 1))
  elif [ "$outcome" = refused ] && ! grep -q -- "$option" <<<"$output"; then
    echo "FAIL (refused without naming $option): $arguments"
    echo "$output" | tail -20
    failures=$((failures + 1))
  else
    echo "ok: $expected ${arguments:-(defaults)}"
  fi
  rm -rf "${work:?}/$index"
done
[ "$failures" -eq 0 ]
