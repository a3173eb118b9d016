#!/usr/bin/env bash
# The search page's latency from a keystroke to the first result painted,
# measured in headless chromium on a condserve serving TREE (default: the
# Linux tree of the other benchmarks). The tree is indexed first with
# condgrep --index into $CONDGREP_INDEX (default: a temporary folder).
# Usage: page_bench.sh BUILD_DIR [TREE] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"
tree="${2:-$HOME/.cache/condengine-bench/linux}"
runs="${3:-40}"
work="$build/bench/page"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
index="${CONDGREP_INDEX:-$scratch/index}"
CONDGREP_INDEX="$index" "$build/tools/condgrep/condgrep" --index "$tree" >/dev/null
bash "$here/../tests/web/npm-install.sh" "$work"
cp "$here/../tests/web/harness.mjs" "$here/page_bench.mjs" "$work/"
cd "$work"
CONDSERVE="$build/tools/condserve/condserve" CONDGREP="$build/tools/condgrep/condgrep" \
  ARTIFACTS="$scratch" node page_bench.mjs "$tree" "$index" "$runs"
