#!/usr/bin/env bash
# Builds the demonstration program and starts it.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target condemo >/dev/null
exec ./build/demo/condemo
